// Loads cpuprobe.dll the way a JVM would and calls its natives through a hand-made JNIEnv.
// Usage: dll_harness <dll> <sse> <sse2> <avx> <fma3> <vendor code>, the expected answers as
// 0/1 and 0/1/2. Reports on stderr; stdout carries only the DLL's own vendor line.
#include <windows.h>
#include <xmmintrin.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

#include <jni.h>

namespace {

int failures = 0;

void check(bool ok, const char* what) {
    if (!ok) {
        std::fprintf(stderr, "FAIL: %s\n", what);
        ++failures;
    }
}

// Every slot of the function table aborts with its index, so any JNI call the probe is not
// expected to make stops the run loudly.
template <size_t Slot>
void unexpectedCall() {
    std::fprintf(stderr, "FAIL: unexpected JNI call, function table slot %u\n",
                 static_cast<unsigned>(Slot));
    std::fflush(stderr);
    std::abort();
}

template <size_t... Slot>
void fillWithTraps(JNINativeInterface_& table, std::index_sequence<Slot...>) {
    void* slots[] = {reinterpret_cast<void*>(&unexpectedCall<Slot>)...};
    static_assert(sizeof slots == sizeof table, "table is not an array of pointers");
    std::memcpy(&table, slots, sizeof table);
}

// Stand-ins for Java objects: only their identity matters.
char directTag, heapTag, npeTag;
const jobject kDirect = reinterpret_cast<jobject>(&directTag);
const jobject kHeap = reinterpret_cast<jobject>(&heapTag);
const jclass kNpeClass = reinterpret_cast<jclass>(&npeTag);
alignas(32) char directMemory[64];

int thrown = 0;

void* JNICALL getDirectBufferAddress(JNIEnv*, jobject buf) {
    return buf == kDirect ? directMemory : nullptr;
}

jclass JNICALL findClass(JNIEnv*, const char* name) {
    return std::strcmp(name, "java/lang/NullPointerException") == 0 ? kNpeClass : nullptr;
}

jint JNICALL throwNew(JNIEnv*, jclass cls, const char*) {
    check(cls == kNpeClass, "ThrowNew with NullPointerException");
    ++thrown;
    return 0;
}

template <typename F>
F native(HMODULE dll, const char* name) {
    FARPROC p = GetProcAddress(dll, name);
    if (p == nullptr) {
        std::fprintf(stderr, "FAIL: %s is not exported\n", name);
        std::exit(1);
    }
    return reinterpret_cast<F>(reinterpret_cast<void*>(p));
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 8) {
        std::fprintf(stderr, "usage: %s <dll> <sse> <sse2> <avx> <fma3> <avx512f> <vendor>\n",
                     argv[0]);
        return 2;
    }
    // The bpnet DLLs change the loading thread's MXCSR; this one must leave it alone.
    const unsigned mxcsr = _mm_getcsr();
    HMODULE dll = LoadLibraryA(argv[1]);
    if (dll == nullptr) {
        std::fprintf(stderr, "FAIL: LoadLibrary(%s): error %lu\n", argv[1], GetLastError());
        return 1;
    }
    check(_mm_getcsr() == mxcsr, "MXCSR unchanged by loading");

    JNINativeInterface_ table;
    fillWithTraps(table, std::make_index_sequence<sizeof table / sizeof(void*)>());
    table.GetDirectBufferAddress = getDirectBufferAddress;
    table.FindClass = findClass;
    table.ThrowNew = throwNew;
    JNIEnv env{&table};
    const jclass clazz = nullptr;  // the natives ignore their class

    using Feature = jboolean(JNICALL*)(JNIEnv*, jclass);
    const struct {
        const char* symbol;
        const char* expected;
    } features[] = {
        {"Java_zelk_util_CPUInfo__1hasSSE", argv[2]},
        {"Java_zelk_util_CPUInfo__1hasSSE2", argv[3]},
        {"Java_zelk_util_CPUInfo__1hasAVX", argv[4]},
        {"Java_zelk_util_CPUInfo__1hasFMA3", argv[5]},
        {"Java_zelk_util_CPUInfo__1hasAVX512", argv[6]},
    };
    for (const auto& f : features) {
        const jboolean got = native<Feature>(dll, f.symbol)(&env, clazz);
        if (got != std::atoi(f.expected)) {
            std::fprintf(stderr, "FAIL: %s answered %d, the kernel says %s\n", f.symbol, got,
                         f.expected);
            ++failures;
        }
    }

    auto getAddr = native<jlong(JNICALL*)(JNIEnv*, jclass, jobject)>(
        dll, "Java_zelk_util_CPUInfo_getAddr");
    check(getAddr(&env, clazz, kDirect) == reinterpret_cast<intptr_t>(directMemory),
          "getAddr of a direct buffer is its address");
    check(getAddr(&env, clazz, kHeap) == 0, "getAddr of a heap buffer is 0");
    check(getAddr(&env, clazz, nullptr) == 0 && thrown == 1, "getAddr(null) throws");

    auto getVendor = native<jint(JNICALL*)(JNIEnv*, jclass)>(
        dll, "Java_zelk_util_CPUInfo__1getVendor");
    const jint vendor = getVendor(&env, clazz);
    if (vendor != std::atoi(argv[7])) {
        std::fprintf(stderr, "FAIL: _getVendor returned %d, expected %s\n", vendor, argv[7]);
        ++failures;
    }

    FreeLibrary(dll);
    std::fprintf(stderr, "%s\n", failures == 0 ? "all checks passed" : "some checks failed");
    return failures == 0 ? 0 : 1;
}
