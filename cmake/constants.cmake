# The facts that the native engine and the Java side (the Java engine, Network, the reference
# models of the tests) must agree on, the only place each is written:
#   bpnet_constant(<NAME> <int|float> <value> <meaning>)
# They become bpnet_constants.h (NN_<NAME>, for the engine and the C++ tests; target
# bpnet_constants) and the package-private class zelk.neuralnet.EngineConstants (<NAME>),
# written at configure time; BPNET_CONSTANTS_JAVA names the Java source for the jar, which lies in
# the source tree BPNET_CONSTANTS_JAVA_DIR.
set(bpnet_constant_cpp)
set(bpnet_constant_java)
function(bpnet_constant name type value meaning)
  if(type STREQUAL "float")
    set(literal "${value}f")
  elseif(type STREQUAL "int")
    set(literal "${value}")
  else()
    message(FATAL_ERROR "bpnet_constant(${name}): type ${type} is neither int nor float")
  endif()
  set(bpnet_constant_cpp "${bpnet_constant_cpp}// ${meaning}\nconstexpr ${type} NN_${name} = ${literal};\n"
    PARENT_SCOPE)
  set(bpnet_constant_java "${bpnet_constant_java}    /** ${meaning} */\n    static final ${type} ${name} = ${literal};\n"
    PARENT_SCOPE)
endfunction()

bpnet_constant(RESET_PERIOD int 502
  "The hidden sums are rebuilt from nothing on every 502nd evaluation, which discards the rounding that the updates piled up.")
bpnet_constant(MOST_NAMED int 16
  "Named inputs past this many are not sorted: the whole vector is scanned instead, which then costs about as much.")
bpnet_constant(TABLE_POINTS int 1501
  "Points of the sigmoid table, TABLE_POINTS - 1 segments over [-TABLE_HALF_RANGE, TABLE_HALF_RANGE].")
bpnet_constant(TABLE_HALF_RANGE float 15.0
  "The table spans [-15, 15]: below it the sigmoid is 0, from its top on 1.")
bpnet_constant(TABLE_SCALE float 50.0
  "Segments per unit of input, (TABLE_POINTS - 1) / (2 * TABLE_HALF_RANGE): a sum s lies in segment (s + 15) * 50.")

set(bpnet_constants_dir ${CMAKE_BINARY_DIR}/generated)
file(CONFIGURE OUTPUT ${bpnet_constants_dir}/bpnet_constants.h CONTENT [[
// The facts the engine shares with the Java side, written by CMake from cmake/constants.cmake.
#pragma once

@bpnet_constant_cpp@]] @ONLY)
set(BPNET_CONSTANTS_JAVA_DIR ${bpnet_constants_dir}/java)
set(BPNET_CONSTANTS_JAVA ${BPNET_CONSTANTS_JAVA_DIR}/zelk/neuralnet/EngineConstants.java)
file(CONFIGURE OUTPUT ${BPNET_CONSTANTS_JAVA} CONTENT [[
package zelk.neuralnet;

/** The facts the Java side shares with the native engine, written by CMake from cmake/constants.cmake. */
final class EngineConstants {
@bpnet_constant_java@
    private EngineConstants() {
    }
}
]] @ONLY)
add_library(bpnet_constants INTERFACE)
target_include_directories(bpnet_constants INTERFACE ${bpnet_constants_dir})
