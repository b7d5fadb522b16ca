# Checks that the Debian recipe in packaging/debian/ is the project's: its newest changelog entry
# names this version, and its copyright file holds LICENSE.
# cmake -DSOURCE_DIR=<project> -DVERSION=<project version> -P check_recipe.cmake
file(STRINGS "${SOURCE_DIR}/packaging/debian/changelog" first LIMIT_COUNT 1)
if(NOT first MATCHES "^astdemo \\(${VERSION}-[0-9]+\\) ")
  message(FATAL_ERROR "packaging/debian/changelog begins with '${first}', not version ${VERSION}")
endif()
file(READ "${SOURCE_DIR}/LICENSE" license)
string(STRIP "${license}" license)
string(REGEX REPLACE "\n\n" "\n.\n" license "${license}")
string(REGEX REPLACE "\n" "\n " license " ${license}")
file(READ "${SOURCE_DIR}/packaging/debian/copyright" copyright)
string(FIND "${copyright}" "License: Expat\n${license}\n" at)
if(at EQUAL -1)
  message(FATAL_ERROR "packaging/debian/copyright does not hold the text of LICENSE")
endif()
message("the recipe names version ${VERSION} and holds the licence")
