# Prints which tests of the last CTest run skipped, and why, from the records they leave in one
# directory: CTest itself says only that they skipped. CTest runs it after the tests.
# cmake -DRECORDS=<directory> -P skipped.cmake
file(GLOB_RECURSE records "${RECORDS}/*.xml" "${RECORDS}/*.txt")
set(lines "")
foreach(record IN LISTS records)
  file(READ "${record}" text)
  if(record MATCHES "[.]txt$")
    # A test defined as a command: its name, then its reason.
    get_filename_component(name "${record}" NAME_WLE)
    string(STRIP "${text}" reason)
  elseif(text MATCHES
         "<testcase name=\"([^\"]*)\"[^>]* classname=\"([^\"]*)\"[^>]*>[ \n]*<skipped message=\"([^\"]*)\"")
    # GoogleTest's report of one test: the message is the place of the skip, a line break, and
    # the reason. The place is cut off by a match, not by REGEX REPLACE, whose "^" matches again
    # at each replacement's end and would take the reason's first line with it.
    set(name "${CMAKE_MATCH_2}.${CMAKE_MATCH_1}")
    set(reason "${CMAKE_MATCH_3}")
    if(reason MATCHES "^[^&]*&#x0A;(.*)$")
      set(reason "${CMAKE_MATCH_1}")
    endif()
    string(REPLACE "&#x0A;" " " reason "${reason}")
    string(REPLACE "&quot;" "\"" reason "${reason}")
    string(REPLACE "&apos;" "'" reason "${reason}")
    string(REPLACE "&lt;" "<" reason "${reason}")
    string(REPLACE "&gt;" ">" reason "${reason}")
    string(REPLACE "&amp;" "&" reason "${reason}")
    string(STRIP "${reason}" reason)
  else()
    continue()
  endif()
  list(APPEND lines "  ${name}: ${reason}")
endforeach()
if(lines)
  list(SORT lines)
  list(JOIN lines "\n" lines)
  message("\nThe tests that skipped, and why:\n${lines}")
endif()
