# Cross-builds for 64-bit LoongArch Linux (Debian's loong64, a port) with Debian's
# loongarch64-linux-gnu toolchain, and runs what it builds under qemu-user.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR loongarch64)
set(CMAKE_C_COMPILER loongarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER loongarch64-linux-gnu-g++)
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-loongarch64 -L /usr/loongarch64-linux-gnu)
