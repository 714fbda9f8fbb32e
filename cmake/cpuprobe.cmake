# cpuprobe: the natives of zelk.util.CPUInfo, libcpuprobe.so on Linux and cpuprobe.dll on
# Windows, each exporting exactly the six natives.
add_library(cpuprobe SHARED jni/zelk_util_CPUInfo.cpp)
# No -mavx or -march here: the probe must run on every x86-64 processor.
target_compile_options(cpuprobe PRIVATE ${BPNET_WARNINGS} -fvisibility=hidden)
target_link_libraries(cpuprobe PRIVATE bpnet_jni)
if(WIN32)
  set_target_properties(cpuprobe PROPERTIES PREFIX ""
    LINK_DEPENDS ${CMAKE_SOURCE_DIR}/jni/cpuprobe.def)
  # -static: import only KERNEL32 and msvcrt, no libgcc/libstdc++/libwinpthread DLLs.
  target_link_options(cpuprobe PRIVATE -static ${CMAKE_SOURCE_DIR}/jni/cpuprobe.def)
else()
  set_target_properties(cpuprobe PROPERTIES
    LINK_DEPENDS ${CMAKE_SOURCE_DIR}/jni/cpuprobe.map)
  target_link_options(cpuprobe PRIVATE
    -Wl,--version-script=${CMAKE_SOURCE_DIR}/jni/cpuprobe.map -Wl,--no-undefined)
endif()

if(BUILD_TESTING)
  add_subdirectory(tests/cpuprobe)
endif()
