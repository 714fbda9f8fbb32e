// Pure decisions of the CPU probe: register values in, answers out. Nothing here executes
// CPUID or XGETBV, so every case can be checked with made-up register values.
#ifndef CPUPROBE_H
#define CPUPROBE_H

#include <cstdint>
#include <cstdio>

namespace cpuprobe {

// The four registers CPUID leaves behind.
struct Regs {
    uint32_t eax, ebx, ecx, edx;
};

// Leaf 1.
constexpr uint32_t kEdxSse = 1u << 25;
constexpr uint32_t kEdxSse2 = 1u << 26;
constexpr uint32_t kEcxFma = 1u << 12;
constexpr uint32_t kEcxOsxsave = 1u << 27;  // the OS has enabled XSAVE/XGETBV
constexpr uint32_t kEcxAvx = 1u << 28;

// Leaf 7, sub-leaf 0.
constexpr uint32_t kEbxAvx512f = 1u << 16;  // AVX-512 Foundation

// XCR0: the register state the OS saves on a context switch.
constexpr uint64_t kXcr0Sse = 1u << 1;      // XMM
constexpr uint64_t kXcr0Ymm = 1u << 2;      // upper halves of YMM
constexpr uint64_t kXcr0Opmask = 1u << 5;   // mask registers k0-k7
constexpr uint64_t kXcr0ZmmHigh = 1u << 6;  // upper halves of ZMM0-15
constexpr uint64_t kXcr0Zmm16 = 1u << 7;    // ZMM16-31

// Last four characters of the vendor string, as leaf 0 leaves them in ECX.
constexpr uint32_t kEcxIntel = 0x6C65746E;  // "ntel" of GenuineIntel
constexpr uint32_t kEcxAmd = 0x444D4163;    // "cAMD" of AuthenticAMD

enum Vendor : int { kVendorOther = 0, kVendorIntel = 1, kVendorAmd = 2 };

constexpr bool hasSse(const Regs& leaf1) { return (leaf1.edx & kEdxSse) != 0; }

constexpr bool hasSse2(const Regs& leaf1) { return (leaf1.edx & kEdxSse2) != 0; }

// The AVX bit alone is not enough: an AVX instruction faults unless the OS saves the YMM
// state, and only XCR0 says whether it does. XCR0 is meaningful only with OSXSAVE set
// (XGETBV itself faults otherwise), so it is ignored when OSXSAVE is clear.
constexpr bool hasAvx(const Regs& leaf1, uint64_t xcr0) {
    constexpr uint32_t cpu = kEcxOsxsave | kEcxAvx;
    constexpr uint64_t os = kXcr0Sse | kXcr0Ymm;
    return (leaf1.ecx & cpu) == cpu && (xcr0 & os) == os;
}

// FMA3 instructions use the VEX encoding and YMM state, so they need everything AVX needs.
constexpr bool hasFma3(const Regs& leaf1, uint64_t xcr0) {
    return hasAvx(leaf1, xcr0) && (leaf1.ecx & kEcxFma) != 0;
}

// AVX-512 Foundation, usable: the processor has it and the OS saves all three parts of its state
// (mask registers, upper halves of ZMM0-15, ZMM16-31) on top of AVX's. Leaf 7 exists only where
// leaf 0 reports it as the highest leaf or below: a processor answers a higher leaf with another
// leaf's values. The bpnet builds that need it use the Foundation alone, none of its other subsets.
constexpr bool hasAvx512f(uint32_t highestLeaf, const Regs& leaf1, const Regs& leaf7, uint64_t xcr0) {
    constexpr uint64_t os = kXcr0Opmask | kXcr0ZmmHigh | kXcr0Zmm16;
    return hasAvx(leaf1, xcr0) && highestLeaf >= 7 && (leaf7.ebx & kEbxAvx512f) != 0 &&
           (xcr0 & os) == os;
}

// Only ECX is compared: that is what tells the two vendors apart.
constexpr int vendorCode(const Regs& leaf0) {
    return leaf0.ecx == kEcxIntel ? kVendorIntel : leaf0.ecx == kEcxAmd ? kVendorAmd : kVendorOther;
}

// Four fields of at most eight hex digits: 52 characters with the newline.
struct VendorLine {
    char text[64];
};

inline VendorLine vendorLine(const Regs& leaf0) {
    VendorLine line;
    std::snprintf(line.text, sizeof line.text, " ax:%x  bx:%x  cx:%x  dx:%x\n",
                  static_cast<unsigned>(leaf0.eax), static_cast<unsigned>(leaf0.ebx),
                  static_cast<unsigned>(leaf0.ecx), static_cast<unsigned>(leaf0.edx));
    return line;
}

}  // namespace cpuprobe

#endif
