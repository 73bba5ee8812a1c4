# A pin is a tiny library that defines PINNED_CORE_SHA256, so that one helper
# library can be linked against the shipped Core's digest or a test double's.
set(VELORA_PIN_SCRIPT ${CMAKE_CURRENT_LIST_DIR}/WritePin.cmake)

function(velora_pin_from_file target core_file core_target)
  set(out ${CMAKE_CURRENT_BINARY_DIR}/${target}.cpp)
  add_custom_command(OUTPUT ${out}
    COMMAND ${CMAKE_COMMAND} -DCORE_FILE=${core_file} -DOUT=${out} -P ${VELORA_PIN_SCRIPT}
    DEPENDS ${core_target} ${VELORA_PIN_SCRIPT}
    COMMENT "Pinning the digest of ${core_target}")
  add_library(${target} OBJECT ${out})
  target_include_directories(${target} PRIVATE ${PROJECT_SOURCE_DIR}/src)
endfunction()

function(velora_pin_from_value target digest)
  set(out ${CMAKE_CURRENT_BINARY_DIR}/${target}.cpp)
  add_custom_command(OUTPUT ${out}
    COMMAND ${CMAKE_COMMAND} -DDIGEST=${digest} -DOUT=${out} -P ${VELORA_PIN_SCRIPT}
    DEPENDS ${VELORA_PIN_SCRIPT})
  add_library(${target} OBJECT ${out})
  target_include_directories(${target} PRIVATE ${PROJECT_SOURCE_DIR}/src)
endfunction()
