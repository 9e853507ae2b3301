// CPU feature detection, done once per process.  The operation tables pick
// their kernels from this; MPEG1ENC_NO_SIMD=1 forces the plain C++ versions.
#pragma once

namespace mpeg1enc {

struct CpuFeatures {
    bool sse2 = false;
    bool ssse3 = false;
    bool sse41 = false;
    bool avx2 = false;
};

// Features the kernels may use: what the CPU has, or none at all when
// MPEG1ENC_NO_SIMD is set to a non-empty value other than "0".
const CpuFeatures& UsableCpuFeatures();
// What the CPU reports, ignoring MPEG1ENC_NO_SIMD (for tests and benchmarks).
const CpuFeatures& DetectedCpuFeatures();

}  // namespace mpeg1enc
