# For cmake -P scripts: runs a Windows program under wine.
#   run_under_wine(<wine64> <prefix> <output file stem> <status var> <output var> <program> [args...])
# Sets the wine environment unless scripts/test.sh already has (so a test also runs on its own,
# in the build's prefix). Output goes into <stem>.out and <stem>.err, not pipes: wine's helper
# processes would keep a pipe, and so CTest, waiting long after the program ended. The output
# var gets what the program printed on both, with msvcrt's \r\n line ends made \n.
function(run_under_wine wine prefix stem status_var output_var)
  if(NOT DEFINED ENV{WINEPREFIX})
    set(ENV{WINEPREFIX} "${prefix}")
  endif()
  if(NOT DEFINED ENV{WINEDEBUG})
    set(ENV{WINEDEBUG} -all)
  endif()
  if(NOT DEFINED ENV{WINEDLLOVERRIDES})
    set(ENV{WINEDLLOVERRIDES} "mscoree,mshtml=")
  endif()
  unset(ENV{DISPLAY})
  execute_process(COMMAND "${wine}" ${ARGN}
    OUTPUT_FILE "${stem}.out" ERROR_FILE "${stem}.err" RESULT_VARIABLE status TIMEOUT 600)
  file(READ "${stem}.out" out)
  file(READ "${stem}.err" err)
  string(REPLACE "\r\n" "\n" out "${out}")
  string(REPLACE "\r\n" "\n" err "${err}")
  set(${status_var} "${status}" PARENT_SCOPE)
  set(${output_var} "${out}" PARENT_SCOPE)
  set(${output_var}_ERR "${err}" PARENT_SCOPE)
endfunction()
