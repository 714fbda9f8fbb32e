# cmake -P script: lays out the Maven artifacts of one version as a local repository,
#   REPO/zelk/bpnet/VERSION/bpnet-VERSION{.pom,.jar,-sources.jar,-javadoc.jar}
#   REPO/zelk/bpnet/maven-metadata.xml (every version in REPO)
# each with its .sha1 and .md5, which Maven checks on download. Files are rewritten only when
# their content changes.
#   -DREPO=<folder> -DVERSION=<x.y.z> -DPOM=<pom> -DJAR=<main jar> -DSOURCES=<jar> -DJAVADOC=<jar>
foreach(var REPO VERSION POM JAR SOURCES JAVADOC)
  if(NOT ${var})
    message(FATAL_ERROR "${var} not given")
  endif()
endforeach()

# Writes file.sha1 and file.md5: the hexadecimal digest alone, as Maven writes them.
function(write_checksums file)
  foreach(algorithm SHA1 MD5)
    file(${algorithm} "${file}" digest)
    string(TOLOWER "${algorithm}" suffix)
    file(CONFIGURE OUTPUT "${file}.${suffix}" CONTENT "${digest}")
  endforeach()
endfunction()

set(base "${REPO}/zelk/bpnet")
set(dir "${base}/${VERSION}")
file(MAKE_DIRECTORY "${dir}")
set(changed FALSE)
foreach(entry "${POM}|.pom" "${JAR}|.jar" "${SOURCES}|-sources.jar" "${JAVADOC}|-javadoc.jar")
  string(REPLACE "|" ";" entry "${entry}")
  list(GET entry 0 source)
  list(GET entry 1 suffix)
  set(target "${dir}/bpnet-${VERSION}${suffix}")
  if(NOT EXISTS "${target}" OR "${source}" IS_NEWER_THAN "${target}")
    execute_process(COMMAND "${CMAKE_COMMAND}" -E compare_files "${source}" "${target}"
      RESULT_VARIABLE different OUTPUT_QUIET ERROR_QUIET)
    if(different)
      file(COPY_FILE "${source}" "${target}")
      write_checksums("${target}")
      set(changed TRUE)
    endif()
  endif()
endforeach()

if(changed OR NOT EXISTS "${base}/maven-metadata.xml")
  file(GLOB versions LIST_DIRECTORIES true RELATIVE "${base}" "${base}/*")
  list(FILTER versions INCLUDE REGEX "^[0-9]")
  list(SORT versions COMPARE NATURAL)
  list(GET versions -1 latest)
  set(listed "")
  foreach(v IN LISTS versions)
    string(APPEND listed "      <version>${v}</version>\n")
  endforeach()
  string(TIMESTAMP now "%Y%m%d%H%M%S" UTC)
  file(WRITE "${base}/maven-metadata.xml" "<?xml version=\"1.0\" encoding=\"UTF-8\"?>
<metadata>
  <groupId>zelk</groupId>
  <artifactId>bpnet</artifactId>
  <versioning>
    <latest>${latest}</latest>
    <release>${latest}</release>
    <versions>
${listed}    </versions>
    <lastUpdated>${now}</lastUpdated>
  </versioning>
</metadata>
")
  write_checksums("${base}/maven-metadata.xml")
endif()
