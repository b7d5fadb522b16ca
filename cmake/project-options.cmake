# Cache options that shape every build of the project; the presets set them.
option(ASTDEMO_WERROR "Treat compiler warnings as errors" OFF)
set(ASTDEMO_SANITIZER
    ""
    CACHE STRING "Build everything with a sanitizer: empty, address (with undefined) or thread")
set_property(CACHE ASTDEMO_SANITIZER PROPERTY STRINGS "" address thread)
option(ASTDEMO_BUILD_FUZZERS "Build the libFuzzer targets (clang only)" OFF)
option(ASTDEMO_BUILD_BENCH "Build the benchmarks (needs Google Benchmark)" OFF)
option(ASTDEMO_STATIC_CXX_RUNTIME
       "Link the C++ runtime (libstdc++, libgcc) into the program, which then needs only the C library"
       ON)
option(ASTDEMO_RELATIVE_PATHS
       "Name the source and build trees relative to themselves in the debug information" ON)
