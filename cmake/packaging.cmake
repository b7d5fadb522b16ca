# The packages CPack builds: a .tar.gz of the whole installed tree, and Debian and RPM packages
# of three components, the program, the library and the library's development files.
set(ASTDEMO_PACKAGE_MAINTAINER
    "astdemo maintainers <maintainers@example.invalid>"
    CACHE STRING "The maintainer named in the packages and their changelogs")

# ---- Documents every package carries: copyright, and a changelog made from NEWS --------------
file(READ "${PROJECT_SOURCE_DIR}/LICENSE" license)
string(STRIP "${license}" license)
# Debian's copyright format indents the text by one space and marks an empty line with " .".
string(REGEX REPLACE "\n\n" "\n.\n" license "${license}")
string(REGEX REPLACE "\n" "\n " ASTDEMO_LICENSE_TEXT " ${license}")
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${PROJECT_SOURCE_DIR}/LICENSE")
set(package_docs "${PROJECT_BINARY_DIR}/package-docs")
configure_file("${CMAKE_CURRENT_LIST_DIR}/copyright.in" "${package_docs}/copyright" @ONLY)

find_program(ASTDEMO_GZIP gzip REQUIRED)
set(news_changelog "${CMAKE_CURRENT_LIST_DIR}/news_changelog.cmake")
foreach(format debian rpm)
  add_custom_command(
    OUTPUT "${package_docs}/changelog.${format}"
    COMMAND "${CMAKE_COMMAND}" "-DNEWS=${PROJECT_SOURCE_DIR}/NEWS" -DFORMAT=${format}
            -DSOURCE=${PROJECT_NAME} "-DMAINTAINER=${ASTDEMO_PACKAGE_MAINTAINER}" -DRELEASE=1
            "-DOUTPUT=${package_docs}/changelog.${format}" -P "${news_changelog}"
    DEPENDS "${PROJECT_SOURCE_DIR}/NEWS" "${news_changelog}"
    COMMENT "Making the ${format} changelog from NEWS"
    VERBATIM)
endforeach()
add_custom_command(
  OUTPUT "${package_docs}/changelog.gz"
  COMMAND "${CMAKE_COMMAND}" "-DGZIP=${ASTDEMO_GZIP}" "-DINPUT=${package_docs}/changelog.debian"
          "-DOUTPUT=${package_docs}/changelog.gz" -P "${CMAKE_CURRENT_LIST_DIR}/gzip_file.cmake"
  DEPENDS "${package_docs}/changelog.debian"
  VERBATIM)
add_custom_target(package_docs ALL DEPENDS "${package_docs}/changelog.gz"
                                           "${package_docs}/changelog.rpm")

# Installs the copyright and the changelog where a package of this name keeps its documents.
function(astdemo_install_package_docs component package)
  install(FILES "${package_docs}/copyright" "${package_docs}/changelog.gz"
          DESTINATION "${CMAKE_INSTALL_DATAROOTDIR}/doc/${package}" COMPONENT ${component})
endfunction()

# RPM distributions want a library package to hold the library alone (its licence is the
# package's License tag); Debian wants every package to carry its copyright and changelog.
option(ASTDEMO_RPM_LAYOUT "Lay the library's files out as RPM packages want them" OFF)

install(FILES README.md NEWS DESTINATION "${CMAKE_INSTALL_DOCDIR}" COMPONENT program)
astdemo_install_package_docs(program astdemo)
if(NOT ASTDEMO_RPM_LAYOUT)
  astdemo_install_package_docs(sidecar libsidecar)
endif()
if(ASTDEMO_RPM_LAYOUT)
  astdemo_install_package_docs(sidecar_dev libsidecar-devel)
else()
  astdemo_install_package_docs(sidecar_dev libsidecar-dev)
endif()

# The -dbgsym packages that hold the debug information (see debug-info.cmake).
astdemo_install_package_docs(program_dbgsym astdemo-dbgsym)
astdemo_install_package_docs(sidecar_dbgsym libsidecar-dbgsym)

# ---- What is common to every package ----------------------------------------------------------
set(CPACK_PACKAGE_NAME "${PROJECT_NAME}")
set(CPACK_PACKAGE_VENDOR "The astdemo developers")
set(CPACK_PACKAGE_CONTACT "${ASTDEMO_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${PROJECT_DESCRIPTION}")
set(CPACK_PACKAGE_HOMEPAGE_URL "${PROJECT_HOMEPAGE_URL}")
set(CPACK_RESOURCE_FILE_LICENSE "${PROJECT_SOURCE_DIR}/LICENSE")
set(CPACK_GENERATOR "TGZ;DEB")
set(CPACK_SOURCE_GENERATOR "")
set(CPACK_PACKAGE_FILE_NAME "${CPACK_PACKAGE_NAME}-${PROJECT_VERSION}-${CMAKE_SYSTEM_PROCESSOR}")
set(CPACK_PACKAGE_DIRECTORY "${PROJECT_BINARY_DIR}/packages")
set(CPACK_COMPONENTS_ALL program program_dbgsym sidecar sidecar_dbgsym sidecar_dev)
set(CPACK_PROJECT_CONFIG_FILE "${PROJECT_BINARY_DIR}/cpack-generator-options.cmake")

# Reproducible packages take every file time from SOURCE_DATE_EPOCH; unless the caller sets
# it, it is the time of the last commit, found here and handed to CPack.
find_package(Git QUIET)
set(ASTDEMO_SOURCE_DATE_EPOCH "")
if(GIT_FOUND AND EXISTS "${PROJECT_SOURCE_DIR}/.git")
  execute_process(COMMAND "${GIT_EXECUTABLE}" log -1 --format=%ct
                  WORKING_DIRECTORY "${PROJECT_SOURCE_DIR}" OUTPUT_VARIABLE ASTDEMO_SOURCE_DATE_EPOCH
                  OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
endif()
configure_file("${CMAKE_CURRENT_LIST_DIR}/cpack-generator-options.cmake.in"
               "${PROJECT_BINARY_DIR}/cpack-generator-options.cmake" @ONLY)

# Each component, as Debian and RPM describe it: a synopsis, and lines of at most 80 columns.
set(CPACK_COMPONENT_PROGRAM_DISPLAY_NAME "astdemo")
set(program_synopsis "prints the rendering of an example syntax tree")
set(program_description
    "astdemo builds one fixed syntax tree in memory, renders it in a parenthesised
notation and prints the single line ((define x int 16) (define y double 16.2)).
Every failure, and each of six fatal signals, ends it with one report on
standard error and exit status 1.")
set(sidecar_synopsis "sample shared library whose one function announces itself")
set(sidecar_description
    "libsidecar.so exports one unversioned C function, function, which prints one
fixed line on standard output and returns 1. The library has no soname:
programs name it by its file name, libsidecar.so.")
set(sidecar_dev_synopsis "development files for libsidecar")
set(sidecar_dev_description
    "The header sidecar.h, the CMake package sidecar (target sidecar::sidecar) and
the pkg-config module sidecar, for building programs that use libsidecar.so.")
set(CPACK_COMPONENT_SIDECAR_DEV_DEPENDS sidecar)

# ---- Debian --------------------------------------------------------------------------------
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${ASTDEMO_PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SOURCE "${PROJECT_NAME}")
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_ENABLE_COMPONENT_DEPENDS ON)
# CPack's own -dbgsym packages come with maintainer scripts that run ldconfig for any shared
# object in the library directory; the packages here keep the debug information themselves.
set(CPACK_DEBIAN_DEBUGINFO_PACKAGE OFF)
set(CPACK_DEBIAN_PROGRAM_PACKAGE_NAME astdemo)
set(CPACK_DEBIAN_PROGRAM_PACKAGE_SECTION misc)
set(CPACK_DEBIAN_PROGRAM_DESCRIPTION "${program_synopsis}\n${program_description}")
set(CPACK_DEBIAN_SIDECAR_PACKAGE_NAME libsidecar)
set(CPACK_DEBIAN_SIDECAR_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_SIDECAR_DESCRIPTION "${sidecar_synopsis}\n${sidecar_description}")
# dpkg refreshes the loader's cache through its ldconfig trigger. CPack would add maintainer
# scripts that run ldconfig if it looked into the package for binaries, so it does not here:
# the library's one import is puts@GLIBC_2.2.5.
set(CPACK_DEBIAN_SIDECAR_PACKAGE_SHLIBDEPS OFF)
set(CPACK_DEBIAN_SIDECAR_PACKAGE_DEPENDS "libc6 (>= 2.2.5)")
file(WRITE "${package_docs}/triggers" "activate-noawait ldconfig\n")
set(CPACK_DEBIAN_SIDECAR_PACKAGE_CONTROL_EXTRA "${package_docs}/triggers")
foreach(component PROGRAM SIDECAR)
  set(package "${CPACK_DEBIAN_${component}_PACKAGE_NAME}")
  set(CPACK_DEBIAN_${component}_DBGSYM_PACKAGE_NAME "${package}-dbgsym")
  set(CPACK_DEBIAN_${component}_DBGSYM_PACKAGE_SECTION debug)
  set(CPACK_DEBIAN_${component}_DBGSYM_PACKAGE_SHLIBDEPS OFF)
  set(CPACK_DEBIAN_${component}_DBGSYM_PACKAGE_DEPENDS "${package} (= ${PROJECT_VERSION})")
  set(CPACK_DEBIAN_${component}_DBGSYM_DESCRIPTION "debug symbols for ${package}")
endforeach()
set(CPACK_DEBIAN_SIDECAR_DEV_PACKAGE_NAME libsidecar-dev)
set(CPACK_DEBIAN_SIDECAR_DEV_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_SIDECAR_DEV_DESCRIPTION "${sidecar_dev_synopsis}\n${sidecar_dev_description}")
# dpkg-shlibdeps works out the C library version the binaries need, when it is installed.
find_program(ASTDEMO_DPKG_SHLIBDEPS dpkg-shlibdeps)
if(ASTDEMO_DPKG_SHLIBDEPS)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
else()
  set(CPACK_DEBIAN_PACKAGE_DEPENDS "libc6 (>= 2.36)")
endif()
# Lintian's overrides, each for what the library's own interface asks of it.
if(NOT ASTDEMO_RPM_LAYOUT)
  install(FILES "${PROJECT_SOURCE_DIR}/sidecar/libsidecar.lintian-overrides"
          DESTINATION "${CMAKE_INSTALL_DATAROOTDIR}/lintian/overrides" RENAME libsidecar
          COMPONENT sidecar EXCLUDE_FROM_ALL)
endif()

# ---- RPM -------------------------------------------------------------------------------------
set(CPACK_RPM_COMPONENT_INSTALL ON)
set(CPACK_RPM_FILE_NAME RPM-DEFAULT)
set(CPACK_RPM_PACKAGE_RELEASE 1)  # as the changelog's entries name it
set(CPACK_RPM_PACKAGE_LICENSE "MIT")
set(CPACK_RPM_PACKAGE_URL "${PROJECT_HOMEPAGE_URL}")
# rpmbuild's links by build ID would put files outside the library's directory into the
# library's package; the debug information is not packaged for RPM.
# The build time and host, and every file time, come from SOURCE_DATE_EPOCH, so that two
# builds of one commit give the same package.
set(CPACK_RPM_SPEC_MORE_DEFINE "%define packager ${ASTDEMO_PACKAGE_MAINTAINER}
%define _build_id_links none
%define use_source_date_epoch_as_buildtime 1
%define clamp_mtime_to_source_date_epoch 1
%define _buildhost reproducible")
set(CPACK_RPM_CHANGELOG_FILE "${package_docs}/changelog.rpm")
set(CPACK_RPM_PROGRAM_PACKAGE_NAME astdemo)
set(CPACK_RPM_PROGRAM_PACKAGE_GROUP "Applications/Text")
set(CPACK_RPM_PROGRAM_PACKAGE_SUMMARY "Prints the rendering of an example syntax tree")
set(CPACK_RPM_PROGRAM_PACKAGE_DESCRIPTION "${program_description}")
set(CPACK_RPM_SIDECAR_PACKAGE_NAME libsidecar)
set(CPACK_RPM_SIDECAR_PACKAGE_GROUP "System Environment/Libraries")
set(CPACK_RPM_SIDECAR_PACKAGE_SUMMARY "Sample shared library whose one function announces itself")
set(CPACK_RPM_SIDECAR_PACKAGE_DESCRIPTION "${sidecar_description}")
set(CPACK_RPM_SIDECAR_DEV_PACKAGE_NAME libsidecar-devel)
set(CPACK_RPM_SIDECAR_DEV_PACKAGE_GROUP "Development/Libraries")
set(CPACK_RPM_SIDECAR_DEV_PACKAGE_SUMMARY "Development files for libsidecar")
set(CPACK_RPM_SIDECAR_DEV_PACKAGE_DESCRIPTION "${sidecar_dev_description}")
set(CPACK_RPM_SIDECAR_DEV_PACKAGE_REQUIRES "libsidecar = ${PROJECT_VERSION}")
# Directories that the system's own packages own.
set(CPACK_RPM_EXCLUDE_FROM_AUTO_FILELIST_ADDITION
    /usr/share/man /usr/share/man/man1 /usr/share/doc /usr/include
    /usr/${CMAKE_INSTALL_LIBDIR}/cmake /usr/${CMAKE_INSTALL_LIBDIR}/pkgconfig)

include(CPack)
