// Runs the workload of scenario.h against every Linux build and writes what they computed,
// for the Windows builds to be compared with.
// Usage: linux_trace <folder of libbpnet_*.so> <output file>
#include "bpnet_builds.h"
#include "scenario.h"

int main(int argc, char** argv) {
    if (argc != 3) {
        fprintf(stderr, "usage: %s <library folder> <output file>\n", argv[0]);
        return 2;
    }
    trace::Trace out;
    for (const BpnetBuild& build : BPNET_BUILDS) {
        // Where the processor lacks AVX-512F, its builds are left out: their DLLs' tests skip.
        if (build.needsAvx512 && !__builtin_cpu_supports("avx512f")) {
            printf("%s skipped: this processor or its OS lacks AVX-512F\n", build.name);
            continue;
        }
        const std::string path = std::string(argv[1]) + "/libbpnet_" + build.name + ".so";
        Natives natives;
        if (!loadBuild(path, natives)) return 1;
        trace::recordBuild(natives, out);
    }
    if (!trace::write(out, argv[2])) {
        fprintf(stderr, "cannot write %s\n", argv[2]);
        return 1;
    }
    return 0;
}
