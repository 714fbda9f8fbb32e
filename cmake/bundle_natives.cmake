# cmake -P script: makes bpnet-all.jar from the classes jar and the native libraries, laid out as
# zelk/natives/<PLATFORM>/<file>, zelk/natives/windows-x86_64/<file> and
# zelk/natives/linux-aarch64/<file>. The Windows and the AArch64 libraries are bundled when they
# exist in WINDOWS_DIR and AARCH64_DIR. The manifest and the module descriptor name the
# version (VERSION); the manifest lets the jar's code load native libraries without the warnings of
# Java 22 and later when the jar is run with java -jar. LICENSE_DIR holds META-INF/LICENSE.
string(REPLACE "|" ";" natives "${NATIVES}")

# The files of a cross build that exist in <dir>, in <found var>; a warning when some are missing.
function(cross_built names dir found_var)
  string(REPLACE "|" ";" names "${names}")
  set(found)
  set(missing)
  foreach(name IN LISTS names)
    if(EXISTS "${dir}/${name}")
      list(APPEND found "${dir}/${name}")
    else()
      list(APPEND missing "${name}")
    endif()
  endforeach()
  if(found AND missing)
    message(WARNING "bundling an incomplete set of libraries; missing from ${dir}: ${missing}")
  endif()
  set(${found_var} "${found}" PARENT_SCOPE)
endfunction()
cross_built("${WINDOWS_NATIVES}" "${WINDOWS_DIR}" windows)
cross_built("${AARCH64_NATIVES}" "${AARCH64_DIR}" aarch64)

# Up to date when no input is newer and the same files go in.
set(manifest "Implementation-Title: bpnet
Implementation-Version: ${VERSION}
Enable-Native-Access: ALL-UNNAMED
")
set(contents "${natives};${windows};${aarch64};${manifest}")
set(stamp "${STAGE}.contents")
if(EXISTS "${OUT}" AND EXISTS "${stamp}")
  file(READ "${stamp}" previous)
  if(previous STREQUAL contents)
    set(newer FALSE)
    foreach(input IN LISTS CLASSES natives windows aarch64 ITEMS "${LICENSE_DIR}/META-INF/LICENSE")
      if("${input}" IS_NEWER_THAN "${OUT}")
        set(newer TRUE)
      endif()
    endforeach()
    if(NOT newer)
      return()
    endif()
  endif()
endif()

file(REMOVE_RECURSE "${STAGE}")
file(COPY ${natives} DESTINATION "${STAGE}/zelk/natives/${PLATFORM}")
if(windows)
  file(COPY ${windows} DESTINATION "${STAGE}/zelk/natives/windows-x86_64")
endif()
if(aarch64)
  file(COPY ${aarch64} DESTINATION "${STAGE}/zelk/natives/linux-aarch64")
endif()
file(WRITE "${STAGE}/MANIFEST.MF" "${manifest}")
file(COPY_FILE "${CLASSES}" "${OUT}.tmp")
execute_process(
  COMMAND "${JAR_TOOL}" --update --file "${OUT}.tmp" --main-class "${MAIN_CLASS}"
    --module-version "${VERSION}"
    --manifest "${STAGE}/MANIFEST.MF" -C "${STAGE}" zelk -C "${LICENSE_DIR}" META-INF/LICENSE
  RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  file(REMOVE "${OUT}.tmp")
  message(FATAL_ERROR "jar --update failed (${status})")
endif()
file(RENAME "${OUT}.tmp" "${OUT}")
file(WRITE "${stamp}" "${contents}")
