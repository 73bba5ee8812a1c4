# Debian's hardening flags for every target: what `dpkg-buildflags` gives with
# hardening=+all (stack protector, _FORTIFY_SOURCE, format checks, full RELRO
# with immediate binding; PIE is the compiler's default there), less the
# optimisation, debug and path-mapping flags that the build type and the build
# directory own (cmake/Reproducible.cmake maps the paths). The flags are those
# of the architecture built for, which a cross build sets apart from the build
# machine's. Without dpkg-buildflags the same set is named here.

find_program(VELORA_DPKG_BUILDFLAGS dpkg-buildflags)

function(velora_buildflags kind fallback out)
  set(flags "${fallback}")
  if(VELORA_DPKG_BUILDFLAGS)
    execute_process(
      COMMAND ${CMAKE_COMMAND} -E env DEB_BUILD_MAINT_OPTIONS=hardening=+all DEB_HOST_ARCH=${VELORA_DEB_ARCH}
              ${VELORA_DPKG_BUILDFLAGS} --get ${kind}
      OUTPUT_VARIABLE flags OUTPUT_STRIP_TRAILING_WHITESPACE
      RESULT_VARIABLE status)
    if(NOT status EQUAL 0)
      message(FATAL_ERROR "dpkg-buildflags --get ${kind} failed (${status})")
    endif()
  endif()
  separate_arguments(flags UNIX_COMMAND "${flags}")
  list(FILTER flags EXCLUDE REGEX "^-(g.*|O.*|ffile-prefix-map=.*|fdebug-prefix-map=.*)$")
  set(${out} ${flags} PARENT_SCOPE)
endfunction()

velora_buildflags(CPPFLAGS "-D_FORTIFY_SOURCE=2" velora_hardening_cppflags)
velora_buildflags(CXXFLAGS "-fstack-protector-strong -Wformat -Werror=format-security"
  velora_hardening_cxxflags)
velora_buildflags(LDFLAGS "-Wl,-z,relro -Wl,-z,now" velora_hardening_ldflags)

# _FORTIFY_SOURCE needs an optimising build; without one glibc's headers warn.
foreach(flag IN LISTS velora_hardening_cppflags)
  if(flag MATCHES "^-D_FORTIFY_SOURCE")
    add_compile_options($<$<NOT:$<CONFIG:Debug>>:${flag}>)
  else()
    add_compile_options(${flag})
  endif()
endforeach()
add_compile_options(${velora_hardening_cxxflags})
add_link_options(${velora_hardening_ldflags})
message(STATUS "Hardening: ${velora_hardening_cppflags} ${velora_hardening_cxxflags} ${velora_hardening_ldflags}")
