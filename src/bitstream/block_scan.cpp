/*
 * Builds the scan-order nonzero mask one position at a time, and picks an implementation from the
 * CPU flags: AVX2, then SSSE3, then this scalar loop.
 */
#include "bitstream/block_scan.h"

#include "transform/scan_order.h"

namespace mpeg1enc {

uint64_t ZigzagNonzeroMaskReference(const int16_t* levels) {
    uint64_t mask = 0;
    for (int32_t k = 0; k < 64; ++k)
        if (levels[kZigzag[k]] != 0) mask |= uint64_t{1} << k;
    return mask;
}

ZigzagMaskFn ZigzagMaskFor(const CpuFeatures& features) {
    if (features.avx2) return ZigzagNonzeroMaskAvx2;
    return features.ssse3 ? ZigzagNonzeroMaskSsse3 : ZigzagNonzeroMaskReference;
}

}  // namespace mpeg1enc
