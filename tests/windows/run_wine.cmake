# Runs a Windows program under wine and shows what it printed.
#   cmake -DWINE=<wine64> -DPREFIX=<wine prefix> -DOUT=<output file stem> -P run_wine.cmake
#         -- <program> [arguments...]
# Output goes into files, not pipes: wine's helper processes would keep a pipe (and so CTest)
# waiting long after the program ended.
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

# Runnable without scripts/test.sh too, in the build's own prefix.
if(NOT DEFINED ENV{WINEPREFIX})
  set(ENV{WINEPREFIX} "${PREFIX}")
endif()
if(NOT DEFINED ENV{WINEDEBUG})
  set(ENV{WINEDEBUG} -all)
endif()
if(NOT DEFINED ENV{WINEDLLOVERRIDES})
  set(ENV{WINEDLLOVERRIDES} "mscoree,mshtml=")
endif()
unset(ENV{DISPLAY})

execute_process(COMMAND ${WINE} ${command}
  OUTPUT_FILE ${OUT}.out ERROR_FILE ${OUT}.err RESULT_VARIABLE status TIMEOUT 600)
file(READ ${OUT}.out out)
file(READ ${OUT}.err err)
string(REPLACE "\r\n" "\n" out "${out}")
string(REPLACE "\r\n" "\n" err "${err}")
message("${out}${err}")
if(NOT status EQUAL 0)
  message(FATAL_ERROR "${command}: exit status ${status}")
endif()
