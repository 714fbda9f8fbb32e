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

include(${CMAKE_CURRENT_LIST_DIR}/wine.cmake)
run_under_wine("${WINE}" "${PREFIX}" "${WORK}" status out "${HARNESS}" "${WORK}")
message("${out}${out_ERR}")
if(NOT status EQUAL 0)
  message(FATAL_ERROR "windows_natives_check: exit status ${status}")
endif()
