# The Java side: bpnet-all.jar, the jar users take (classes, demo as main class, and the native
# libraries of both systems and both processors under zelk/natives/<system>-<arch>/), and its
# JUnit tests, which run through that jar alone.
if(BPNET_AARCH64)
  # The cross build makes the AArch64 libraries; the x86-64 Linux build bundles them and runs
  # the Java suite on an arm64 JVM.
  return()
endif()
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
set(BPNET_AARCH64_LIBS "${CMAKE_SOURCE_DIR}/build-arm64/lib" CACHE PATH
  "Folder of the AArch64 Linux builds (libbpnet_<variant>.so) to bundle into the jar when present")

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
set(bpnet_aarch64_natives ${BPNET_AARCH64_VARIANTS})
list(TRANSFORM bpnet_aarch64_natives REPLACE "(.+)" "libbpnet_\\1.so")
# '|' separated: a ';' list would be split into separate arguments.
list(JOIN bpnet_natives "|" bpnet_natives)
list(JOIN bpnet_windows_natives "|" bpnet_windows_natives)
list(JOIN bpnet_aarch64_natives "|" bpnet_aarch64_natives)

# The licence goes into every jar as META-INF/LICENSE.
set(bpnet_license_dir ${CMAKE_CURRENT_BINARY_DIR}/license)
configure_file(${CMAKE_SOURCE_DIR}/LICENSE ${bpnet_license_dir}/META-INF/LICENSE COPYONLY)

# Runs on every build, since whether the Windows libraries exist is known only then; the script
# rewrites the jar only when an input changed.
add_custom_target(bpnet_jar ALL
  COMMAND ${CMAKE_COMMAND}
    "-DJAR_TOOL=${Java_JAR_EXECUTABLE}" "-DCLASSES=${bpnet_classes_jar}" "-DOUT=${BPNET_JAR}"
    "-DMAIN_CLASS=zelk.neuralnet.Demo" "-DVERSION=${PROJECT_VERSION}" "-DSTAGE=${CMAKE_CURRENT_BINARY_DIR}/bpnet_natives"
    "-DNATIVES=${bpnet_natives}" "-DPLATFORM=${bpnet_platform}"
    "-DWINDOWS_DIR=${BPNET_WINDOWS_LIBS}" "-DWINDOWS_NATIVES=${bpnet_windows_natives}"
    "-DLICENSE_DIR=${bpnet_license_dir}"
    "-DAARCH64_DIR=${BPNET_AARCH64_LIBS}" "-DAARCH64_NATIVES=${bpnet_aarch64_natives}"
    -P ${CMAKE_SOURCE_DIR}/cmake/bundle_natives.cmake
  BYPRODUCTS ${BPNET_JAR}
  COMMENT "Bundling the native libraries into bpnet-all.jar"
  VERBATIM)
add_dependencies(bpnet_jar bpnet_java cpuprobe)
foreach(v IN LISTS BPNET_VARIANTS)
  add_dependencies(bpnet_jar bpnet_${v})
endforeach()

# The Maven artifacts, as a local repository that Maven or Gradle can use or that can be deployed
# elsewhere: build/maven-repo/zelk/bpnet/<version>/. The main jar is bpnet-all.jar.
set(BPNET_MAVEN_REPO ${CMAKE_BINARY_DIR}/maven-repo)
set(maven_stage ${CMAKE_CURRENT_BINARY_DIR}/maven)
configure_file(${CMAKE_SOURCE_DIR}/cmake/bpnet.pom.in ${maven_stage}/bpnet.pom @ONLY)

# javadoc from the JDK whose javac compiles (the one on the PATH may be another).
file(REAL_PATH "${Java_JAVAC_EXECUTABLE}" javac_real)
cmake_path(GET javac_real PARENT_PATH jdk_bin)
find_program(BPNET_JAVADOC javadoc PATHS ${jdk_bin} NO_DEFAULT_PATH REQUIRED)
set(bpnet_java_files ${BPNET_JAVA_SOURCES})
list(TRANSFORM bpnet_java_files PREPEND ${CMAKE_SOURCE_DIR}/)
list(APPEND bpnet_java_files ${BPNET_CONSTANTS_JAVA})
# The javadoc shows the exported packages; the loader's package is only compiled for it.
set(bpnet_api_files ${bpnet_java_files})
list(FILTER bpnet_api_files EXCLUDE REGEX "/zelk/loader/")
# Shared with the test that fails on any javadoc warning.
set(BPNET_JAVADOC_OPTIONS -quiet --release 11 -notimestamp -encoding UTF-8
  -windowtitle "bpnet ${PROJECT_VERSION}" -doctitle "bpnet ${PROJECT_VERSION}"
  -overview ${CMAKE_SOURCE_DIR}/java/overview.html
  --source-path ${CMAKE_SOURCE_DIR}/java:${BPNET_CONSTANTS_JAVA_DIR} ${bpnet_api_files})

set(bpnet_source_entries)
foreach(source IN LISTS BPNET_JAVA_SOURCES)
  string(REGEX REPLACE "^java/" "" entry "${source}")
  list(APPEND bpnet_source_entries -C ${CMAKE_SOURCE_DIR}/java ${entry})
endforeach()
list(APPEND bpnet_source_entries -C ${BPNET_CONSTANTS_JAVA_DIR} zelk/neuralnet/EngineConstants.java)
add_custom_command(OUTPUT ${maven_stage}/bpnet-sources.jar
  COMMAND ${Java_JAR_EXECUTABLE} --create --file ${maven_stage}/bpnet-sources.jar
    ${bpnet_source_entries} -C ${bpnet_license_dir} META-INF/LICENSE
  DEPENDS ${bpnet_java_files} ${CMAKE_SOURCE_DIR}/LICENSE
  COMMENT "Packing the Java sources"
  VERBATIM)
add_custom_command(OUTPUT ${maven_stage}/bpnet-javadoc.jar
  COMMAND ${CMAKE_COMMAND} -E rm -rf ${maven_stage}/javadoc
  COMMAND ${BPNET_JAVADOC} -d ${maven_stage}/javadoc ${BPNET_JAVADOC_OPTIONS}
  COMMAND ${Java_JAR_EXECUTABLE} --create --file ${maven_stage}/bpnet-javadoc.jar
    -C ${maven_stage}/javadoc . -C ${bpnet_license_dir} META-INF/LICENSE
  DEPENDS ${bpnet_java_files} ${CMAKE_SOURCE_DIR}/java/overview.html ${CMAKE_SOURCE_DIR}/LICENSE
  COMMENT "Writing the javadoc"
  VERBATIM)
add_custom_target(bpnet_maven ALL
  COMMAND ${CMAKE_COMMAND} -DREPO=${BPNET_MAVEN_REPO} -DVERSION=${PROJECT_VERSION}
    -DPOM=${maven_stage}/bpnet.pom -DJAR=${BPNET_JAR} -DSOURCES=${maven_stage}/bpnet-sources.jar
    -DJAVADOC=${maven_stage}/bpnet-javadoc.jar -P ${CMAKE_SOURCE_DIR}/cmake/maven_repo.cmake
  DEPENDS ${maven_stage}/bpnet-sources.jar ${maven_stage}/bpnet-javadoc.jar
  COMMENT "Writing the Maven repository ${BPNET_MAVEN_REPO}"
  VERBATIM)
add_dependencies(bpnet_maven bpnet_jar)

if(NOT BUILD_TESTING)
  return()
endif()

# What the JUnit tests compile against.
set(BPNET_JUNIT_JARS
  /usr/share/java/junit-jupiter-api.jar
  /usr/share/java/junit-jupiter-params.jar
  /usr/share/java/apiguardian-api.jar
  /usr/share/java/opentest4j.jar)
# Every Java source under tests/java, in one jar: a new test class needs no list. The glob is
# checked again at every build, so that a class added later is compiled too.
file(GLOB_RECURSE bpnet_test_sources CONFIGURE_DEPENDS
  LIST_DIRECTORIES false RELATIVE ${CMAKE_SOURCE_DIR} ${CMAKE_SOURCE_DIR}/tests/java/*.java)
# The weights files that NumPy wrote (tests/weights/numpy_fixtures.py), for WeightsFileTest.
file(GLOB bpnet_test_fixtures CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/weights/*.npz)
add_jar(bpnet_java_tests
  SOURCES ${bpnet_test_sources}
  RESOURCES NAMESPACE zelk/neuralnet/weights ${bpnet_test_fixtures}
  INCLUDE_JARS bpnet_java ${BPNET_JUNIT_JARS}
  OUTPUT_NAME bpnet-tests)
add_dependencies(bpnet_java_tests bpnet_jar)
get_target_property(bpnet_tests_jar bpnet_java_tests JAR_FILE)

# The loader tests plant this library where the loader must not take it from.
add_library(fake_bpnet SHARED tests/java/fake_bpnet.cpp)
target_compile_options(fake_bpnet PRIVATE ${BPNET_WARNINGS})
target_link_libraries(fake_bpnet PRIVATE bpnet_jni)
add_dependencies(bpnet_java_tests fake_bpnet)

# A JUnit run: the test classes of the test jar that carry the JUnit tag <tag> (@Tag), whatever
# their names, in a JVM under -Xcheck:jni (whose warnings fail the test; it only warns, with exit
# status 0); the JVM is the one that builds unless JAVA gives the command that starts another.
# Each tag names one JVM configuration; java_tests_all_run fails on a test that no run's tag
# selects.
#   bpnet_junit(<name> <tag> CLASSPATH <jars...> [JVM_ARGS <args...>] [JAVA <command...>])
function(bpnet_junit name tag)
  cmake_parse_arguments(PARSE_ARGV 2 arg "" "" "CLASSPATH;JVM_ARGS;JAVA")
  list(JOIN arg_CLASSPATH ":" classpath)
  if(NOT arg_JAVA)
    set(arg_JAVA ${Java_JAVA_EXECUTABLE})
  endif()
  add_test(NAME ${name}
    COMMAND ${arg_JAVA} -Xcheck:jni ${arg_JVM_ARGS}
      -jar /usr/share/java/junit-platform-console-standalone.jar
      --class-path ${classpath} --scan-class-path ${bpnet_tests_jar} --include-classname ".*"
      --include-tag ${tag} --fail-if-no-tests --disable-banner --disable-ansi-colors
      --details=tree)
  set_tests_properties(${name} PROPERTIES FAIL_REGULAR_EXPRESSION "WARNING in native method")
  bpnet_junit_tag(${tag})
endfunction()

# Records <tag> as selected by a run (also by one that is skipped on this machine).
function(bpnet_junit_tag tag)
  set_property(GLOBAL APPEND PROPERTY BPNET_JUNIT_TAGS ${tag})
endfunction()

# Once every run is registered (the runs of tests/ and tests/cpuprobe/ among them): the test jar
# scanned whole without the tags of the runs finds no test, or a test class would never run.
function(bpnet_junit_all_run)
  get_property(tags GLOBAL PROPERTY BPNET_JUNIT_TAGS)
  list(REMOVE_DUPLICATES tags)
  list(TRANSFORM tags PREPEND "--exclude-tag=")
  add_test(NAME java_tests_all_run
    COMMAND ${Java_JAVA_EXECUTABLE} -jar /usr/share/java/junit-platform-console-standalone.jar
      --class-path ${BPNET_JAR}:${bpnet_tests_jar} --scan-class-path ${bpnet_tests_jar}
      --include-classname ".*" ${tags} --disable-banner --disable-ansi-colors --details=tree)
  # A test found here has no run: say which it is, whatever happened to it.
  set_tests_properties(java_tests_all_run PROPERTIES
    PASS_REGULAR_EXPRESSION "\\[ +0 tests found +\\]")
endfunction()
cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL bpnet_junit_all_run)

# No java.library.path and no library property: what loads is what the jar bundles.
set(jar_run CLASSPATH ${BPNET_JAR} ${bpnet_tests_jar}
  JVM_ARGS -Dzelk.test.jar=${BPNET_JAR} -Dzelk.test.libdir=${CMAKE_LIBRARY_OUTPUT_DIRECTORY}
    -Dzelk.test.fakeLibrary=$<TARGET_FILE:fake_bpnet>)
bpnet_junit(java_network network ${jar_run})
# The same suite on the Java engine; the raw natives it compares with are the sse build, whose
# bits the Java engine gives.
bpnet_junit(java_network_java_engine network ${jar_run}
  -Dzelk.bpnet.variant=java -Dzelk.bpnet.library=$<TARGET_FILE:bpnet_sse>
  -Dzelk.test.engine=java)
# And on Java 25 with native access enabled, where Network's named evaluations cross by a
# foreign-function downcall (skipped, saying so, where that JDK is not installed).
set(jdk25_java /usr/lib/jvm/temurin-25-jdk-amd64/bin/java)
if(EXISTS ${jdk25_java})
  bpnet_junit(java_network_java25 java25 JAVA ${jdk25_java}
    ${jar_run} --enable-native-access=ALL-UNNAMED)
else()
  add_test(NAME java_network_java25
    COMMAND ${CMAKE_COMMAND} -E echo "SKIPPED: ${jdk25_java} is not installed")
  set_tests_properties(java_network_java25 PROPERTIES SKIP_REGULAR_EXPRESSION "SKIPPED: ")
  bpnet_junit_tag(java25)
endif()
bpnet_junit(java_loader loader ${jar_run})
# The AArch64 builds in the jar, on Debian's arm64 JVM under qemu-aarch64-static (named: binfmt
# is not available in containers): the automatic choice and both builds by name, each giving the
# bits that the x86-64 build of its form gives here on a fixed workload. Skipped when the jar
# carries no AArch64 libraries (scripts/test.sh cross-builds them first).
find_program(QEMU_AARCH64 qemu-aarch64-static)
set(BPNET_ARM64_JAVA /usr/lib/jvm/java-17-openjdk-arm64/bin/java CACHE FILEPATH
  "The arm64 JVM that runs the AArch64 builds' Java suite under qemu-aarch64-static")
set(arm64_dir ${CMAKE_CURRENT_BINARY_DIR}/aarch64)
foreach(form sse ssefma)
  add_test(NAME aarch64_reference_${form}
    COMMAND ${Java_JAVA_EXECUTABLE} -Dzelk.bpnet.variant=${form}
      -cp ${BPNET_JAR}:${bpnet_tests_jar} zelk.neuralnet.FixedWorkload ${arm64_dir}/${form}.txt)
  set_tests_properties(aarch64_reference_${form} PROPERTIES FIXTURES_SETUP aarch64_reference)
endforeach()
file(MAKE_DIRECTORY ${arm64_dir})
foreach(run "automatic|neon|sse" "named|neon|sse" "named|neonfma|ssefma")
  string(REPLACE "|" ";" run "${run}")
  list(GET run 0 how)
  list(GET run 1 build)
  list(GET run 2 form)
  set(name java_aarch64_${how}_${build})
  set(named)
  if(how STREQUAL "named")
    set(named -Dzelk.bpnet.variant=${build})
  endif()
  bpnet_junit(${name} aarch64
    CLASSPATH ${BPNET_JAR} ${bpnet_tests_jar}
    JVM_ARGS ${named} -Dzelk.test.expected=${build} -Dzelk.test.reference=${arm64_dir}/${form}.txt
      -Djava.io.tmpdir=${arm64_dir}
    JAVA ${CMAKE_SOURCE_DIR}/tests/aarch64/arm64_java.sh ${Java_JAR_EXECUTABLE} ${BPNET_JAR}
      ${QEMU_AARCH64} ${BPNET_ARM64_JAVA})
  set_tests_properties(${name} PROPERTIES FIXTURES_REQUIRED aarch64_reference
    SKIP_RETURN_CODE 77)
endforeach()

add_test(NAME java_demo COMMAND ${Java_JAVA_EXECUTABLE} -jar ${BPNET_JAR} --seconds 0.5)
set_tests_properties(java_demo PROPERTIES
  PASS_REGULAR_EXPRESSION "Check against a plain Java dense evaluation[^\n]*: OK")

# The jar and the Maven artifacts as users meet them.
set(packaging ${CMAKE_SOURCE_DIR}/tests/packaging)
add_test(NAME demo_cli COMMAND ${packaging}/demo_cli.sh ${Java_JAVA_EXECUTABLE} ${BPNET_JAR}
  ${PROJECT_VERSION} ${CMAKE_CURRENT_BINARY_DIR}/demo_cli)
# On the JDK that builds, and on JDK 25 where it is installed (skipped where not).
cmake_path(GET jdk_bin PARENT_PATH jdk_home)
foreach(entry "${Java_VERSION_MAJOR}|${jdk_home}" "25|/usr/lib/jvm/temurin-25-jdk-amd64")
  string(REPLACE "|" ";" entry "${entry}")
  list(GET entry 0 release)
  list(GET entry 1 home)
  add_test(NAME jar_java${release} COMMAND ${packaging}/check_jar.sh ${home} ${BPNET_JAR}
    ${PROJECT_VERSION} ${CMAKE_CURRENT_BINARY_DIR}/jar_java${release})
  set_tests_properties(jar_java${release} PROPERTIES SKIP_RETURN_CODE 77)
  add_test(NAME readme_example_java${release} COMMAND ${packaging}/readme_example.sh ${home}
    ${CMAKE_SOURCE_DIR}/README.md ${BPNET_JAR} ${CMAKE_CURRENT_BINARY_DIR}/readme_java${release})
  set_tests_properties(readme_example_java${release} PROPERTIES SKIP_RETURN_CODE 77)
endforeach()
add_test(NAME maven_consumer COMMAND ${packaging}/maven_consumer.sh ${BPNET_MAVEN_REPO}
  ${PROJECT_VERSION} ${CMAKE_SOURCE_DIR}/README.md ${CMAKE_CURRENT_BINARY_DIR}/maven_consumer)
# A model trained in PyTorch, loaded from Java (skipped where /usr/bin/python3 lacks torch).
add_test(NAME torch_weights COMMAND ${packaging}/torch_weights.sh ${Java_JAVAC_EXECUTABLE}
  ${Java_JAVA_EXECUTABLE} ${BPNET_JAR} ${CMAKE_CURRENT_BINARY_DIR}/torch_weights)
set_tests_properties(torch_weights PROPERTIES SKIP_RETURN_CODE 77)
# The javadoc of the jar's classes, warning-free.
add_test(NAME javadoc_clean COMMAND ${BPNET_JAVADOC} -Werror
  -d ${CMAKE_CURRENT_BINARY_DIR}/javadoc_clean ${BPNET_JAVADOC_OPTIONS})
