# Cross-builds for 32-bit x86 Linux with Debian's i686-linux-gnu toolchain. An x86-64 kernel runs
# the programs it builds itself, so no emulator is named: qemu-i386 (Debian 12's 7.2) hangs
# before a program's first thread starts.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR i686)
set(CMAKE_C_COMPILER i686-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER i686-linux-gnu-g++)
