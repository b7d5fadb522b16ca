# Cross-builds for aarch64 Linux with clang, which compiles for the target it is given and links
# with Debian's aarch64-linux-gnu GCC installation and C library, and runs what it builds under
# qemu-user.
include("${CMAKE_CURRENT_LIST_DIR}/aarch64-linux-gnu.cmake")
set(CMAKE_C_COMPILER clang)
set(CMAKE_CXX_COMPILER clang++)
set(CMAKE_C_COMPILER_TARGET aarch64-linux-gnu)
set(CMAKE_CXX_COMPILER_TARGET aarch64-linux-gnu)
