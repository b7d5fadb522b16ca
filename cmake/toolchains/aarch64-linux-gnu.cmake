# Cross-builds for aarch64 Linux with Debian's aarch64-linux-gnu toolchain, and runs what it builds
# under qemu-user.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)
# The emulator's default CPU computes pointer authentication codes the architecture's way, which
# it emulates about ten times slower than its own scheme; the codes are the emulator's business.
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-aarch64 -cpu max,pauth-impdef=on -L /usr/aarch64-linux-gnu)
