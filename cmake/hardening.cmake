# Flags that both deliverables carry: hardening, and no trace of where they were built. Each is
# added only where the compiler or linker accepts it, and only where the flags in force (a
# distribution's, the user's) do not already choose the same thing: theirs win.
include(CheckCompilerFlag)
include(CheckLinkerFlag)
include(CheckPIESupported)
check_pie_supported(LANGUAGES C CXX)

# The flags in force for the build types of this build, compiler's and linker's.
function(_astdemo_flags_in_force out)
  get_property(multi_config GLOBAL PROPERTY GENERATOR_IS_MULTI_CONFIG)
  if(multi_config)
    set(configs ${CMAKE_CONFIGURATION_TYPES})
  else()
    set(configs "${CMAKE_BUILD_TYPE}")
  endif()
  set(flags "${CMAKE_C_FLAGS} ${CMAKE_CXX_FLAGS} ${CMAKE_EXE_LINKER_FLAGS} ${CMAKE_SHARED_LINKER_FLAGS}")
  foreach(config IN LISTS configs)
    if(config)
      string(TOUPPER "${config}" upper)
      string(APPEND flags " ${CMAKE_C_FLAGS_${upper}} ${CMAKE_CXX_FLAGS_${upper}}")
    endif()
  endforeach()
  set(${out} " ${flags} " PARENT_SCOPE)
endfunction()
_astdemo_flags_in_force(_astdemo_flags_in_force)

# The build types whose flags turn the optimiser on: fortification works only there, and
# elsewhere the C library warns and ignores it. Read from the flags themselves, so that a build
# with no build type (no -O at all) or one's own CMAKE_<LANG>_FLAGS_<CONFIG> are judged by what
# they do, not by their names.
function(_astdemo_optimised_configs out)
  get_property(multi_config GLOBAL PROPERTY GENERATOR_IS_MULTI_CONFIG)
  if(multi_config)
    set(configs ${CMAKE_CONFIGURATION_TYPES})
  elseif(CMAKE_BUILD_TYPE)
    set(configs "${CMAKE_BUILD_TYPE}")
  else()
    set(configs "<none>")  # CMAKE_CXX_FLAGS alone
  endif()
  set(optimised "")
  foreach(config IN LISTS configs)
    string(TOUPPER "${config}" upper)
    set(flags "${CMAKE_CXX_FLAGS}")
    if(NOT config STREQUAL "<none>")
      string(APPEND flags " ${CMAKE_CXX_FLAGS_${upper}}")
    endif()
    # The last -O option wins, as it does for the compiler.
    string(REGEX MATCHALL "(^| )-O[^ ]*" levels "${flags}")
    list(POP_BACK levels level)
    string(STRIP "${level}" level)
    if(level MATCHES "^-O" AND NOT level STREQUAL "-O0")
      list(APPEND optimised "${config}")
    endif()
  endforeach()
  set(${out} "${optimised}" PARENT_SCOPE)
endfunction()

# The compiler options of the hardening, each with what the flags in force may say instead:
# "option@pattern" (the pattern is matched against the flags in force).
set(_astdemo_compile_hardening
    "-fstack-protector-strong@-f(no-)?stack-protector"
    "-fstack-clash-protection@-f(no-)?stack-clash-protection"
    # Control-flow protection where the target has it: x86's CET, Arm's PAC and BTI.
    "-fcf-protection=full@-f(no-)?cf-protection"
    "-mbranch-protection=standard@-mbranch-protection")
set(_astdemo_link_hardening
    "LINKER:-z,relro@-z,(no)?relro"
    "LINKER:-z,now@-z,(now|lazy)"
    "LINKER:-z,noexecstack@-z,(no)?execstack"
    "LINKER:--as-needed@--(no-)?as-needed")

# A flag that the compiler takes with a warning (clang's "argument unused") is not taken.
set(CMAKE_REQUIRED_FLAGS -Werror)
set(ASTDEMO_HARDENING_COMPILE_OPTIONS "")
foreach(entry IN LISTS _astdemo_compile_hardening)
  string(REPLACE "@" ";" entry "${entry}")
  list(GET entry 0 option)
  list(GET entry 1 pattern)
  string(MAKE_C_IDENTIFIER "ASTDEMO_COMPILER_TAKES${option}" accepted)
  if(NOT _astdemo_flags_in_force MATCHES " ${pattern}")
    check_compiler_flag(C "${option}" ${accepted}_C)
    check_compiler_flag(CXX "${option}" ${accepted}_CXX)
    if(${accepted}_C AND ${accepted}_CXX)
      list(APPEND ASTDEMO_HARDENING_COMPILE_OPTIONS "${option}")
    endif()
  endif()
endforeach()
set(ASTDEMO_HARDENING_LINK_OPTIONS "")
foreach(entry IN LISTS _astdemo_link_hardening)
  string(REPLACE "@" ";" entry "${entry}")
  list(GET entry 0 option)
  list(GET entry 1 pattern)
  string(MAKE_C_IDENTIFIER "ASTDEMO_LINKER_TAKES${option}" accepted)
  if(NOT _astdemo_flags_in_force MATCHES "${pattern}")
    check_linker_flag(C "${option}" ${accepted})
    if(${accepted})
      list(APPEND ASTDEMO_HARDENING_LINK_OPTIONS "${option}")
    endif()
  endif()
endforeach()
unset(CMAKE_REQUIRED_FLAGS)
# A fortification level of the flags in force (-D_FORTIFY_SOURCE=2, say) is kept as it is.
if(_astdemo_flags_in_force MATCHES "_FORTIFY_SOURCE")
  set(_astdemo_fortify OFF)
else()
  set(_astdemo_fortify ON)
endif()
# A file-prefix map of the flags in force decides how the build's paths are named; so does a
# packager whose tools rewrite the absolute paths (rpmbuild's debugedit).
if(_astdemo_flags_in_force MATCHES " -f(file|debug)-prefix-map=" OR NOT ASTDEMO_RELATIVE_PATHS)
  set(_astdemo_prefix_map OFF)
else()
  set(_astdemo_prefix_map ON)
endif()

function(astdemo_harden target)
  set_target_properties(${target} PROPERTIES POSITION_INDEPENDENT_CODE ON)
  target_compile_options(${target} PRIVATE ${ASTDEMO_HARDENING_COMPILE_OPTIONS})
  target_link_options(${target} PRIVATE ${ASTDEMO_HARDENING_LINK_OPTIONS})
  # The sanitizers replace the checks that fortification would add.
  if(_astdemo_fortify AND NOT ASTDEMO_SANITIZER)
    _astdemo_optimised_configs(optimised)
    get_property(multi_config GLOBAL PROPERTY GENERATOR_IS_MULTI_CONFIG)
    if(multi_config AND optimised)
      string(REPLACE ";" "," optimised "${optimised}")
      target_compile_definitions(${target} PRIVATE $<$<CONFIG:${optimised}>:_FORTIFY_SOURCE=3>)
    elseif(NOT multi_config AND NOT optimised STREQUAL "")
      target_compile_definitions(${target} PRIVATE _FORTIFY_SOURCE=3)
    endif()
  endif()
  # The debug information (and with it the build ID) names the source and build trees relative
  # to themselves, so that two checkouts at different paths build identical files. The last
  # matching map wins, so a build tree inside the source tree is named by the second.
  if(_astdemo_prefix_map)
    target_compile_options(${target} PRIVATE "-ffile-prefix-map=${PROJECT_SOURCE_DIR}=."
                                             "-ffile-prefix-map=${PROJECT_BINARY_DIR}=.")
  endif()
endfunction()
