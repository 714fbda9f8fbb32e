# Cross build for 64-bit ARM Linux with Debian's aarch64-linux-gnu GCC. Its programs run under
# qemu-aarch64-static, named (no binfmt in containers), with the cross toolchain's libraries.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)

find_program(AARCH64_CC aarch64-linux-gnu-gcc)
find_program(AARCH64_CXX aarch64-linux-gnu-g++)
if(NOT AARCH64_CC OR NOT AARCH64_CXX)
  message(FATAL_ERROR "aarch64-linux-gnu-gcc/g++ not found: apt-get install g++-aarch64-linux-gnu")
endif()
set(CMAKE_C_COMPILER ${AARCH64_CC})
set(CMAKE_CXX_COMPILER ${AARCH64_CXX})

# Libraries and headers from the cross sysroot; programs (javac, jar, qemu) from the host.
set(CMAKE_FIND_ROOT_PATH /usr/aarch64-linux-gnu)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

find_program(QEMU_AARCH64 qemu-aarch64-static)
if(QEMU_AARCH64)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${QEMU_AARCH64} -L /usr/aarch64-linux-gnu)
endif()
