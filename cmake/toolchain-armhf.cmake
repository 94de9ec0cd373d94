# Cross build for 32-bit Raspberry Pi OS (armhf, ARMv7 and later): cmake -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-armhf.cmake
set(CMAKE_SYSTEM_PROCESSOR armv7l)
set(tarvel_debian_arch armhf)
set(tarvel_triplet arm-linux-gnueabihf)
set(tarvel_qemu qemu-arm-static)
include(${CMAKE_CURRENT_LIST_DIR}/cross_debian.cmake)
