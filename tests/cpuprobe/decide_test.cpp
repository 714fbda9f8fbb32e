// The probe's decisions on made-up register values: the cases no single machine can show.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "cpuprobe.h"

namespace {

using cpuprobe::Regs;

// Bit positions as the processor manuals give them, not taken from the code under test.
constexpr uint32_t SSE = 1u << 25, SSE2 = 1u << 26;                  // leaf 1 EDX
constexpr uint32_t FMA = 1u << 12, OSXSAVE = 1u << 27, AVX = 1u << 28;  // leaf 1 ECX
constexpr uint64_t XCR0_X87 = 1, XCR0_SSE = 2, XCR0_YMM = 4;
constexpr uint64_t XCR0_AVX = XCR0_X87 | XCR0_SSE | XCR0_YMM;  // what an AVX-aware OS sets

struct FeatureCase {
    const char* what;
    uint32_t ecx, edx;
    uint64_t xcr0;
    bool sse, sse2, avx, fma3;
};

const FeatureCase kFeatureCases[] = {
    {"nothing", 0, 0, 0, false, false, false, false},
    {"SSE alone", 0, SSE, 0, true, false, false, false},
    {"SSE2 alone", 0, SSE2, 0, false, true, false, false},
    {"every other EDX bit", 0, ~SSE, 0, false, true, false, false},
    {"everything", OSXSAVE | AVX | FMA, SSE | SSE2, XCR0_AVX, true, true, true, true},
    {"AVX-512 state on top", OSXSAVE | AVX | FMA, SSE | SSE2, 0xE7, true, true, true, true},
    {"AVX without the FMA3 bit", OSXSAVE | AVX, SSE | SSE2, XCR0_AVX, true, true, true, false},
    {"every ECX bit but FMA3", ~FMA, ~0u, ~0ull, true, true, true, false},
    // The OS never enabled XSAVE: XCR0 cannot be read, whatever value is passed.
    {"AVX without OSXSAVE", AVX | FMA, SSE | SSE2, 0, true, true, false, false},
    {"AVX without OSXSAVE, XCR0 ignored", AVX | FMA, SSE | SSE2, XCR0_AVX, true, true, false,
     false},
    {"every ECX bit but OSXSAVE", ~OSXSAVE, ~0u, ~0ull, true, true, false, false},
    {"OSXSAVE alone", OSXSAVE, SSE | SSE2, XCR0_AVX, true, true, false, false},
    {"FMA3 without AVX", OSXSAVE | FMA, SSE | SSE2, XCR0_AVX, true, true, false, false},
    // XSAVE enabled, but the OS does not save the upper halves of the YMM registers.
    {"OSXSAVE without YMM state", OSXSAVE | AVX | FMA, SSE | SSE2, XCR0_X87 | XCR0_SSE, true,
     true, false, false},
    {"YMM state without SSE state", OSXSAVE | AVX | FMA, SSE | SSE2, XCR0_X87 | XCR0_YMM, true,
     true, false, false},
    {"every XCR0 bit but YMM", ~0u, ~0u, ~XCR0_YMM, true, true, false, false},
};

TEST(CpuprobeFeatures, AnswersFollowTheRegisterBits) {
    for (const FeatureCase& c : kFeatureCases) {
        SCOPED_TRACE(c.what);
        const Regs leaf1{0, 0, c.ecx, c.edx};
        EXPECT_EQ(cpuprobe::hasSse(leaf1), c.sse);
        EXPECT_EQ(cpuprobe::hasSse2(leaf1), c.sse2);
        EXPECT_EQ(cpuprobe::hasAvx(leaf1, c.xcr0), c.avx);
        EXPECT_EQ(cpuprobe::hasFma3(leaf1, c.xcr0), c.fma3);
    }
}

// Leaf 0 as a processor reports it: the vendor string in EBX, EDX, ECX, four bytes each,
// first character in the lowest byte.
Regs leaf0(uint32_t highestLeaf, const char (&vendor)[13]) {
    Regs r{highestLeaf, 0, 0, 0};
    std::memcpy(&r.ebx, vendor, 4);
    std::memcpy(&r.edx, vendor + 4, 4);
    std::memcpy(&r.ecx, vendor + 8, 4);
    return r;
}

TEST(CpuprobeVendor, LineAndCode) {
    struct Case {
        Regs regs;
        const char* line;
        int code;
    } const cases[] = {
        {leaf0(13, "GenuineIntel"), " ax:d  bx:756e6547  cx:6c65746e  dx:49656e69\n", 1},
        {leaf0(16, "AuthenticAMD"), " ax:10  bx:68747541  cx:444d4163  dx:69746e65\n", 2},
        {leaf0(5, "CentaurHauls"), " ax:5  bx:746e6543  cx:736c7561  dx:48727561\n", 0},
        // Only ECX decides: the last four characters.
        {leaf0(1, "CentaurHntel"), " ax:1  bx:746e6543  cx:6c65746e  dx:48727561\n", 1},
        {leaf0(1, "GenuineIcAMD"), " ax:1  bx:756e6547  cx:444d4163  dx:49656e69\n", 2},
        // No leading zeros, no upper case, and the widest line fits.
        {{0, 0xabc, 0x0f00000f, 0}, " ax:0  bx:abc  cx:f00000f  dx:0\n", 0},
        {{~0u, ~0u, ~0u, ~0u}, " ax:ffffffff  bx:ffffffff  cx:ffffffff  dx:ffffffff\n", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        EXPECT_EQ(std::string(cpuprobe::vendorLine(c.regs).text), c.line);
        EXPECT_EQ(cpuprobe::vendorCode(c.regs), c.code);
    }
}

}  // namespace
