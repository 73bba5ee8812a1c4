# Splits a linked executable the way Debian's packages ship theirs: a stripped
# copy that names its debug information with a .gnu_debuglink, and the debug
# information alone under usr/lib/debug/.build-id/, where gdb looks it up by
# the executable's build id.
#   cmake -DBINARY=... -DSTRIPPED=... -DDEBUG_ROOT=... -DOBJCOPY=... -DSTRIP=... -DREADELF=... -P SplitDebug.cmake
execute_process(COMMAND ${READELF} --notes ${BINARY} OUTPUT_VARIABLE notes COMMAND_ERROR_IS_FATAL ANY)
if(NOT notes MATCHES "Build ID: ([0-9a-f][0-9a-f])([0-9a-f]+)")
  message(FATAL_ERROR "${BINARY} has no build id: link it with -Wl,--build-id")
endif()
set(debug_file ${DEBUG_ROOT}/usr/lib/debug/.build-id/${CMAKE_MATCH_1}/${CMAKE_MATCH_2}.debug)

# Only the current build's file: an earlier build id must not linger in the package.
file(REMOVE_RECURSE ${DEBUG_ROOT})
get_filename_component(debug_dir ${debug_file} DIRECTORY)
file(MAKE_DIRECTORY ${debug_dir})
execute_process(COMMAND ${OBJCOPY} --only-keep-debug --compress-debug-sections ${BINARY} ${debug_file}
  COMMAND_ERROR_IS_FATAL ANY)
execute_process(COMMAND ${STRIP} --remove-section=.comment --remove-section=.note -o ${STRIPPED}.new ${BINARY}
  COMMAND_ERROR_IS_FATAL ANY)
execute_process(COMMAND ${OBJCOPY} --add-gnu-debuglink=${debug_file} ${STRIPPED}.new
  COMMAND_ERROR_IS_FATAL ANY)
file(CHMOD ${debug_file} PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
file(RENAME ${STRIPPED}.new ${STRIPPED})
