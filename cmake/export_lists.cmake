# cmake -P script: the export lists of one library, from the JNI headers that javac generated
# from the Java classes' native declarations, so that a native is declared in one place only.
#   -DHEADERS=<folder of the generated headers> -DCLASSES=<regex of the headers' names>
#   -DLIBRARY=<library name> -DEXTRA=<names exported beside the natives, ;-separated>
#   -DWINDOWS=<0|1> -DOUT=<folder> -DSTAMP=<file touched when done>
# Writes <OUT>/<LIBRARY>.map (a Linux version script) or <OUT>/<LIBRARY>.def (a Windows module
# definition), and <OUT>/<LIBRARY>.exports, every name the library must export, one a line,
# sorted: what the export checks compare the built library with. A file is rewritten only when
# its contents change, so that the libraries relink only then.
foreach(var HEADERS CLASSES LIBRARY OUT STAMP)
  if(NOT ${var})
    message(FATAL_ERROR "${var} not given")
  endif()
endforeach()

file(GLOB headers LIST_DIRECTORIES false RELATIVE "${HEADERS}" "${HEADERS}/*.h")
set(natives)
foreach(header IN LISTS headers)
  if(NOT header MATCHES "${CLASSES}")
    continue()
  endif()
  file(STRINGS "${HEADERS}/${header}" lines REGEX "JNICALL Java_")
  foreach(line IN LISTS lines)
    string(REGEX REPLACE ".*JNICALL (Java_[A-Za-z0-9_]+).*" "\\1" name "${line}")
    list(APPEND natives ${name})
  endforeach()
endforeach()
if(NOT natives)
  message(FATAL_ERROR "no natives in the headers of ${HEADERS} matching ${CLASSES}")
endif()
list(SORT natives)

function(write_if_changed file content)
  if(EXISTS "${file}")
    file(READ "${file}" old)
    if(old STREQUAL content)
      return()
    endif()
  endif()
  file(WRITE "${file}" "${content}")
endfunction()

set(exports ${natives} ${EXTRA})
list(SORT exports)
list(JOIN exports "\n" lines)
write_if_changed("${OUT}/${LIBRARY}.exports" "${lines}\n")
if(WINDOWS)
  list(JOIN exports "\n    " lines)
  write_if_changed("${OUT}/${LIBRARY}.def" "LIBRARY ${LIBRARY}\nEXPORTS\n    ${lines}\n")
else()
  list(JOIN exports ";\n    " lines)
  write_if_changed("${OUT}/${LIBRARY}.map" "{\n  global:\n    ${lines};\n  local: *;\n};\n")
endif()
file(TOUCH "${STAMP}")
