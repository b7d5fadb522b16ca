# The packaged binaries are stripped; in builds that prepare the packages, each one's debug
# information is kept apart, by build ID, for a -dbgsym package of its own, where Debian's
# debuggers look it up. Only packages install it: the component is left out of a plain cmake
# --install. A binary without a build ID (a toolchain that makes none) has no debug information
# kept apart, and its -dbgsym package is empty.
function(astdemo_debug_info_package target component)
  if(NOT ASTDEMO_PACKAGES OR NOT CMAKE_OBJCOPY OR NOT CMAKE_READELF)
    return()
  endif()
  set(debug_dir "${PROJECT_BINARY_DIR}/debug-info/${target}")
  add_custom_command(
    TARGET ${target} POST_BUILD
    COMMAND "${CMAKE_COMMAND}" "-DOBJCOPY=${CMAKE_OBJCOPY}" "-DREADELF=${CMAKE_READELF}"
            "-DBINARY=$<TARGET_FILE:${target}>" "-DOUTPUT_DIR=${debug_dir}"
            -P "${PROJECT_SOURCE_DIR}/packaging/separate_debug_info.cmake"
    VERBATIM)
  install(DIRECTORY "${debug_dir}/" DESTINATION lib/debug COMPONENT ${component} EXCLUDE_FROM_ALL)
endfunction()
