# Installed documentation and the packages CPack builds: a .tar.gz and a Debian .deb.
install(FILES README.md NEWS LICENSE DESTINATION "${CMAKE_INSTALL_DOCDIR}")

set(ASTDEMO_PACKAGE_MAINTAINER
    "astdemo maintainers <maintainers@example.invalid>"
    CACHE STRING "The maintainer named in the Debian package")

set(CPACK_PACKAGE_NAME "astdemo")
set(CPACK_PACKAGE_VENDOR "The astdemo developers")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${PROJECT_DESCRIPTION}")
set(CPACK_PACKAGE_DESCRIPTION
    "astdemo prints the rendering of a fixed example syntax tree; libsidecar.so exports one C \
function, 'function', that prints a line and returns 1.")
set(CPACK_PACKAGE_HOMEPAGE_URL "${PROJECT_HOMEPAGE_URL}")
set(CPACK_RESOURCE_FILE_LICENSE "${PROJECT_SOURCE_DIR}/LICENSE")
set(CPACK_GENERATOR "TGZ;DEB")
set(CPACK_SOURCE_GENERATOR "")
set(CPACK_PACKAGE_FILE_NAME "${CPACK_PACKAGE_NAME}-${PROJECT_VERSION}-${CMAKE_SYSTEM_PROCESSOR}")
set(CPACK_PACKAGE_DIRECTORY "${PROJECT_BINARY_DIR}/packages")

set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${ASTDEMO_PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SECTION "devel")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
# dpkg-shlibdeps works out the C library version the binaries need, when it is installed.
find_program(ASTDEMO_DPKG_SHLIBDEPS dpkg-shlibdeps)
if(ASTDEMO_DPKG_SHLIBDEPS)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
else()
  set(CPACK_DEBIAN_PACKAGE_DEPENDS "libc6 (>= 2.36)")
endif()
set(CPACK_PROJECT_CONFIG_FILE "${CMAKE_CURRENT_LIST_DIR}/cpack-generator-options.cmake")

include(CPack)
