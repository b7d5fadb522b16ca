# Whole-build sanitizer flags: tests and the code they exercise must share one runtime.
if(ASTDEMO_SANITIZER STREQUAL "address")
  set(_astdemo_sanitize -fsanitize=address,undefined -fno-sanitize-recover=all
                        -fno-omit-frame-pointer)
elseif(ASTDEMO_SANITIZER STREQUAL "thread")
  set(_astdemo_sanitize -fsanitize=thread -fno-omit-frame-pointer)
elseif(ASTDEMO_SANITIZER)
  message(FATAL_ERROR "ASTDEMO_SANITIZER must be empty, address or thread, not '${ASTDEMO_SANITIZER}'")
endif()
if(_astdemo_sanitize)
  add_compile_options(${_astdemo_sanitize})
  add_link_options(${_astdemo_sanitize})
endif()
