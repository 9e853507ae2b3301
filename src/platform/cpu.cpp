/*
 * Probes the CPU and keeps two results in function-local statics: the raw features, and the set
 * left after the environment override. Each is computed on its first call, so changing the
 * variable afterwards has no effect.
 */
#include "platform/cpu.h"

#include <cstdlib>
#include <cstring>

namespace mpeg1enc {

namespace {
CpuFeatures Detect() {
    // On other architectures these all-false defaults are returned unchanged.
    CpuFeatures f;
#if defined(__x86_64__) || defined(__i386__)
    __builtin_cpu_init();
    f.sse2 = __builtin_cpu_supports("sse2");
    f.ssse3 = __builtin_cpu_supports("ssse3");
    f.sse41 = __builtin_cpu_supports("sse4.1");
    f.avx2 = __builtin_cpu_supports("avx2");
#endif
    return f;
}

bool SimdDisabled() {
    const char* v = std::getenv("MPEG1ENC_NO_SIMD");
    return v && *v && std::strcmp(v, "0") != 0;
}
}  // namespace

const CpuFeatures& DetectedCpuFeatures() {
    static const CpuFeatures detected = Detect();
    return detected;
}

const CpuFeatures& UsableCpuFeatures() {
    static const CpuFeatures usable = SimdDisabled() ? CpuFeatures{} : DetectedCpuFeatures();
    return usable;
}

}  // namespace mpeg1enc
