# cmake -P script: makes bpnet-all.jar from the classes jar and the native libraries, laid out as
# zelk/natives/<PLATFORM>/<file> and zelk/natives/windows-x86_64/<file>. The Windows libraries
# are bundled when they exist in WINDOWS_DIR. The manifest and the module descriptor name the
# version (VERSION); the manifest lets the jar's code load native libraries without the warnings of
# Java 22 and later when the jar is run with java -jar. LICENSE_DIR holds META-INF/LICENSE.
string(REPLACE "|" ";" natives "${NATIVES}")
string(REPLACE "|" ";" windows_names "${WINDOWS_NATIVES}")
set(windows)
set(windows_missing)
foreach(name IN LISTS windows_names)
  if(EXISTS "${WINDOWS_DIR}/${name}")
    list(APPEND windows "${WINDOWS_DIR}/${name}")
  else()
    list(APPEND windows_missing "${name}")
  endif()
endforeach()
if(windows AND windows_missing)
  message(WARNING "bundling an incomplete set of Windows libraries; missing from "
    "${WINDOWS_DIR}: ${windows_missing}")
endif()

# Up to date when no input is newer and the same files go in.
set(manifest "Implementation-Title: bpnet
Implementation-Version: ${VERSION}
Enable-Native-Access: ALL-UNNAMED
")
set(contents "${natives};${windows};${manifest}")
set(stamp "${STAGE}.contents")
if(EXISTS "${OUT}" AND EXISTS "${stamp}")
  file(READ "${stamp}" previous)
  if(previous STREQUAL contents)
    set(newer FALSE)
    foreach(input IN LISTS CLASSES natives windows ITEMS "${LICENSE_DIR}/META-INF/LICENSE")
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
