# The Java side: bpnet-all.jar, the jar users take (classes, demo as main class, and the native
# libraries of both systems under zelk/natives/<system>-<arch>/), and its JUnit tests, which run
# through that jar alone.
if(WIN32)
  # The cross build makes the Windows libraries; the Linux build bundles them. Here: check that
  # the jar's Windows libraries load from the jar's layout, under wine.
  if(BUILD_TESTING)
    set(BPNET_LINUX_JAR "${CMAKE_SOURCE_DIR}/build/bpnet-all.jar" CACHE FILEPATH
      "bpnet-all.jar of the Linux build, whose Windows libraries are checked under wine")
    add_executable(windows_natives_check tests/java/windows_natives_check.cpp)
    target_compile_options(windows_natives_check PRIVATE ${BPNET_WARNINGS})
    target_link_libraries(windows_natives_check PRIVATE bpnet_jni bpnet_build_table)
    target_link_options(windows_natives_check PRIVATE -static)
    add_test(NAME jar_windows_natives
      COMMAND ${BPNET_WINE_RUN} -DJAR=${BPNET_LINUX_JAR}
        -DWORK=${CMAKE_CURRENT_BINARY_DIR}/jar_windows_natives
        -DHARNESS=$<TARGET_FILE:windows_natives_check>
        -P ${CMAKE_SOURCE_DIR}/cmake/check_jar_natives.cmake)
    set_tests_properties(jar_windows_natives PROPERTIES
      SKIP_REGULAR_EXPRESSION "SKIPPED: [^\n]* carries no Windows libraries")
  endif()
  return()
endif()

set(BPNET_WINDOWS_LIBS "${CMAKE_SOURCE_DIR}/build-win/bin" CACHE PATH
  "Folder of the Windows builds (bpnet_<variant>.dll, cpuprobe.dll) to bundle into the jar when present")

get_target_property(bpnet_classes_jar bpnet_java JAR_FILE)
set(BPNET_JAR ${CMAKE_BINARY_DIR}/bpnet-all.jar)

string(TOLOWER "${CMAKE_SYSTEM_NAME}-${CMAKE_SYSTEM_PROCESSOR}" bpnet_platform)
string(REPLACE "amd64" "x86_64" bpnet_platform "${bpnet_platform}")
set(bpnet_natives)
set(bpnet_windows_natives)
foreach(v IN LISTS BPNET_VARIANTS)
  list(APPEND bpnet_natives "$<TARGET_FILE:bpnet_${v}>")
  list(APPEND bpnet_windows_natives "bpnet_${v}.dll")
endforeach()
list(APPEND bpnet_natives "$<TARGET_FILE:cpuprobe>")
list(APPEND bpnet_windows_natives cpuprobe.dll)
# '|' separated: a ';' list would be split into separate arguments.
list(JOIN bpnet_natives "|" bpnet_natives)
list(JOIN bpnet_windows_natives "|" bpnet_windows_natives)

# Runs on every build, since whether the Windows libraries exist is known only then; the script
# rewrites the jar only when an input changed.
add_custom_target(bpnet_jar ALL
  COMMAND ${CMAKE_COMMAND}
    "-DJAR_TOOL=${Java_JAR_EXECUTABLE}" "-DCLASSES=${bpnet_classes_jar}" "-DOUT=${BPNET_JAR}"
    "-DMAIN_CLASS=zelk.neuralnet.Demo" "-DSTAGE=${CMAKE_CURRENT_BINARY_DIR}/bpnet_natives"
    "-DNATIVES=${bpnet_natives}" "-DPLATFORM=${bpnet_platform}"
    "-DWINDOWS_DIR=${BPNET_WINDOWS_LIBS}" "-DWINDOWS_NATIVES=${bpnet_windows_natives}"
    -P ${CMAKE_SOURCE_DIR}/cmake/bundle_natives.cmake
  BYPRODUCTS ${BPNET_JAR}
  COMMENT "Bundling the native libraries into bpnet-all.jar"
  VERBATIM)
add_dependencies(bpnet_jar bpnet_java cpuprobe)
foreach(v IN LISTS BPNET_VARIANTS)
  add_dependencies(bpnet_jar bpnet_${v})
endforeach()

if(NOT BUILD_TESTING)
  return()
endif()

# What the JUnit tests compile against.
set(BPNET_JUNIT_JARS
  /usr/share/java/junit-jupiter-api.jar
  /usr/share/java/junit-jupiter-params.jar
  /usr/share/java/apiguardian-api.jar
  /usr/share/java/opentest4j.jar)
add_jar(bpnet_java_tests
  SOURCES
    tests/java/zelk/util/NativeLoaderTest.java
    tests/java/zelk/neuralnet/NativeLibraryTest.java
    tests/java/zelk/neuralnet/NetworkTest.java
    tests/java/zelk/neuralnet/SharedWeightsTest.java
  INCLUDE_JARS bpnet_java ${BPNET_JUNIT_JARS}
  OUTPUT_NAME bpnet-tests)
add_dependencies(bpnet_java_tests bpnet_jar)
get_target_property(bpnet_tests_jar bpnet_java_tests JAR_FILE)

# A JUnit run: the test classes of <scan jar> whose names match <classes>, in a JVM under
# -Xcheck:jni (whose warnings fail the test; it only warns, with exit status 0).
#   bpnet_junit(<name> <scan jar> <classes regex> CLASSPATH <jars...> [JVM_ARGS <args...>])
function(bpnet_junit name scan classes)
  cmake_parse_arguments(PARSE_ARGV 3 arg "" "" "CLASSPATH;JVM_ARGS")
  list(JOIN arg_CLASSPATH ":" classpath)
  add_test(NAME ${name}
    COMMAND ${Java_JAVA_EXECUTABLE} -Xcheck:jni ${arg_JVM_ARGS}
      -jar /usr/share/java/junit-platform-console-standalone.jar
      --class-path ${classpath} --scan-class-path ${scan} --include-classname "${classes}"
      --fail-if-no-tests --disable-banner --disable-ansi-colors --details=tree)
  set_tests_properties(${name} PROPERTIES FAIL_REGULAR_EXPRESSION "WARNING in native method")
endfunction()

# No java.library.path and no library property: what loads is what the jar bundles.
set(jar_run CLASSPATH ${BPNET_JAR} ${bpnet_tests_jar}
  JVM_ARGS -Dzelk.test.jar=${BPNET_JAR} -Dzelk.test.libdir=${CMAKE_LIBRARY_OUTPUT_DIRECTORY})
bpnet_junit(java_network ${bpnet_tests_jar} "zelk\\.neuralnet\\.(Network|SharedWeights)Test"
  ${jar_run})
bpnet_junit(java_loader ${bpnet_tests_jar} "zelk\\.(neuralnet\\.NativeLibrary|util\\.NativeLoader)Test"
  ${jar_run})
add_test(NAME java_demo COMMAND ${Java_JAVA_EXECUTABLE} -jar ${BPNET_JAR} --seconds 0.5)
set_tests_properties(java_demo PROPERTIES
  PASS_REGULAR_EXPRESSION "Check against a plain Java dense evaluation[^\n]*: OK")
