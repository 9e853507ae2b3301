// The enhanced profile's vector choice without full rate-distortion
// decisions: among the searched vector, the vector predictor and the zero
// vector, the one whose exact SAD plus lambda x its code length is least.
// The search itself looks at SAD alone, so on flat or noisy areas it
// follows noise into vectors that cost more to send than they save.
#pragma once

#include <cstdint>

#include "bitstream/macroblock_writer.h"
#include "picture/predicted_coder.h"

namespace mpeg1enc {
namespace predicted {

// SAD units one bit of vector code is worth, x 16, per quantiser step
// (16: a bit per step, which measured as well as 12..24 on camera clips).
constexpr int64_t kVectorLambda16 = 16;

// A predictor in half samples.
inline Vec PredictorVector(Vec pmv, const VectorCodeParams& params) {
    return params.fullPel ? Vec{2 * pmv.x, 2 * pmv.y} : pmv;
}

// Exact luminance SAD of the macroblock at (x, y) predicted by v from refY;
// kNoCost when the prediction would read outside the padded plane.
inline int64_t ExactSad(const Coder& k, const SadOps& ops, const uint8_t* refY, int32_t x, int32_t y, Vec v) {
    const int32_t left = x + (v.x >> 1), top = y + (v.y >> 1);
    if (left < 0 || top < 0 || left + 16 + (v.x & 1) > k.g.paddedWidth || top + 16 + (v.y & 1) > k.g.paddedHeight)
        return kNoCost;
    const int32_t stride = k.g.paddedWidth;
    return ops.sadHalf16x16[2 * (v.x & 1) + (v.y & 1)](k.CurY() + y * stride + x, refY + top * stride + left,
                                                        stride);
}

// The cheapest of the searched vector, the vector predictor and the zero
// vector at 16 x SAD + lambda16 x bits; *cost gets that J / 16 (SAD units).
// zeroBits is what the zero vector costs to send, when not its code (-1):
// in P pictures a type without motion compensation carries no vector, and
// a macroblock coded with nothing else is skipped.
inline Vec ChooseVector(const Coder& k, const SadOps& ops, const uint8_t* refY, int32_t x, int32_t y, Vec searched,
                        Vec pmv, const VectorCodeParams& params, int64_t lambda16, int32_t zeroBits, int64_t* cost) {
    const Vec candidates[3] = {searched, PredictorVector(pmv, params), {}};
    Vec chosen = searched;
    int64_t bestJ = -1;
    for (int m = 0; m < 3; ++m) {
        if ((m > 0 && candidates[m] == searched) || (m == 2 && candidates[2] == candidates[1])) continue;
        const int64_t sad = ExactSad(k, ops, refY, x, y, candidates[m]);
        if (sad >= kNoCost) continue;
        const int32_t bits =
            candidates[m] == Vec{} && zeroBits >= 0 ? zeroBits : VectorBits(candidates[m], pmv, params);
        const int64_t j = 16 * sad + lambda16 * bits;
        if (bestJ < 0 || j < bestJ) {
            bestJ = j;
            chosen = candidates[m];
        }
    }
    if (cost) *cost = bestJ < 0 ? kNoCost : bestJ / 16;
    return chosen;
}

}  // namespace predicted
}  // namespace mpeg1enc
