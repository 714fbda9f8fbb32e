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

constexpr uint32_t AVX512F = 1u << 16;  // leaf 7 EBX
constexpr uint32_t AVX512VL = 1u << 31, AVX512BW = 1u << 30, AVX512DQ = 1u << 17;
constexpr uint64_t XCR0_OPMASK = 1u << 5, XCR0_ZMM_HI256 = 1u << 6, XCR0_HI16_ZMM = 1u << 7;
constexpr uint64_t XCR0_AVX512 = XCR0_AVX | XCR0_OPMASK | XCR0_ZMM_HI256 | XCR0_HI16_ZMM;  // 0xE7

TEST(CpuprobeFeatures, Avx512FoundationNeedsItsBitTheLeafAndAllOfItsState) {
    constexpr uint32_t AVX_ECX = OSXSAVE | AVX | FMA;
    const struct {
        const char* what;
        uint32_t highestLeaf, ecx, ebx7;
        uint64_t xcr0;
        bool avx512f;
    } cases[] = {
        {"AVX-512F with its state", 0xd, AVX_ECX, AVX512F, XCR0_AVX512, true},
        {"with VL, BW, DQ too", 0x10, AVX_ECX, AVX512F | AVX512VL | AVX512BW | AVX512DQ,
         XCR0_AVX512, true},
        // The builds use the Foundation alone: a processor without VL still runs them.
        {"F without VL", 0xd, AVX_ECX, AVX512F | AVX512BW | AVX512DQ, XCR0_AVX512, true},
        {"every leaf 7 EBX bit but F", 0xd, AVX_ECX, ~AVX512F, XCR0_AVX512, false},
        {"VL, BW, DQ without F", 0xd, AVX_ECX, AVX512VL | AVX512BW | AVX512DQ, XCR0_AVX512,
         false},
        // The OS saves ZMM but not the mask registers, or not ZMM16-31, or not the upper halves.
        {"XCR0 without opmask state", 0xd, AVX_ECX, AVX512F, XCR0_AVX512 & ~XCR0_OPMASK, false},
        {"XCR0 without ZMM16-31", 0xd, AVX_ECX, AVX512F, XCR0_AVX512 & ~XCR0_HI16_ZMM, false},
        {"XCR0 without the ZMM upper halves", 0xd, AVX_ECX, AVX512F,
         XCR0_AVX512 & ~XCR0_ZMM_HI256, false},
        {"AVX state only", 0xd, AVX_ECX, AVX512F, XCR0_AVX, false},
        // AVX-512 state without YMM state, or no OSXSAVE: not even AVX is usable.
        {"XCR0 without YMM state", 0xd, AVX_ECX, AVX512F, XCR0_AVX512 & ~XCR0_YMM, false},
        {"no OSXSAVE", 0xd, AVX | FMA, AVX512F, XCR0_AVX512, false},
        {"no AVX bit", 0xd, OSXSAVE | FMA, AVX512F, XCR0_AVX512, false},
        // A processor whose highest leaf is below 7 answers leaf 7 with another leaf's values.
        {"highest leaf 6", 6, AVX_ECX, AVX512F, XCR0_AVX512, false},
        {"highest leaf 7", 7, AVX_ECX, AVX512F, XCR0_AVX512, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const Regs leaf1{0, 0, c.ecx, SSE | SSE2}, leaf7{0, c.ebx7, 0, 0};
        EXPECT_EQ(cpuprobe::hasAvx512f(c.highestLeaf, leaf1, leaf7, c.xcr0), c.avx512f);
    }
}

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
