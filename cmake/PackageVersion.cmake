# The version of the Debian packages, which moves with every commit: the
# project's version, then "+git", the count of commits up to this one and its
# short hash, e.g. 1.0.0+git412.0123456789ab. dpkg orders it above every
# earlier commit's (the count only grows) and above the plain project
# version; both builds of one commit get the same. A source without git
# history takes the version of the changelog's latest entry.

# velora_package_version(SOURCE_DIR BASE OUT): the version, in OUT.
function(velora_package_version source_dir base out)
  find_program(VELORA_GIT git)
  if(VELORA_GIT)
    execute_process(COMMAND ${VELORA_GIT} -C ${source_dir} rev-list --count HEAD
      OUTPUT_VARIABLE count OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET RESULT_VARIABLE count_status)
    execute_process(COMMAND ${VELORA_GIT} -C ${source_dir} rev-parse --short=12 HEAD
      OUTPUT_VARIABLE hash OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET RESULT_VARIABLE hash_status)
    if(count_status EQUAL 0 AND hash_status EQUAL 0 AND count MATCHES "^[0-9]+$" AND hash MATCHES "^[0-9a-f]+$")
      # A shallow clone counts only the commits it has: its version would
      # fall below earlier builds'.
      execute_process(COMMAND ${VELORA_GIT} -C ${source_dir} rev-parse --is-shallow-repository
        OUTPUT_VARIABLE shallow OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
      if(shallow STREQUAL "true")
        message(WARNING "The checkout is a shallow clone: its count of commits, ${count}, may put the package "
          "version below earlier builds'. Fetch the whole history (git fetch --unshallow) or set VELORA_PACKAGE_VERSION")
      endif()
      # A new commit or checkout takes a new configure, and so a new version.
      foreach(path HEAD logs/HEAD)
        if(CMAKE_SCRIPT_MODE_FILE)
          break()
        endif()
        execute_process(COMMAND ${VELORA_GIT} -C ${source_dir} rev-parse --path-format=absolute --git-path ${path}
          OUTPUT_VARIABLE file OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
        if(EXISTS "${file}")
          set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${file}")
        endif()
      endforeach()
      set(${out} "${base}+git${count}.${hash}" PARENT_SCOPE)
      return()
    endif()
  endif()
  file(STRINGS ${source_dir}/packaging/deb/changelog head LIMIT_COUNT 1)
  if(NOT head MATCHES "^velora-helper \\(([^)]+)\\)")
    message(FATAL_ERROR "packaging/deb/changelog does not begin with an entry of velora-helper")
  endif()
  message(STATUS "No git history: the package version is the changelog's, ${CMAKE_MATCH_1}")
  set(${out} "${CMAKE_MATCH_1}" PARENT_SCOPE)
endfunction()

if(CMAKE_SCRIPT_MODE_FILE STREQUAL CMAKE_CURRENT_LIST_FILE)
  file(STRINGS ${SOURCE_DIR}/CMakeLists.txt project_line REGEX "^project\\(VeloraHelperService VERSION ")
  if(NOT project_line MATCHES "VERSION ([0-9][0-9.]*)")
    message(FATAL_ERROR "${SOURCE_DIR}/CMakeLists.txt names no project version")
  endif()
  velora_package_version(${SOURCE_DIR} ${CMAKE_MATCH_1} version)
  execute_process(COMMAND ${CMAKE_COMMAND} -E echo "${version}")
endif()
