// A stand-in for a bpnet build that the loader must never use. It says on standard error that it
// was loaded, reports the variant code given in ZELK_TEST_FAKE_CODE (25 without it), and ends the
// process with status 77 if its eval is ever called.
#include <jni.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

__attribute__((constructor)) static void announce() {
    fprintf(stderr, "zelk test library loaded\n");
}

static jint fakeCode() {
    const char* code = getenv("ZELK_TEST_FAKE_CODE");
    return code ? atoi(code) : 25;
}

// The loader's question, and the raw natives' one.
extern "C" JNIEXPORT jint JNICALL Java_zelk_neuralnet_NetworkNatives_variantCode(JNIEnv*, jclass) {
    return fakeCode();
}

extern "C" JNIEXPORT jint JNICALL Java_zelk_neuralnet_PlainBPNSSE_getInfo(JNIEnv*, jclass) {
    return fakeCode();
}

extern "C" JNIEXPORT void JNICALL Java_zelk_neuralnet_PlainBPNSSE_eval(JNIEnv*, jclass, jlong) {
    _exit(77);
}
