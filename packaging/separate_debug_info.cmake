# Keeps a copy of a binary's debug information, its sections compressed, where debuggers look it
# up by build ID: <OUTPUT_DIR>/.build-id/<first two hex digits>/<the rest>.debug, as Debian's
# -dbgsym packages hold it. A binary without a build ID leaves <OUTPUT_DIR> empty.
# cmake -DOBJCOPY=<objcopy> -DREADELF=<readelf> -DBINARY=<file> -DOUTPUT_DIR=<dir>
#       -P separate_debug_info.cmake
file(REMOVE_RECURSE "${OUTPUT_DIR}")
file(MAKE_DIRECTORY "${OUTPUT_DIR}")
execute_process(COMMAND "${READELF}" -n "${BINARY}" OUTPUT_VARIABLE notes RESULT_VARIABLE result)
if(NOT result EQUAL 0 OR NOT notes MATCHES "Build ID: ([0-9a-f][0-9a-f])([0-9a-f]+)")
  return()
endif()
set(debug_file "${OUTPUT_DIR}/.build-id/${CMAKE_MATCH_1}/${CMAKE_MATCH_2}.debug")
file(MAKE_DIRECTORY "${OUTPUT_DIR}/.build-id/${CMAKE_MATCH_1}")
execute_process(COMMAND "${OBJCOPY}" --only-keep-debug --compress-debug-sections "${BINARY}"
                        "${debug_file}" RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "objcopy could not keep the debug information of ${BINARY}")
endif()
