# Flags that both deliverables carry: hardening, and no trace of where they were built.
include(CheckPIESupported)
check_pie_supported(LANGUAGES C CXX)

# The build types whose flags in force turn the optimiser on: fortification works only there,
# and elsewhere the C library warns and ignores it. Read from the flags themselves, so that a
# build with no build type (no -O at all) or one's own CMAKE_<LANG>_FLAGS_<CONFIG> are judged by
# what they do, not by their names.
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

function(astdemo_harden target)
  set_target_properties(${target} PROPERTIES POSITION_INDEPENDENT_CODE ON)
  target_compile_options(${target} PRIVATE -fstack-protector-strong -fstack-clash-protection
                                           -fcf-protection=full)
  # The sanitizers replace the checks that fortification would add.
  if(NOT ASTDEMO_SANITIZER)
    _astdemo_optimised_configs(optimised)
    get_property(multi_config GLOBAL PROPERTY GENERATOR_IS_MULTI_CONFIG)
    if(multi_config AND optimised)
      string(REPLACE ";" "," optimised "${optimised}")
      target_compile_definitions(${target} PRIVATE $<$<CONFIG:${optimised}>:_FORTIFY_SOURCE=3>)
    elseif(NOT multi_config AND NOT optimised STREQUAL "")
      target_compile_definitions(${target} PRIVATE _FORTIFY_SOURCE=3)
    endif()
  endif()
  target_link_options(${target} PRIVATE LINKER:-z,relro,-z,now LINKER:-z,noexecstack
                      LINKER:--as-needed)
  # The debug information (and with it the build ID) names the source and build trees relative
  # to themselves, so that two checkouts at different paths build identical files. The last
  # matching map wins, so a build tree inside the source tree is named by the second.
  target_compile_options(${target} PRIVATE "-ffile-prefix-map=${PROJECT_SOURCE_DIR}=."
                                           "-ffile-prefix-map=${PROJECT_BINARY_DIR}=.")
endfunction()
