// What differs by system and build: aligned allocation, the Windows DLL's
// attach, the exponential of the table, the build's facts.

#include "internal.h"

int _nn_lanes(void) { return LANES; }

int _nn_variantCode(void) { return VARIANT_CODE; }

// ---- Platform allocation ----------------------------------------------------------------------

void* alignedAlloc(size_t bytes) {
#ifdef _WIN32
    return _aligned_malloc(bytes, VECTOR_BYTES);
#else
    void* p = nullptr;
    return posix_memalign(&p, VECTOR_BYTES, bytes) == 0 ? p : nullptr;
#endif
}

void alignedFree(void* p) {
#ifdef _WIN32
    _aligned_free(p);
#else
    free(p);
#endif
}

#ifdef _WIN32
// Attaching the DLL switches the loading thread to flush-to-zero (bit 15) and
// denormals-are-zero (bit 6), so that subnormal values never take the slow microcoded path on
// it. Once per attachment, never restored; other threads keep their own mode.
extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID) {
    if (reason == DLL_PROCESS_ATTACH) _mm_setcsr(_mm_getcsr() | 0x8040);
    return TRUE;
}
#endif

// The exponential of the table's ordinates.
#ifdef _WIN32
// mingw's exp runs on the x87 unit and rounds its intermediate products and sums to the
// precision that the thread's x87 control word selects: 64-bit significands in a mingw program,
// but only 53 on threads with Windows' default word (0x27F), a JVM's among them. Extended
// precision for the call, then the caller's control word back.
double tableExp(double x) {
    unsigned short caller;
    __asm__ volatile("fnstcw %0" : "=m"(caller));
    const unsigned short extended = caller | 0x300;  // precision control 11: 64-bit significands
    __asm__ volatile("fldcw %0" : : "m"(extended) : "memory");
    const double y = exp(x);
    __asm__ volatile("fldcw %0" : : "m"(caller) : "memory");
    return y;
}
#else
double tableExp(double x) { return exp(x); }
#endif
