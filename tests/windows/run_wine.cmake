# Runs a Windows program under wine and shows what it printed.
#   cmake -DWINE=<wine64> -DPREFIX=<wine prefix> -DOUT=<output file stem> -P run_wine.cmake
#         -- <program> [arguments...]
foreach(var WINE PREFIX OUT)
  if(NOT ${var})
    message(FATAL_ERROR "${var} not given")
  endif()
endforeach()

set(command "")
set(seen_separator FALSE)
math(EXPR last "${CMAKE_ARGC} - 1")
foreach(i RANGE ${last})
  if(seen_separator)
    list(APPEND command "${CMAKE_ARGV${i}}")
  elseif(CMAKE_ARGV${i} STREQUAL "--")
    set(seen_separator TRUE)
  endif()
endforeach()
if(NOT command)
  message(FATAL_ERROR "no program given after --")
endif()

include(${CMAKE_CURRENT_LIST_DIR}/../../cmake/wine.cmake)
run_under_wine("${WINE}" "${PREFIX}" "${OUT}" status out ${command})
message("${out}${out_ERR}")
if(NOT status EQUAL 0)
  message(FATAL_ERROR "${command}: exit status ${status}")
endif()
