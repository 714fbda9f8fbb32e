# Runs dll_harness under wine with the answers the Linux kernel gives for this processor
# (CPUID and XGETBV run natively under wine), then checks the vendor line the DLL printed.
# -DWINE=<wine64> -DHARNESS=<exe> -DDLL=<dll> -DWORK=<scratch folder>
# -DPREFIX=<wine prefix used when WINEPREFIX is not set>
foreach(var WINE HARNESS DLL WORK PREFIX)
  if(NOT ${var})
    message(FATAL_ERROR "${var} not given")
  endif()
endforeach()

# The value of the first line of /proc/cpuinfo whose key is `key`.
function(cpuinfo key out)
  file(STRINGS /proc/cpuinfo lines REGEX "^${key}[ \t]*:" LIMIT_COUNT 1)
  if(NOT lines)
    message(FATAL_ERROR "/proc/cpuinfo has no ${key}")
  endif()
  string(REGEX REPLACE "^[^:]*:[ \t]*" "" value "${lines}")
  set(${out} "${value}" PARENT_SCOPE)
endfunction()

# A register of leaf 0 as %x prints it: four characters, the first in the low byte.
function(vendor_word vendor from out)
  string(SUBSTRING "${vendor}" ${from} 4 chars)
  string(HEX "${chars}" hex)
  set(word "")
  foreach(byte 6 4 2 0)
    string(SUBSTRING "${hex}" ${byte} 2 pair)
    string(APPEND word "${pair}")
  endforeach()
  string(REGEX REPLACE "^0+(.)" "\\1" word "${word}")
  set(${out} "${word}" PARENT_SCOPE)
endfunction()

# Linux lists avx and fma only when it saves the YMM state, as the probe must require.
cpuinfo(flags flags)
set(flags " ${flags} ")
set(expected "")
# Likewise avx512f only when it saves the mask and ZMM state.
foreach(flag sse sse2 avx fma avx512f)
  string(FIND "${flags}" " ${flag} " at)
  if(at EQUAL -1)
    list(APPEND expected 0)
  else()
    list(APPEND expected 1)
  endif()
endforeach()

cpuinfo(vendor_id vendor)
cpuinfo("cpuid level" level)
if(vendor STREQUAL "GenuineIntel")
  list(APPEND expected 1)
elseif(vendor STREQUAL "AuthenticAMD")
  list(APPEND expected 2)
else()
  list(APPEND expected 0)
endif()
math(EXPR ax "${level}" OUTPUT_FORMAT HEXADECIMAL)
string(REGEX REPLACE "^0x" "" ax "${ax}")
vendor_word("${vendor}" 0 bx)
vendor_word("${vendor}" 4 dx)
vendor_word("${vendor}" 8 cx)
set(line " ax:${ax}  bx:${bx}  cx:${cx}  dx:${dx}\n")

include(${CMAKE_CURRENT_LIST_DIR}/../../cmake/wine.cmake)
run_under_wine("${WINE}" "${PREFIX}" "${WORK}/dll_test" status out ${HARNESS} ${DLL} ${expected})
message("expected (sse sse2 avx fma3 avx512f vendor): ${expected}\n${out_ERR}")
if(NOT status EQUAL 0)
  message(FATAL_ERROR "dll_harness failed: ${status}")
endif()
# msvcrt printed the line with \r\n (text mode); run_under_wine made that \n.
if(NOT out STREQUAL line)
  message(FATAL_ERROR "vendor line\n  printed:  [${out}]\n  expected: [${line}]")
endif()
