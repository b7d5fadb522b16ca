# Compiler warnings, set per target so that nothing leaks into consumers' builds.
function(astdemo_set_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic -Wconversion -Wshadow)
  if(ASTDEMO_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
endfunction()
