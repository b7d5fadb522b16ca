# The packages CPack builds: a .tar.gz of the whole installed tree, and Debian and RPM packages
# of three components, the program, the library and the library's development files. What only
# a package needs (its copyright, changelog, licence, overrides, debug information) is installed
# for the packages alone, never by a plain cmake --install.
set(ASTDEMO_PACKAGE_MAINTAINER
    "astdemo maintainers <maintainers@example.invalid>"
    CACHE STRING "The maintainer named in the packages and their changelogs")
# RPM distributions want a library package to hold the library alone (its licence is the
# package's License tag and %license file); Debian wants every package to carry its copyright
# and changelog.
option(ASTDEMO_RPM_LAYOUT "Lay the packages' own files out as RPM packages want them" OFF)

set(package_docs "${PROJECT_BINARY_DIR}/package-docs")
set(CPACK_COMPONENTS_ALL program program_dbgsym sidecar sidecar_dbgsym sidecar_dev)
set(package_of_program astdemo)
set(package_of_program_dbgsym astdemo-dbgsym)
set(package_of_sidecar libsidecar)
set(package_of_sidecar_dbgsym libsidecar-dbgsym)
if(ASTDEMO_RPM_LAYOUT)
  set(package_of_sidecar_dev libsidecar-devel)
else()
  set(package_of_sidecar_dev libsidecar-dev)
endif()

# ---- The packages' own documents: copyright, licence, and a changelog made from NEWS -----------
# The Debian recipe's copyright file serves every Debian package of either way of building them.
set(debian_recipe "${CMAKE_CURRENT_LIST_DIR}/debian")
configure_file("${debian_recipe}/copyright" "${package_docs}/copyright" COPYONLY)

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
          "-DOUTPUT=${package_docs}/changelog.gz" -P "${PROJECT_SOURCE_DIR}/cmake/gzip_file.cmake"
  DEPENDS "${package_docs}/changelog.debian"
  VERBATIM)
add_custom_target(package_docs ALL DEPENDS "${package_docs}/changelog.gz"
                                           "${package_docs}/changelog.rpm")

foreach(component IN LISTS CPACK_COMPONENTS_ALL)
  set(package "${package_of_${component}}")
  if(ASTDEMO_RPM_LAYOUT)
    if(NOT component MATCHES "_dbgsym$")
      install(FILES "${PROJECT_SOURCE_DIR}/LICENSE"
              DESTINATION "${CMAKE_INSTALL_DATAROOTDIR}/licenses/${package}"
              COMPONENT ${component} EXCLUDE_FROM_ALL)
    endif()
  else()
    install(FILES "${package_docs}/copyright" "${package_docs}/changelog.gz"
            DESTINATION "${CMAKE_INSTALL_DATAROOTDIR}/doc/${package}"
            COMPONENT ${component} EXCLUDE_FROM_ALL)
  endif()
endforeach()
# The library in depth goes with the files to build against it.
install(FILES "${PROJECT_SOURCE_DIR}/docs/library.md"
        DESTINATION "${CMAKE_INSTALL_DATAROOTDIR}/doc/${package_of_sidecar_dev}"
        COMPONENT sidecar_dev EXCLUDE_FROM_ALL)
if(NOT ASTDEMO_RPM_LAYOUT)
  install(FILES "${debian_recipe}/libsidecar.lintian-overrides"
          DESTINATION "${CMAKE_INSTALL_DATAROOTDIR}/lintian/overrides" RENAME libsidecar
          COMPONENT sidecar EXCLUDE_FROM_ALL)
endif()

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
set(CPACK_PROJECT_CONFIG_FILE "${PROJECT_BINARY_DIR}/cpack-generator-options.cmake")
# Files and directories get the permissions their packages want, whatever the umask of whoever
# builds them.
set(CPACK_PRE_BUILD_SCRIPTS "${CMAKE_CURRENT_LIST_DIR}/normalise_permissions.cmake")

# Reproducible packages take every file time from SOURCE_DATE_EPOCH. Unless the caller sets it,
# it is the time of the last commit or, in a tree exported without its history, midnight (UTC)
# of the newest release's date in NEWS.
find_package(Git QUIET)
set(ASTDEMO_SOURCE_DATE_EPOCH "")
if(GIT_FOUND AND EXISTS "${PROJECT_SOURCE_DIR}/.git")
  execute_process(COMMAND "${GIT_EXECUTABLE}" log -1 --format=%ct
                  WORKING_DIRECTORY "${PROJECT_SOURCE_DIR}" OUTPUT_VARIABLE ASTDEMO_SOURCE_DATE_EPOCH
                  OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
endif()
if(ASTDEMO_SOURCE_DATE_EPOCH STREQUAL "")
  file(STRINGS "${PROJECT_SOURCE_DIR}/NEWS" release REGEX "^\\* [^ ]+ \\([0-9]+-[0-9]+-[0-9]+\\)$"
       LIMIT_COUNT 1)
  string(REGEX REPLACE "^.*\\(([0-9]+)-0?([0-9]+)-0?([0-9]+)\\)$" "\\1;\\2;\\3" date "${release}")
  list(GET date 0 year)
  list(GET date 1 month)
  list(GET date 2 day)
  # Days since 1970-01-01 of a proleptic Gregorian date (the civil calendar's arithmetic).
  if(month LESS_EQUAL 2)
    math(EXPR year "${year} - 1")
  endif()
  math(EXPR era "${year} / 400")
  math(EXPR year_of_era "${year} - ${era} * 400")
  math(EXPR shifted_month "(${month} + 9) % 12")
  math(EXPR day_of_year "(153 * ${shifted_month} + 2) / 5 + ${day} - 1")
  math(EXPR day_of_era
       "${year_of_era} * 365 + ${year_of_era} / 4 - ${year_of_era} / 100 + ${day_of_year}")
  math(EXPR ASTDEMO_SOURCE_DATE_EPOCH "(${era} * 146097 + ${day_of_era} - 719468) * 86400")
endif()
configure_file("${CMAKE_CURRENT_LIST_DIR}/cpack-generator-options.cmake.in"
               "${PROJECT_BINARY_DIR}/cpack-generator-options.cmake" @ONLY)

# Each component, as Debian and RPM describe it: a synopsis, and lines of at most 80 columns.
set(CPACK_COMPONENT_PROGRAM_DISPLAY_NAME "astdemo")
set(program_synopsis "prints the rendering of an example syntax tree")
set(program_description
    "astdemo builds one fixed syntax tree in memory, renders it in a parenthesised
notation and prints the single line ((define x int 16) (define y double 16.2)).
A failure, or one of six fatal signals, ends it with a report on standard
error and exit status 1.")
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
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# The architecture of the machine the packages are for: the build machine's, or, when building
# for another, the one its compiler names.
find_program(ASTDEMO_DPKG_ARCHITECTURE dpkg-architecture)
if(CMAKE_CROSSCOMPILING AND ASTDEMO_DPKG_ARCHITECTURE)
  execute_process(COMMAND "${CMAKE_C_COMPILER}" -dumpmachine OUTPUT_VARIABLE target_type
                  OUTPUT_STRIP_TRAILING_WHITESPACE)
  execute_process(COMMAND "${ASTDEMO_DPKG_ARCHITECTURE}" -qDEB_HOST_ARCH -t "${target_type}"
                  OUTPUT_VARIABLE CPACK_DEBIAN_PACKAGE_ARCHITECTURE
                  OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
endif()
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
# the library's one import is puts@GLIBC_2.2.5 (GLIBC_2.17 on 64-bit Arm, GLIBC_2.0 on x86).
# The symbols file gives programs linked to libsidecar.so a dependency on this package.
set(CPACK_DEBIAN_SIDECAR_PACKAGE_SHLIBDEPS OFF)
set(CPACK_DEBIAN_SIDECAR_PACKAGE_DEPENDS "libc6")
configure_file("${debian_recipe}/libsidecar.triggers" "${package_docs}/triggers" COPYONLY)
configure_file("${debian_recipe}/libsidecar.symbols" "${package_docs}/symbols" COPYONLY)
set(CPACK_DEBIAN_SIDECAR_PACKAGE_CONTROL_EXTRA "${package_docs}/triggers;${package_docs}/symbols")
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
# dpkg-shlibdeps works out the C library version the binaries need, when it is installed and
# the C library of the packages' machine is this machine's own.
find_program(ASTDEMO_DPKG_SHLIBDEPS dpkg-shlibdeps)
if(ASTDEMO_DPKG_SHLIBDEPS AND NOT CMAKE_CROSSCOMPILING)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
else()
  set(CPACK_DEBIAN_PACKAGE_DEPENDS "libc6 (>= 2.36)")
endif()
# CPack writes no Multi-Arch or Build-Ids field: a script completes the packages it made.
set(ASTDEMO_MULTI_ARCH "astdemo=foreign;libsidecar=same;libsidecar-dev=same;libsidecar-dbgsym=same")
configure_file("${CMAKE_CURRENT_LIST_DIR}/complete_debian_packages.cmake.in"
               "${PROJECT_BINARY_DIR}/complete_debian_packages.cmake" @ONLY)
set(CPACK_POST_BUILD_SCRIPTS "${PROJECT_BINARY_DIR}/complete_debian_packages.cmake")

# ---- RPM -------------------------------------------------------------------------------------
set(CPACK_RPM_COMPONENT_INSTALL ON)
set(CPACK_RPM_FILE_NAME RPM-DEFAULT)
set(CPACK_RPM_PACKAGE_RELEASE 1)  # as the changelog's entries name it
set(CPACK_RPM_PACKAGE_LICENSE "MIT")
set(CPACK_RPM_PACKAGE_URL "${PROJECT_HOMEPAGE_URL}")
# Installed where the distribution's own packages go, not anywhere a user chooses.
set(CPACK_PACKAGE_RELOCATABLE OFF)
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
foreach(component PROGRAM SIDECAR SIDECAR_DEV)
  string(TOLOWER "${component}" lower)
  set(CPACK_RPM_${component}_USER_FILELIST
      "%license /usr/${CMAKE_INSTALL_DATAROOTDIR}/licenses/${package_of_${lower}}/LICENSE")
endforeach()
# Executable, as a shared library is everywhere else, whatever rpmbuild's own scripts decide
# (rpm's brp-elfperms takes the bits away where elfutils is installed).
list(APPEND CPACK_RPM_SIDECAR_USER_FILELIST
     "%attr(0755,root,root) /usr/${CMAKE_INSTALL_LIBDIR}/libsidecar.so")
# Directories that the system's own packages own.
set(CPACK_RPM_EXCLUDE_FROM_AUTO_FILELIST_ADDITION
    /usr/share/man /usr/share/man/man1 /usr/share/doc /usr/include /usr/share/licenses
    /usr/${CMAKE_INSTALL_LIBDIR}/cmake /usr/${CMAKE_INSTALL_LIBDIR}/pkgconfig)

include(CPack)
