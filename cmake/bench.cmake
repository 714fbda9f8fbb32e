# Benchmarks: Google Benchmark over every Linux build, a dense OpenBLAS baseline, and a plain-Java
# harness. Off by default, so that building and testing need neither OpenBLAS nor gnuplot;
# scripts/bench.sh turns them on.
option(BPNET_BENCHMARKS "Build the benchmarks (Google Benchmark, OpenBLAS)" OFF)
if(NOT BPNET_BENCHMARKS)
  return()
endif()
if(WIN32)
  message(FATAL_ERROR "the benchmarks run the Linux builds only")
endif()

find_package(benchmark REQUIRED)
find_package(OpenBLAS CONFIG REQUIRED)


# One source, linked against each build's library. The driver itself is compiled for any x86-64.
foreach(variant IN LISTS BPNET_VARIANTS)
  add_executable(bench_eval_${variant} bench/bench_eval.cpp)
  # The tests' driver constructs networks and loads weights without a JVM.
  target_link_libraries(bench_eval_${variant} PRIVATE bpnet_${variant} fake_jni
    benchmark::benchmark)
  target_include_directories(bench_eval_${variant} PRIVATE bench)
  # The output-sum floors in it say where they fuse; the compiler must not fuse for them.
  target_compile_options(bench_eval_${variant} PRIVATE ${BPNET_WARNINGS} -ffp-contract=off)
  target_compile_definitions(bench_eval_${variant} PRIVATE
    BPNET_VARIANT_CODE=$<TARGET_PROPERTY:bpnet_${variant},BPNET_CODE>)
endforeach()

# Only the baseline links OpenBLAS; it borrows the SSE build's sigmoid table, which runs anywhere.
add_executable(bench_dense bench/bench_dense.cpp)
target_include_directories(bench_dense PRIVATE ${OpenBLAS_INCLUDE_DIRS} bench)
target_link_libraries(bench_dense PRIVATE bpnet_sse bpnet_jni bpnet_engine_headers ${OpenBLAS_LIBRARIES}
  benchmark::benchmark)
target_compile_options(bench_dense PRIVATE ${BPNET_WARNINGS})

# The Java harness's native caller loop; it finds eval in whichever build the JVM loaded.
add_library(bpnet_benchloop SHARED bench/native_loop.cpp)
target_link_libraries(bpnet_benchloop PRIVATE bpnet_jni ${CMAKE_DL_LIBS})
target_compile_options(bpnet_benchloop PRIVATE ${BPNET_WARNINGS})

# The Java harness and the report, on the library's jar.
add_jar(bpnet_bench
  SOURCES
    bench/java/zelk/bench/ChangesNetwork.java
    bench/java/zelk/bench/EvalBench.java
    bench/java/zelk/bench/IncrementalNetwork.java
    bench/java/zelk/bench/InputSequence.java
    bench/java/zelk/bench/JavaDense.java
    bench/java/zelk/bench/JavaIncremental.java
    bench/java/zelk/bench/JavaNetwork.java
    bench/java/zelk/bench/NamedNetwork.java
    bench/java/zelk/bench/NativeLoop.java
    bench/java/zelk/bench/Report.java
    bench/java/zelk/bench/WholeNetwork.java
    bench/java/zelk/bench/Workload.java
  INCLUDE_JARS bpnet_java
  OUTPUT_NAME bpnet-bench)

if(BUILD_TESTING)
  # Each benchmark binary checks its outputs against a reference pass before it times anything;
  # a short run proves that every driver still feeds its build correctly.
  foreach(variant IN LISTS BPNET_VARIANTS)
    bpnet_cpu_guard(${variant} guard)
    add_test(NAME bench_eval_${variant}_runs COMMAND ${guard} $<TARGET_FILE:bench_eval_${variant}>
      --benchmark_filter=^eval/.*/k4$ --benchmark_min_time=0.001)
    set_tests_properties(bench_eval_${variant}_runs PROPERTIES SKIP_RETURN_CODE 77)
  endforeach()
  add_test(NAME bench_dense_runs COMMAND bench_dense --benchmark_min_time=0.001)
  # The Java harness checks its implementations against each other before timing them.
  add_test(NAME bench_java_runs COMMAND ${Java_JAVA_EXECUTABLE}
    -cp ${CMAKE_BINARY_DIR}/bpnet.jar:${CMAKE_BINARY_DIR}/bpnet-bench.jar
    -Dzelk.bpnet.library=$<TARGET_FILE:bpnet_sse>
    -Dzelk.bench.loop.library=$<TARGET_FILE:bpnet_benchloop>
    zelk.bench.EvalBench ${CMAKE_BINARY_DIR}/bench-java-quick.csv --quick)
endif()
