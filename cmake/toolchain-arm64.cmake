# Cross build for 64-bit Raspberry Pi OS (arm64): cmake -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-arm64.cmake
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(tarvel_debian_arch arm64)
set(tarvel_triplet aarch64-linux-gnu)
set(tarvel_qemu qemu-aarch64-static)
include(${CMAKE_CURRENT_LIST_DIR}/cross_debian.cmake)
