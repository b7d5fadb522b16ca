# Cache options that shape every build of the project; the presets set them.
option(ASTDEMO_WERROR "Treat compiler warnings as errors" OFF)
set(ASTDEMO_SANITIZER
    ""
    CACHE STRING "Build everything with a sanitizer: empty, address (with undefined) or thread")
set_property(CACHE ASTDEMO_SANITIZER PROPERTY STRINGS "" address thread)
option(ASTDEMO_BUILD_FUZZERS "Build the libFuzzer targets (clang only)" OFF)
option(ASTDEMO_BUILD_BENCH "Build the benchmarks (needs Google Benchmark)" OFF)
# A builder who chooses how the program links the C++ runtime sets this before the option runs;
# a build that leaves it to the option is held by the ELF test to needing the C library alone.
if(NOT DEFINED ASTDEMO_STATIC_CXX_RUNTIME)
  set(cxx_runtime_left_to_default TRUE)
endif()
option(ASTDEMO_STATIC_CXX_RUNTIME
       "Link the C++ runtime (libstdc++ or libc++, and libgcc) into the program: it needs only libc"
       ON)
if(cxx_runtime_left_to_default)
  set(ASTDEMO_STATIC_CXX_RUNTIME_DEFAULT "${ASTDEMO_STATIC_CXX_RUNTIME}"
      CACHE INTERNAL "The option's value where the first configuration left it to its default")
  unset(cxx_runtime_left_to_default)
endif()
option(ASTDEMO_RELATIVE_PATHS
       "Name the source and build trees relative to themselves in the debug information" ON)
