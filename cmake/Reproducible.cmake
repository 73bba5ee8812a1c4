# The source and build directories are mapped out of the debug information,
# the file names of assertions and the like: the objects, and so the helper's
# build id, its debug file's name and the packages, are the same from whatever
# path the build runs. Sources appear relative to the checkout ("./src/..."),
# generated ones under "build/": gdb finds them with `directory CHECKOUT`.
# GCC tries the map given last first: the longer, inner directory comes last.
set(velora_prefix_maps "${PROJECT_SOURCE_DIR}=." "${PROJECT_BINARY_DIR}=build")
string(LENGTH "${PROJECT_SOURCE_DIR}" velora_source_length)
string(LENGTH "${PROJECT_BINARY_DIR}" velora_binary_length)
if(velora_source_length GREATER velora_binary_length)
  list(REVERSE velora_prefix_maps)
endif()
foreach(map IN LISTS velora_prefix_maps)
  add_compile_options(-ffile-prefix-map=${map})
endforeach()
