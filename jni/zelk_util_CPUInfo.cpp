// Natives of zelk.util.CPUInfo: processor features and vendor for the choice of a bpnet build,
// and the address of a direct buffer for aligning the network's buffers inside it.
// Compiled without -mavx and friends: this code must run on every x86-64 processor.
#include <cpuid.h>

#include <cstdint>
#include <cstdio>

#include "cpuprobe.h"
#include "zelk_util_CPUInfo.h"

namespace {

using cpuprobe::Regs;

// The only places that touch the processor. Nothing is cached: every query asks anew.
Regs cpuid(uint32_t leaf) {
    Regs r;
    // Sub-leaf 0: leaves 0 and 1 have no sub-leaves, leaf 7's features are in sub-leaf 0.
    __cpuid_count(leaf, 0, r.eax, r.ebx, r.ecx, r.edx);
    return r;
}

// XGETBV faults unless OSXSAVE is set, so it is only read behind that bit. The mnemonic
// needs no -mxsave: the assembler accepts it whatever the compiler targets.
uint64_t xcr0(const Regs& leaf1) {
    if ((leaf1.ecx & cpuprobe::kEcxOsxsave) == 0) return 0;
    uint32_t lo, hi;
    __asm__ volatile("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
    return (static_cast<uint64_t>(hi) << 32) | lo;
}

jboolean answer(bool yes) { return yes ? JNI_TRUE : JNI_FALSE; }

}  // namespace

JNIEXPORT jboolean JNICALL Java_zelk_util_CPUInfo__1hasSSE(JNIEnv*, jclass) {
    return answer(cpuprobe::hasSse(cpuid(1)));
}

JNIEXPORT jboolean JNICALL Java_zelk_util_CPUInfo__1hasSSE2(JNIEnv*, jclass) {
    return answer(cpuprobe::hasSse2(cpuid(1)));
}

JNIEXPORT jboolean JNICALL Java_zelk_util_CPUInfo__1hasAVX(JNIEnv*, jclass) {
    const Regs leaf1 = cpuid(1);
    return answer(cpuprobe::hasAvx(leaf1, xcr0(leaf1)));
}

JNIEXPORT jboolean JNICALL Java_zelk_util_CPUInfo__1hasFMA3(JNIEnv*, jclass) {
    const Regs leaf1 = cpuid(1);
    return answer(cpuprobe::hasFma3(leaf1, xcr0(leaf1)));
}

JNIEXPORT jboolean JNICALL Java_zelk_util_CPUInfo__1hasAVX512(JNIEnv*, jclass) {
    const uint32_t highest = cpuid(0).eax;
    const Regs leaf1 = cpuid(1);
    // Leaf 7 is asked only where it exists.
    const Regs leaf7 = highest >= 7 ? cpuid(7) : Regs{0, 0, 0, 0};
    return answer(cpuprobe::hasAvx512f(highest, leaf1, leaf7, xcr0(leaf1)));
}

JNIEXPORT jlong JNICALL Java_zelk_util_CPUInfo_getAddr(JNIEnv* env, jclass, jobject bbuf) {
    // HotSpot dereferences a null buffer inside GetDirectBufferAddress and takes the JVM down.
    if (bbuf == nullptr) {
        jclass npe = env->FindClass("java/lang/NullPointerException");
        if (npe != nullptr) env->ThrowNew(npe, "getAddr: buffer is null");
        return 0;
    }
    // Null for anything that is not a direct buffer, which the caller reads as 0.
    return static_cast<jlong>(reinterpret_cast<intptr_t>(env->GetDirectBufferAddress(bbuf)));
}

JNIEXPORT jint JNICALL Java_zelk_util_CPUInfo__1getVendor(JNIEnv*, jclass) {
    const Regs leaf0 = cpuid(0);
    // Left unflushed: it goes out with the rest of stdout's buffer at the latest at exit.
    std::printf("%s", cpuprobe::vendorLine(leaf0).text);
    return cpuprobe::vendorCode(leaf0);
}
