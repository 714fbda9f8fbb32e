# Checks that the built library exports exactly the natives of zelk.util.CPUInfo and, for the DLL, imports
# nothing beyond KERNEL32 and msvcrt.
# -DLIB=<library> and either -DNM=<nm> (ELF) or -DOBJDUMP=<objdump> (PE)
set(natives
  Java_zelk_util_CPUInfo__1getVendor
  Java_zelk_util_CPUInfo__1hasAVX
  Java_zelk_util_CPUInfo__1hasAVX512
  Java_zelk_util_CPUInfo__1hasFMA3
  Java_zelk_util_CPUInfo__1hasSSE
  Java_zelk_util_CPUInfo__1hasSSE2
  Java_zelk_util_CPUInfo_getAddr)

function(expect_same what got want)
  list(SORT got)
  list(SORT want)
  if(NOT got STREQUAL want)
    message(FATAL_ERROR "${what}\n  found:    ${got}\n  expected: ${want}")
  endif()
  message("${what}: ${got}")
endfunction()

if(NM)
  execute_process(COMMAND ${NM} -D --defined-only ${LIB}
    OUTPUT_VARIABLE table RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "${NM} failed on ${LIB}")
  endif()
  string(REGEX MATCHALL "[^\n]+" lines "${table}")
  set(exported "")
  foreach(l IN LISTS lines)
    string(REGEX REPLACE ".* " "" name "${l}")
    list(APPEND exported "${name}")
  endforeach()
  expect_same("exported symbols" "${exported}" "${natives}")
elseif(OBJDUMP)
  execute_process(COMMAND ${OBJDUMP} -p ${LIB} OUTPUT_VARIABLE dump RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "${OBJDUMP} failed on ${LIB}")
  endif()
  if(NOT dump MATCHES "\nName[ \t]+[0-9a-f]+ cpuprobe\\.dll\n")
    message(FATAL_ERROR "export table does not name cpuprobe.dll")
  endif()
  # The names follow "[Ordinal/Name Pointer] Table", one "\t[   0] Java_..." line each.
  string(FIND "${dump}" "[Ordinal/Name Pointer] Table" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "no export table in ${LIB}")
  endif()
  string(SUBSTRING "${dump}" ${at} -1 names)
  string(REGEX MATCHALL "\n\t\\[ *[0-9]+\\] [^\n]+" entries "${names}")
  set(exported "")
  foreach(e IN LISTS entries)
    string(REGEX REPLACE ".*\\] " "" name "${e}")
    list(APPEND exported "${name}")
  endforeach()
  expect_same("exported symbols" "${exported}" "${natives}")
  string(REGEX MATCHALL "DLL Name: [^\n]+" imports "${dump}")
  string(REPLACE "DLL Name: " "" imports "${imports}")
  string(TOLOWER "${imports}" imports)
  expect_same("imported DLLs" "${imports}" "kernel32.dll;msvcrt.dll")
else()
  message(FATAL_ERROR "give NM or OBJDUMP")
endif()
