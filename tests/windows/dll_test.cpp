// Loads one bpnet DLL the way a JVM would and checks what only the Windows builds do: the
// floating-point mode of the loading thread, the weight import under that mode, and the
// numbers against the Linux builds (a trace written by linux_trace).
// Usage: dll_test <dll> <variant code> <Linux trace>
#include <windows.h>
#include <xmmintrin.h>

#include <math.h>

#include <algorithm>

#include "scenario.h"

namespace {

int failures = 0;

void check(bool ok, const char* what) {
    if (!ok) {
        fprintf(stderr, "FAIL: %s\n", what);
        ++failures;
    }
}

unsigned short x87ControlWord() {
    unsigned short cw;
    __asm__ volatile("fnstcw %0" : "=m"(cw));
    return cw;
}

// Distance in units in the last place between two finite floats of any sign.
int64_t ulps(float a, float b) {
    auto ordered = [](float f) {
        const int32_t i = (int32_t)trace::bits(f);
        return i < 0 ? (int64_t)INT32_MIN - i : (int64_t)i;
    };
    const int64_t d = ordered(a) - ordered(b);
    return d < 0 ? -d : d;
}

constexpr unsigned MXCSR_DEFAULT = 0x1F80;
constexpr unsigned FTZ_DAZ = 0x8040;

// What an import of +-1e-40 left in the blocks.
struct Imported {
    float wih0, wih1, who0;
};

// A thread started before the DLL is loaded. It reads its MXCSR before and after the load, then
// does its work there: a thread whose mode the load must not touch, like Linux's threads.
struct Bystander {
    HANDLE loaded = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    HANDLE started = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    unsigned mxcsrBefore = 0, mxcsrAfter = 0;
    unsigned short x87BeforeWork = 0, x87AfterWork = 0;
    const Natives* natives = nullptr;
    Imported imported{};
    trace::Trace computed;

    static DWORD WINAPI run(void* self) {
        Bystander& b = *static_cast<Bystander*>(self);
        b.mxcsrBefore = _mm_getcsr();
        SetEvent(b.started);
        WaitForSingleObject(b.loaded, INFINITE);
        b.mxcsrAfter = _mm_getcsr();
        if (b.natives) b.work();
        return 0;
    }

    void work();
};

// Imports +-1e-40 (subnormal as floats) into a new network's first weights and returns what the
// blocks hold.
Imported importTiny(const Natives& n) {
    FakeJni jni;
    DrivenNetwork net(jni, n, 1, 4, 1);
    net.copyWeights({1e-40, -1e-40, 0.1, 2e-38, 1, 1, 1, 1}, {1e-40, 0, 0, 0, 0});
    const NeuralNet* r = net.record();
    check(r->wih[2] == 0.1f && r->wih[3] == 2e-38f, "normal weights imported unchanged");
    return {r->wih[0], r->wih[1], r->who[0]};
}

void Bystander::work() {
    x87BeforeWork = x87ControlWord();
    imported = importTiny(*natives);
    trace::recordBuild(*natives, computed);
    x87AfterWork = x87ControlWord();
}

// ---- Comparison with the Linux builds ----

const std::vector<uint32_t>& entry(const trace::Trace& t, const std::string& name) {
    static const std::vector<uint32_t> none;
    const auto it = t.find(name);
    if (it == t.end()) {
        fprintf(stderr, "FAIL: no %s in the trace\n", name.c_str());
        ++failures;
        return none;
    }
    return it->second;
}

// The table of this DLL against the Linux tables. Every Windows build rounds the table's
// products and sums separately, as the Linux builds of 25 and 26 do, so the positions must be
// those of Linux's separately rounded table bit for bit; the ordinates come from another
// exponential and may differ in a rare last bit, and slopes and intercepts only in the segments
// next to such an ordinate.
void compareTables(const trace::Trace& win, const trace::Trace& linux, int code) {
    const std::string w = std::to_string(code) + ".table.", sep = "25.table.";
    const auto& wx = entry(win, w + "x");
    const auto& wy = entry(win, w + "y");
    const auto& wk = entry(win, w + "k");
    const auto& wd = entry(win, w + "d");
    const auto& lx = entry(linux, sep + "x");
    const auto& ly = entry(linux, sep + "y");
    const auto& lk = entry(linux, sep + "k");
    const auto& ld = entry(linux, sep + "d");
    if (wx.size() != NN_TABLE_POINTS || lx.size() != wx.size() || ly.size() != wy.size() ||
        wk.size() != NN_TABLE_POINTS - 1 || lk.size() != wk.size() || ld.size() != wd.size()) {
        check(false, "tables of 1501 points in both traces");
        return;
    }
    int xDiffs = 0;
    for (int i = 0; i < NN_TABLE_POINTS; ++i) xDiffs += wx[i] != lx[i];
    check(xDiffs == 0, "positions equal Linux's separately rounded positions bit for bit");
    std::vector<bool> ordinateDiffers(NN_TABLE_POINTS);
    int yDiffs = 0, lastBitOnly = 0;
    for (int i = 0; i < NN_TABLE_POINTS; ++i) {
        if (wy[i] == ly[i]) continue;
        ordinateDiffers[i] = true;
        if (++yDiffs <= 10)
            fprintf(stderr, "yAxis[%d]: Windows %08x, Linux %08x (%.9g)\n", i, (unsigned)wy[i],
                    (unsigned)ly[i], trace::fromBits(ly[i]));
        if (ulps(trace::fromBits(wy[i]), trace::fromBits(ly[i])) != 1) ++lastBitOnly;
    }
    check(lastBitOnly == 0, "differing ordinates differ in their last bit only");
    // "Rare": a last-bit difference of the double exponential seldom survives rounding to float.
    check(yDiffs <= 8, "at most 8 of the 1501 ordinates differ from Linux's");
    int kdDiffs = 0, unexplained = 0;
    for (int j = 0; j < NN_TABLE_POINTS - 1; ++j) {
        if (wk[j] == lk[j] && wd[j] == ld[j]) continue;
        ++kdDiffs;
        if (!ordinateDiffers[j] && !ordinateDiffers[j + 1] && ++unexplained <= 10)
            fprintf(stderr, "segment %d differs from Linux's with the same end points\n", j);
    }
    check(unexplained == 0, "slopes and intercepts differ only next to a differing ordinate");
    fprintf(stderr, "table vs Linux build 25: %d positions, %d ordinates, %d segments differ\n",
            xDiffs, yDiffs, kdDiffs);

    if (code == 29 || code == 30) {
        // Linux's build of the same variant fuses the positions and intercepts.
        const std::string own = std::to_string(code) + ".table.";
        const auto& fx = entry(linux, own + "x");
        const auto& fd = entry(linux, own + "d");
        int fusedXDiffs = 0, dDiffs = 0;
        float maxDiff = 0;
        for (size_t i = 0; i < fx.size() && i < wx.size(); ++i) {
            fusedXDiffs += fx[i] != wx[i];
            maxDiff = std::max(maxDiff, fabsf(trace::fromBits(fx[i]) - trace::fromBits(wx[i])));
        }
        // only by the rounding of the product i x width (up to 30): half an ulp of 16..32
        check(maxDiff <= 0x1p-20f, "fused and separate positions differ by the product's rounding only");
        for (size_t j = 0; j < fd.size() && j < wd.size(); ++j) dDiffs += fd[j] != wd[j];
        check(fusedXDiffs == 796, "796 positions differ from Linux's fused table");
        fprintf(stderr, "table vs Linux build %d (fused): %d positions, %d intercepts differ\n",
                code, fusedXDiffs, dDiffs);
    }
}

// Hidden sums and outputs of every call against the Linux build of the same variant. Where
// nHidden is a multiple of 8, both builds update every sum with the same vector operations, so
// the sums must agree bit for bit; elsewhere the scalar tails round differently in the fused
// variants, and everything must agree within rounding.
void compareSeries(const trace::Trace& win, const trace::Trace& linux, int code) {
    for (const trace::Shape& s : trace::SHAPES) {
        const std::string key = std::to_string(code) + "." + s.name;
        const auto& wh = entry(win, key + ".hidden");
        const auto& lh = entry(linux, key + ".hidden");
        const auto& wo = entry(win, key + ".out");
        const auto& lo = entry(linux, key + ".out");
        if (wh.size() != (size_t)trace::CALLS * s.nHidden || lh.size() != wh.size() ||
            wo.size() != (size_t)trace::CALLS * s.nOutput || lo.size() != wo.size()) {
            check(false, "a full series in both traces");
            continue;
        }
        int hiddenDiffs = 0, outputDiffs = 0;
        double maxHidden = 0, maxOutput = 0;
        for (size_t i = 0; i < wh.size(); ++i) {
            if (wh[i] == lh[i]) continue;
            const float a = trace::fromBits(wh[i]), b = trace::fromBits(lh[i]);
            if (++hiddenDiffs == 1)
                fprintf(stderr, "%s: first differing sum: hidden[%d] after call %d is %.9g on "
                        "Windows, %.9g on Linux\n", s.name, (int)(i % s.nHidden),
                        (int)(i / s.nHidden), a, b);
            maxHidden = std::max(maxHidden, fabs((double)a - b));
        }
        for (size_t i = 0; i < wo.size(); ++i) {
            if (wo[i] == lo[i]) continue;
            ++outputDiffs;
            maxOutput = std::max(maxOutput, fabs((double)trace::fromBits(wo[i]) - trace::fromBits(lo[i])));
        }
        if (s.nHidden % 8 == 0) check(hiddenDiffs == 0, "hidden sums equal bit for bit");
        // Sums of a few units whose scalar tails round differently drift apart by some ulps
        // (about 5e-7 each) per update until the periodic reset.
        check(maxHidden <= 1e-4, "hidden sums agree within 1e-4");
        // An output is the table sigmoid (slope at most 0.25) of a sum over up to 25 products.
        check(maxOutput <= 1e-5, "outputs agree within 1e-5");
        fprintf(stderr, "%s (nHidden %d): %d of %d hidden sums differ (max %.3g), %d of %d "
                "outputs differ (max %.3g)\n", s.name, s.nHidden, hiddenDiffs, (int)wh.size(),
                maxHidden, outputDiffs, (int)wo.size(), maxOutput);
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        fprintf(stderr, "usage: %s <dll> <variant code> <Linux trace>\n", argv[0]);
        return 2;
    }
    const int code = atoi(argv[2]);
    trace::Trace linux;
    if (!trace::read(linux, argv[3])) {
        fprintf(stderr, "FAIL: cannot read the Linux trace %s\n", argv[3]);
        return 1;
    }

    Bystander bystander;
    HANDLE thread = CreateThread(nullptr, 0, &Bystander::run, &bystander, 0, nullptr);
    WaitForSingleObject(bystander.started, INFINITE);

    const unsigned mxcsrBefore = _mm_getcsr();
    const unsigned short x87Before = x87ControlWord();
    Natives natives;
    void* dll = loadBuild(argv[1], natives);
    const unsigned mxcsrAfter = _mm_getcsr();
    if (dll == nullptr) {
        fprintf(stderr, "FAIL: cannot load %s\n", argv[1]);
        SetEvent(bystander.loaded);
        return 1;
    }
    fprintf(stderr, "MXCSR of the loading thread: %04x before the load, %04x after\n",
            mxcsrBefore, mxcsrAfter);
    check(mxcsrBefore == MXCSR_DEFAULT, "the loading thread starts with MXCSR 0x1F80");
    check(mxcsrAfter == (MXCSR_DEFAULT | FTZ_DAZ), "loading sets FTZ and DAZ: MXCSR 0x9FC0");
    check(x87ControlWord() == x87Before, "loading leaves the x87 control word alone");

    {
        FakeJni jni;
        check(natives.getInfo(jni.env(), nullptr) == code, "getInfo reports the variant code");
    }

    bystander.natives = &natives;
    SetEvent(bystander.loaded);
    WaitForSingleObject(thread, INFINITE);
    check(bystander.mxcsrBefore == MXCSR_DEFAULT && bystander.mxcsrAfter == MXCSR_DEFAULT,
          "another thread's MXCSR is untouched by the load");
    fprintf(stderr, "MXCSR of another thread: %04x before the load, %04x after\n",
            bystander.mxcsrBefore, bystander.mxcsrAfter);

    // Flush-to-zero belongs to the loading thread: there 1e-40 becomes 0, elsewhere a subnormal.
    const Imported here = importTiny(natives), there = bystander.imported;
    check(here.wih0 == 0.0f && here.wih1 == 0.0f && here.who0 == 0.0f,
          "+-1e-40 imported as zero on the loading thread");
    check(there.wih0 == 1e-40f && there.wih1 == -1e-40f && there.who0 == 1e-40f,
          "+-1e-40 imported as subnormal floats on another thread");

    // This thread computes with the x87 unit at 64-bit precision (mingw's start-up sets it), the
    // other at Windows' default of 53 bits; the table must not depend on it, nor on FTZ/DAZ.
    fprintf(stderr, "x87 control word: %04x on this thread, %04x on the other\n",
            x87ControlWord(), bystander.x87BeforeWork);
    check(bystander.x87AfterWork == bystander.x87BeforeWork,
          "building tables leaves the x87 control word as it was");
    trace::Trace onThisThread;
    trace::recordTable(natives, "this", onThisThread);
    for (const char* part : {".x", ".y", ".k", ".d"})
        check(onThisThread["this.table" + std::string(part)] ==
                  bystander.computed[std::to_string(code) + ".table" + part],
              "the same table on both threads");
    compareTables(bystander.computed, linux, code);
    compareSeries(bystander.computed, linux, code);

    FreeLibrary(static_cast<HMODULE>(dll));
    // The status flags (low six bits) have recorded the work; the mode stays.
    check((_mm_getcsr() & ~0x3Fu) == (MXCSR_DEFAULT | FTZ_DAZ), "unloading keeps FTZ and DAZ");
    fprintf(stderr, "%s\n", failures == 0 ? "all checks passed" : "some checks failed");
    return failures == 0 ? 0 : 1;
}
