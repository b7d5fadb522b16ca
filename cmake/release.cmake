# The newest release, read from NEWS's headings: the one place that knows their form.
# Included, it sets ASTDEMO_RELEASE_VERSION and ASTDEMO_RELEASE_DATE (yyyy-mm-dd);
# `cmake -P cmake/release.cmake` prints "VERSION DATE" on one line.
# A release's heading is "* 0.4.0 (2026-12-21)". The changes made since then gather under
# "* 0.5.0 (unreleased)" above it, which counts as a release only once it carries its date.
cmake_path(GET CMAKE_CURRENT_LIST_DIR PARENT_PATH _astdemo_news)
cmake_path(APPEND _astdemo_news NEWS)
file(STRINGS "${_astdemo_news}" _astdemo_headings REGEX "^\\* ")
set(_astdemo_version "[0-9]+\\.[0-9]+\\.[0-9]+")
set(_astdemo_date "[0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9]")
set(ASTDEMO_RELEASE_VERSION "")
foreach(heading IN LISTS _astdemo_headings)
  if(heading MATCHES "^\\* (${_astdemo_version}) \\((${_astdemo_date})\\)$")
    set(ASTDEMO_RELEASE_VERSION "${CMAKE_MATCH_1}")
    set(ASTDEMO_RELEASE_DATE "${CMAKE_MATCH_2}")
    break()
  elseif(NOT heading MATCHES "^\\* ${_astdemo_version} \\(unreleased\\)$")
    message(FATAL_ERROR "NEWS: '${heading}' is neither '* X.Y.Z (yyyy-mm-dd)' nor "
                        "'* X.Y.Z (unreleased)'")
  endif()
endforeach()
if(NOT ASTDEMO_RELEASE_VERSION)
  message(FATAL_ERROR "NEWS holds no release: no heading '* X.Y.Z (yyyy-mm-dd)'")
endif()

if(CMAKE_SCRIPT_MODE_FILE STREQUAL CMAKE_CURRENT_LIST_FILE)
  execute_process(
    COMMAND "${CMAKE_COMMAND}" -E echo "${ASTDEMO_RELEASE_VERSION} ${ASTDEMO_RELEASE_DATE}")
else()
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${_astdemo_news}")
endif()
