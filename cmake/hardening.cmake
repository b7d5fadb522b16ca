# Hardening for the shipped binaries: one place for the flags that both deliverables carry.
include(CheckPIESupported)
check_pie_supported(LANGUAGES C CXX)

function(astdemo_harden target)
  set_target_properties(${target} PROPERTIES POSITION_INDEPENDENT_CODE ON)
  target_compile_options(${target} PRIVATE -fstack-protector-strong -fstack-clash-protection
                                           -fcf-protection=full)
  # Fortification needs the optimiser, and the sanitizers replace the checks it would add.
  if(NOT ASTDEMO_SANITIZER)
    target_compile_definitions(
      ${target} PRIVATE $<$<NOT:$<CONFIG:Debug>>:_FORTIFY_SOURCE=3>)
  endif()
  target_link_options(${target} PRIVATE LINKER:-z,relro,-z,now LINKER:-z,noexecstack
                      LINKER:--as-needed)
endfunction()
