# cmake -P script: unpacks the Windows libraries of bpnet-all.jar with the jar's layout and loads
# them under wine with windows_natives_check.
#   -DJAR=<bpnet-all.jar> -DWORK=<scratch folder> -DWINE=<wine64> -DPREFIX=<wine prefix>
#   -DHARNESS=<windows_natives_check.exe>
# Reports itself skipped when the jar carries no Windows libraries.
foreach(var JAR WORK WINE PREFIX HARNESS)
  if(NOT ${var})
    message(FATAL_ERROR "${var} not given")
  endif()
endforeach()
if(NOT EXISTS "${JAR}")
  message(FATAL_ERROR "${JAR} does not exist: build the Linux side first")
endif()

file(REMOVE_RECURSE "${WORK}")
file(MAKE_DIRECTORY "${WORK}")
execute_process(COMMAND ${CMAKE_COMMAND} -E tar xf "${JAR}"
  WORKING_DIRECTORY "${WORK}" RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "cannot unpack ${JAR}")
endif()
if(NOT EXISTS "${WORK}/zelk/natives/windows-x86_64")
  # The test's SKIP_REGULAR_EXPRESSION matches this line.
  message("SKIPPED: ${JAR} carries no Windows libraries: build the Windows libraries before the "
    "Linux build bundles them (scripts/demo.sh does)")
  return()
endif()

if(NOT DEFINED ENV{WINEPREFIX})
  set(ENV{WINEPREFIX} "${PREFIX}")
endif()
if(NOT DEFINED ENV{WINEDEBUG})
  set(ENV{WINEDEBUG} -all)
endif()
set(ENV{WINEDLLOVERRIDES} "mscoree,mshtml=")
unset(ENV{DISPLAY})
# Files, not pipes: wine's helper processes would keep a pipe (and CTest) waiting.
execute_process(COMMAND "${WINE}" "${HARNESS}" "${WORK}"
  OUTPUT_FILE "${WORK}.out" ERROR_FILE "${WORK}.err" RESULT_VARIABLE status TIMEOUT 300)
file(READ "${WORK}.out" out)
file(READ "${WORK}.err" err)
string(REPLACE "\r\n" "\n" out "${out}")
message("${out}${err}")
if(NOT status EQUAL 0)
  message(FATAL_ERROR "windows_natives_check: exit status ${status}")
endif()
