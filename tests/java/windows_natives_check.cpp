// Loads the Windows libraries from a folder laid out as bpnet-all.jar lays them out
// (<root>/zelk/natives/windows-x86_64/), one LoadLibrary each as a JVM's System.load does, and
// checks that each bpnet build reports its own variant code and the probe answers. Builds that
// need AVX or FMA3 are loaded only when the probe says the processor can run them.
// Each bpnet build is loaded first as the Java loader loads it on Windows, on a short-lived thread
// of its own: the DLL's attach sets flush-to-zero and denormals-are-zero there, and must leave the
// thread that asked, and threads started afterwards (as a JVM starts its threads), as they were.
//   windows_natives_check <root>
#include <windows.h>
#include <xmmintrin.h>

#include <jni.h>
#include <stdio.h>

#include <string>

#include "bpnet_builds.h"

namespace {

typedef jint(JNICALL* GetInfo)(JNIEnv*, jclass);
typedef jboolean(JNICALL* HasFeature)(JNIEnv*, jclass);

template <typename F>
F symbol(const std::string& file, const char* name) {
    HMODULE lib = LoadLibraryA(file.c_str());
    if (!lib) {
        printf("FAIL %s: LoadLibrary error %lu\n", file.c_str(), GetLastError());
        return nullptr;
    }
    FARPROC f = GetProcAddress(lib, name);
    if (!f) printf("FAIL %s: no export %s\n", file.c_str(), name);
    // through void(*)(), the generic function pointer type, to the export's real type
    return reinterpret_cast<F>(reinterpret_cast<void (*)()>(f));
}

constexpr unsigned MXCSR_DEFAULT = 0x1F80;
constexpr unsigned FTZ_DAZ = 0x8040;

struct ThreadLoad {
    std::string file;
    HMODULE lib;
    unsigned mxcsr;  // of the loading thread, after the load
};

DWORD WINAPI loadLibrary(LPVOID arg) {
    ThreadLoad* l = static_cast<ThreadLoad*>(arg);
    l->lib = LoadLibraryA(l->file.c_str());
    l->mxcsr = _mm_getcsr();
    return 0;
}

DWORD WINAPI readMxcsr(LPVOID arg) {
    *static_cast<unsigned*>(arg) = _mm_getcsr();
    return 0;
}

// Runs f(arg) on a new thread and waits for it.
void onNewThread(LPTHREAD_START_ROUTINE f, void* arg) {
    HANDLE h = CreateThread(nullptr, 0, f, arg, 0, nullptr);
    WaitForSingleObject(h, INFINITE);
    CloseHandle(h);
}

// Loads the DLL on a thread of its own; true when the floating-point mode changed only there.
bool loadsOnItsOwnThread(const std::string& file, const char* name) {
    const unsigned caller = _mm_getcsr();
    ThreadLoad l{file, nullptr, 0};
    onNewThread(loadLibrary, &l);
    unsigned later = 0;
    onNewThread(readMxcsr, &later);
    const bool ok = l.lib && (l.mxcsr & FTZ_DAZ) == FTZ_DAZ && _mm_getcsr() == caller &&
                    later == MXCSR_DEFAULT;
    printf("%s: MXCSR %04x on the thread that loaded it, %04x on the caller (%04x before), %04x "
           "on a thread started after%s\n",
           name, l.mxcsr, _mm_getcsr(), caller, later, ok ? "" : " FAIL");
    return ok;
}

bool feature(const std::string& probe, const char* name) {
    // These natives never touch env or clazz.
    HasFeature f = symbol<HasFeature>(probe, name);
    return f && f(nullptr, nullptr);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: windows_natives_check <folder holding zelk/natives>\n");
        return 2;
    }
    const std::string dir = std::string(argv[1]) + "\\zelk\\natives\\windows-x86_64\\";
    const std::string probe = dir + "cpuprobe.dll";
    const bool sse2 = feature(probe, "Java_zelk_util_CPUInfo__1hasSSE2");
    const bool avx = feature(probe, "Java_zelk_util_CPUInfo__1hasAVX");
    const bool fma = feature(probe, "Java_zelk_util_CPUInfo__1hasFMA3");
    const bool avx512 = feature(probe, "Java_zelk_util_CPUInfo__1hasAVX512");
    printf("cpuprobe.dll: SSE2 %d AVX %d FMA3 %d AVX-512F %d\n", sse2, avx, fma, avx512);
    int failures = sse2 ? 0 : 1;

    for (const BpnetBuild& b : BPNET_BUILDS) {
        const std::string file = std::string("bpnet_") + b.name + ".dll";
        if ((b.needsAvx && !avx) || (b.needsFma && !fma) || (b.needsAvx512 && !avx512)) {
            printf("%s: not loaded, this processor cannot run it\n", file.c_str());
            continue;
        }
        if (!loadsOnItsOwnThread(dir + file, file.c_str())) ++failures;
        GetInfo getInfo = symbol<GetInfo>(dir + file, "Java_zelk_neuralnet_PlainBPNSSE_getInfo");
        const int code = getInfo ? getInfo(nullptr, nullptr) : -1;
        printf("%s: variant code %d%s\n", file.c_str(), code, code == b.code ? "" : " FAIL");
        if (code != b.code) ++failures;
    }
    return failures == 0 ? 0 : 1;
}
