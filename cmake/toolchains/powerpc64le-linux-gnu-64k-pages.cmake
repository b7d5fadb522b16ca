# Cross-builds for ppc64el as its kernels usually run it, with 64 KiB pages, under Debian 12's
# qemu-ppc64le-static: later qemu-user runs programs at the host's page size only.
include("${CMAKE_CURRENT_LIST_DIR}/powerpc64le-linux-gnu.cmake")
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-ppc64le-static -p 65536 -L /usr/powerpc64le-linux-gnu)
# At that page size the emulator cannot load the shared C++ runtime, so every program links it in.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static-libstdc++ -static-libgcc")
