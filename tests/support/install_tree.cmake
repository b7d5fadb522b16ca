# Installs the build tree into a fresh prefix, for the tests that use the installed files.
# cmake -DBUILD_DIR=<build> -DPREFIX=<prefix> -DCONFIG=<config> -P install_tree.cmake
file(REMOVE_RECURSE "${PREFIX}")
unset(ENV{DESTDIR})  # the prefix is the whole destination
set(config_option "")
if(CONFIG)
  set(config_option --config "${CONFIG}")
endif()
execute_process(COMMAND "${CMAKE_COMMAND}" --install "${BUILD_DIR}" --prefix "${PREFIX}"
                        ${config_option} RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "cmake --install failed: ${result}")
endif()
