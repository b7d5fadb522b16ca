# Flags that both deliverables carry: hardening, and no trace of where they were built. Each is
# added only where the compiler or linker accepts it, and only where the flags in force (a
# distribution's, the user's) do not already choose the same thing: theirs win.
include(CheckCompilerFlag)
include(CheckLinkerFlag)
include(CheckPIESupported)
check_pie_supported(LANGUAGES C CXX)

# The flags in force, compiler's and linker's, of every build type this build knows, padded
# with spaces so that a pattern can match a whole option.
set(ASTDEMO_FLAGS_IN_FORCE
    " ${CMAKE_C_FLAGS} ${CMAKE_CXX_FLAGS} ${CMAKE_EXE_LINKER_FLAGS} ${CMAKE_SHARED_LINKER_FLAGS} ")
foreach(config IN LISTS CMAKE_BUILD_TYPE CMAKE_CONFIGURATION_TYPES)
  string(TOUPPER "${config}" config)
  string(APPEND ASTDEMO_FLAGS_IN_FORCE "${CMAKE_C_FLAGS_${config}} ${CMAKE_CXX_FLAGS_${config}} ")
endforeach()

# Each option of the hardening, and what the flags in force may say instead, which then wins.
# Options for the linker start with LINKER:.
set(_astdemo_hardening
    "-fstack-protector-strong          -f(no-)?stack-protector"
    "-fstack-clash-protection          -f(no-)?stack-clash-protection"
    # Control-flow protection where the target has it: x86's CET, Arm's PAC and BTI.
    "-fcf-protection=full              -f(no-)?cf-protection"
    "-mbranch-protection=standard      -mbranch-protection"
    "LINKER:-z,relro                   -z,(no)?relro"
    "LINKER:-z,now                     -z,(now|lazy)"
    "LINKER:-z,noexecstack             -z,(no)?execstack"
    "LINKER:--as-needed                --(no-)?as-needed")
set(ASTDEMO_HARDENING_COMPILE_OPTIONS "")
set(ASTDEMO_HARDENING_LINK_OPTIONS "")
set(ASTDEMO_HARDENING_DEFINITIONS "")
# An option that the compiler takes with a warning (clang's "argument unused") is not taken.
set(CMAKE_REQUIRED_FLAGS -Werror)
foreach(row IN LISTS _astdemo_hardening)
  string(REGEX REPLACE " +" ";" row "${row}")
  list(GET row 0 option)
  list(GET row 1 theirs)
  if(ASTDEMO_FLAGS_IN_FORCE MATCHES "${theirs}")
    continue()
  endif()
  string(MAKE_C_IDENTIFIER "ASTDEMO_TAKES${option}" taken)
  if(option MATCHES "^LINKER:")
    check_linker_flag(C "${option}" ${taken})
    if(${taken})
      list(APPEND ASTDEMO_HARDENING_LINK_OPTIONS "${option}")
    endif()
  else()
    check_compiler_flag(C "${option}" ${taken}_C)
    check_compiler_flag(CXX "${option}" ${taken}_CXX)
    if(${taken}_C AND ${taken}_CXX)
      list(APPEND ASTDEMO_HARDENING_COMPILE_OPTIONS "${option}")
    endif()
  endif()
endforeach()
unset(CMAKE_REQUIRED_FLAGS)

# Fortification works only where the optimiser runs, in the optimised build types; elsewhere
# the C library warns and ignores it. A level in the flags in force (-D_FORTIFY_SOURCE=2, say) is
# kept as it is, and the sanitizers replace the checks that it would add.
if(NOT ASTDEMO_FLAGS_IN_FORCE MATCHES "_FORTIFY_SOURCE" AND NOT ASTDEMO_SANITIZER)
  list(APPEND ASTDEMO_HARDENING_DEFINITIONS
       "$<$<CONFIG:Release,MinSizeRel,RelWithDebInfo>:_FORTIFY_SOURCE=3>")
endif()
# The debug information (and with it the build ID) names the source and build trees relative to
# themselves, so that two checkouts at different paths build identical files. The last matching
# map wins, so a build tree inside the source tree is named by the second. A map in the flags in
# force decides instead, and so does a packager whose tools rewrite the absolute paths
# (rpmbuild's debugedit).
if(ASTDEMO_RELATIVE_PATHS AND NOT ASTDEMO_FLAGS_IN_FORCE MATCHES " -f(file|debug)-prefix-map=")
  list(APPEND ASTDEMO_HARDENING_COMPILE_OPTIONS "-ffile-prefix-map=${PROJECT_SOURCE_DIR}=."
       "-ffile-prefix-map=${PROJECT_BINARY_DIR}=.")
endif()

function(astdemo_harden target)
  set_target_properties(${target} PROPERTIES POSITION_INDEPENDENT_CODE ON)
  target_compile_definitions(${target} PRIVATE ${ASTDEMO_HARDENING_DEFINITIONS})
  target_compile_options(${target} PRIVATE ${ASTDEMO_HARDENING_COMPILE_OPTIONS})
  target_link_options(${target} PRIVATE ${ASTDEMO_HARDENING_LINK_OPTIONS})
endfunction()
