# Cross build for 64-bit Windows with mingw-w64 (the posix thread model, as Debian packages it).
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

find_program(MINGW_CC x86_64-w64-mingw32-gcc-posix)
find_program(MINGW_CXX x86_64-w64-mingw32-g++-posix)
if(NOT MINGW_CC OR NOT MINGW_CXX)
  message(FATAL_ERROR "x86_64-w64-mingw32-gcc-posix/g++-posix not found: "
    "apt-get install g++-mingw-w64-x86-64-posix")
endif()
set(CMAKE_C_COMPILER ${MINGW_CC})
set(CMAKE_CXX_COMPILER ${MINGW_CXX})

# Libraries and headers from the mingw sysroot; programs (javac, jar) from the host.
set(CMAKE_FIND_ROOT_PATH /usr/x86_64-w64-mingw32)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
