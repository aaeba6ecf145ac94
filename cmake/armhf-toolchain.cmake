# Cross build for the head unit: 32-bit ARM Linux, ARMv7 with hardware floating point (armhf),
# with Debian's cross compilers (crossbuild-essential-armhf). Debian's armhf baseline
# (ARMv7-A, VFPv3-D16, Thumb-2, hard-float ABI) is what the head unit runs, so no -march here.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)
set(CMAKE_LIBRARY_ARCHITECTURE arm-linux-gnueabihf)

set(CMAKE_C_COMPILER arm-linux-gnueabihf-gcc)
set(CMAKE_CXX_COMPILER arm-linux-gnueabihf-g++)

# The head unit's libraries are older than ours: link everything in, the C++ and C runtimes too.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
# GCC notes that passing some std::vector iterators changed ABI in GCC 7.1: nothing here links
# against code built before that, so the notes only hide real warnings.
set(CMAKE_CXX_FLAGS_INIT "-Wno-psabi")

# binfmt is not registered on the build machines, so ARM programs (test discovery, ctest, the
# end-to-end tests' installer) are started through qemu explicitly. It lives under /usr so
# that the end-to-end sandbox, which binds /usr read-only, can run it as well.
set(CMAKE_CROSSCOMPILING_EMULATOR /usr/bin/qemu-arm-static)

# Host tools stay host tools; libraries, headers and packages come from the armhf multiarch
# directories (found through CMAKE_LIBRARY_ARCHITECTURE) or from CMAKE_PREFIX_PATH.
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
