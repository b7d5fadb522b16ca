# Compiles a caller of sidecar.h as every C standard from C89 and every C++ standard from C++98,
# with gcc and clang, warnings as errors and strict ISO conformance. In C the declaration must be
# a prototype, which a caller's -Wstrict-prototypes asks of it.
# cmake -DHEADER_DIR=<dir of sidecar.h> -DCALLER=<caller.c> -DRECORD=<skip record>
#       -P check_header.cmake
set(c_standards c89 c99 c11 c17 c2x)
set(cxx_standards c++98 c++03 c++11 c++14 c++17 c++20 c++2b)
set(flags -Wall -Wextra -Werror -pedantic-errors -fsyntax-only "-I${HEADER_DIR}")

set(missing "")
foreach(compiler gcc g++ clang clang++)
  find_program(path_of_${compiler} ${compiler})
  if(NOT path_of_${compiler})
    list(APPEND missing ${compiler})
  endif()
endforeach()
if(missing)
  set(REASON "not installed: ${missing}")
  include("${CMAKE_CURRENT_LIST_DIR}/../support/skip.cmake")
  return()
endif()

set(failed "")
foreach(compiler gcc clang g++ clang++)
  if(compiler MATCHES "\\+\\+$")
    set(standards ${cxx_standards})
    set(language -x c++)
  else()
    set(standards ${c_standards})
    set(language -x c -Wstrict-prototypes)
  endif()
  foreach(standard IN LISTS standards)
    execute_process(COMMAND "${path_of_${compiler}}" ${language} -std=${standard} ${flags}
                            "${CALLER}"
                    RESULT_VARIABLE result ERROR_VARIABLE errors OUTPUT_VARIABLE output)
    if(result EQUAL 0)
      message("passed: ${compiler} -std=${standard}")
    else()
      message("FAILED: ${compiler} -std=${standard}\n${output}${errors}")
      list(APPEND failed "${compiler} -std=${standard}")
    endif()
  endforeach()
endforeach()
if(failed)
  message(FATAL_ERROR "sidecar.h does not compile as: ${failed}")
endif()
