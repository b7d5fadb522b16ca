# Installs the build tree into a fresh prefix, for the tests that use the installed files. It
# runs the build's own install script, as cmake --install does, but keeps the list of installed
# files in the test's own directory: the build tree's install_manifest.txt is the user's, for
# uninstalling what they installed.
# cmake -DBUILD_DIR=<build> -DWORK=<dir> -DPREFIX=<prefix> [-DDESTDIR=<dir>] -DCONFIG=<config>
#       -P install_tree.cmake
file(READ "${BUILD_DIR}/cmake_install.cmake" script)
set(manifest_in_build "file(WRITE \"${BUILD_DIR}/\${CMAKE_INSTALL_MANIFEST}\"")
string(FIND "${script}" "${manifest_in_build}" at)
if(at EQUAL -1)
  message(FATAL_ERROR "${BUILD_DIR}/cmake_install.cmake no longer writes its manifest as expected")
endif()
string(REPLACE "${manifest_in_build}" "file(WRITE \"${WORK}/\${CMAKE_INSTALL_MANIFEST}\"" script
               "${script}")
file(MAKE_DIRECTORY "${WORK}")
file(WRITE "${WORK}/cmake_install.cmake" "${script}")

if(DESTDIR)
  file(REMOVE_RECURSE "${DESTDIR}")
  set(ENV{DESTDIR} "${DESTDIR}")
else()
  file(REMOVE_RECURSE "${PREFIX}")
  unset(ENV{DESTDIR})  # the prefix is the whole destination
endif()
set(CMAKE_INSTALL_PREFIX "${PREFIX}")
set(CMAKE_INSTALL_CONFIG_NAME "${CONFIG}")
include("${WORK}/cmake_install.cmake")
