# The time a build of this source stands for, as Debian's package builds take
# it: SOURCE_DATE_EPOCH when set, otherwise the time of the checkout's last
# commit, otherwise the date of the changelog's latest entry. Archive member
# times, the generated changelog entry and the package's files use it, so that
# two builds of one commit give the same bytes wherever and whenever they run.

# velora_source_date_epoch(SOURCE_DIR OUT): the time, in seconds since the epoch.
function(velora_source_date_epoch source_dir out)
  if(DEFINED ENV{SOURCE_DATE_EPOCH} AND "$ENV{SOURCE_DATE_EPOCH}" MATCHES "^[0-9]+$")
    set(${out} $ENV{SOURCE_DATE_EPOCH} PARENT_SCOPE)
    return()
  endif()
  find_program(VELORA_GIT git)
  set(epoch "")
  if(VELORA_GIT)
    execute_process(COMMAND ${VELORA_GIT} -C ${source_dir} log -1 --format=%ct
      OUTPUT_VARIABLE epoch OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET RESULT_VARIABLE status)
    if(NOT status EQUAL 0 OR NOT epoch MATCHES "^[0-9]+$")
      set(epoch "")
    endif()
  endif()
  set(origin "the last commit's time")
  if(epoch STREQUAL "")
    find_program(VELORA_DPKG_PARSECHANGELOG dpkg-parsechangelog)
    if(VELORA_DPKG_PARSECHANGELOG)
      execute_process(COMMAND ${VELORA_DPKG_PARSECHANGELOG} -l ${source_dir}/packaging/deb/changelog -S Timestamp
        OUTPUT_VARIABLE epoch OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
    endif()
    set(origin "the changelog's date")
  endif()
  if(NOT epoch MATCHES "^[0-9]+$")
    message(FATAL_ERROR "SOURCE_DATE_EPOCH is unset and neither git nor the changelog gives a time: set it")
  endif()
  message(STATUS "SOURCE_DATE_EPOCH unset: ${epoch}, ${origin}")
  set(${out} ${epoch} PARENT_SCOPE)
endfunction()
