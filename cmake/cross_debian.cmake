# Shared by the cross toolchain files: Debian's cross compiler for tarvel_triplet, the target's libraries
# from Debian multiarch (/usr/lib/<triplet>, beside the host's), and the target's Python, headers and an
# interpreter for the tests, from the sysroot that scripts/setup unpacks into .sysroot/<Debian arch>.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_C_COMPILER ${tarvel_triplet}-gcc)
set(CMAKE_CXX_COMPILER ${tarvel_triplet}-g++)
set(CMAKE_LIBRARY_ARCHITECTURE ${tarvel_triplet})

# Target programs run under qemu-user with the host's root as theirs, where multiarch has put their
# libraries. (The cross toolchain's own folder, /usr/<triplet>, pairs its loader with the multiarch C
# library, and every forked child then hangs or crashes.) A machine that runs them itself, as most arm64
# kernels run armhf programs, takes them from the same root without qemu-user.
option(TARVEL_RUN_DIRECT "This machine runs the target's programs itself, without qemu-user" OFF)
if(TARVEL_RUN_DIRECT)
  # A cross build's programs still go through a launcher (FindPython asks the target's interpreter through
  # it): env runs them as they are.
  set(CMAKE_CROSSCOMPILING_EMULATOR env)
else()
  set(CMAKE_CROSSCOMPILING_EMULATOR ${tarvel_qemu} -L /)
endif()

get_filename_component(tarvel_sysroot ${CMAKE_CURRENT_LIST_DIR}/../.sysroot/${tarvel_debian_arch} ABSOLUTE)
if(NOT EXISTS ${tarvel_sysroot}/venv/bin/python)
  message(FATAL_ERROR "tarvel: no ${tarvel_debian_arch} Python in ${tarvel_sysroot}; scripts/setup unpacks it")
endif()
# The environment of the tests' tools, on the target's interpreter.
set(Python_EXECUTABLE ${tarvel_sysroot}/venv/bin/python CACHE FILEPATH "The target's Python interpreter")
# The target's i2c-tools and shell, for the tests that run them under the simulator. The shell is in bin/,
# or in usr/bin/ where the system has merged /usr (Debian 13).
if(EXISTS ${tarvel_sysroot}/bin/sh)
  set(TARVEL_TARGET_TOOLS ${tarvel_sysroot}/usr/sbin ${tarvel_sysroot}/bin)
elseif(EXISTS ${tarvel_sysroot}/usr/bin/sh)
  set(TARVEL_TARGET_TOOLS ${tarvel_sysroot}/usr/sbin ${tarvel_sysroot}/usr/bin)
else()
  message(FATAL_ERROR "tarvel: no ${tarvel_debian_arch} shell in ${tarvel_sysroot}; scripts/setup unpacks it")
endif()
# Debian's pyconfig.h includes <TRIPLET/pythonX.Y/pyconfig.h>, the target's own, from the standard folder.
set(CMAKE_C_STANDARD_INCLUDE_DIRECTORIES ${tarvel_sysroot}/usr/include)
set(CMAKE_CXX_STANDARD_INCLUDE_DIRECTORIES ${tarvel_sysroot}/usr/include)
