/*
 * Turns a full-sample search result into the half-sample vector used for coding. CodedVector
 * doubles the components, lets RefineHalfSample try the neighbours if the mode and cost allow it,
 * and passes the result through ClampToCodeRange. Refinement updates the caller's cost but the
 * clamp does not, so after a clamp *cost still belongs to the vector before it was limited.
 */
#include "motion/refinement.h"

#include <algorithm>

namespace mpeg1enc {

namespace {

MotionVector RefineHalfSample(const BlockMatcher& m, int32_t paddedWidth, int32_t paddedHeight, int32_t x,
                              int32_t y, MotionVector full, uint32_t* s) {
    MotionVector best{2 * full.x, 2 * full.y};
    const int32_t q = x + full.x, p = y + full.y;
    struct Candidate {
        int32_t ox, oy;
    };
    static constexpr Candidate kOrder[8] = {{-1, -1}, {0, -1}, {1, -1}, {-1, 0}, {1, 0}, {-1, 1}, {0, 1}, {1, 1}};
    // The bounds are strict because a neighbour needs one spare sample on each side: with
    // paddedWidth 720, q may be 1 to 703.
    if (p > 0 && p < paddedHeight - 16 && q > 0 && q < paddedWidth - 16) {
        // All eight inside the plane: one pass forms them together.
        uint32_t costs[8];
        // The costs must come back in kOrder's order, as k alone selects the offset below.
        m.CostHalfNeighbours(x, y, q, p, costs);
        for (int k = 0; k < 8; ++k) {
            if (costs[k] < *s) {
                *s = costs[k];
                best = {2 * full.x + kOrder[k].ox, 2 * full.y + kOrder[k].oy};
            }
        }
        return best;
    }
    for (const Candidate& cand : kOrder) {
        if ((cand.oy < 0 && p == 0) || (cand.oy > 0 && p == paddedHeight - 16)) continue;
        if ((cand.ox < 0 && q == 0) || (cand.ox > 0 && q == paddedWidth - 16)) continue;
        // The interpolated pair or square starts at the full sample above/left.
        const int32_t rx = q + (cand.ox < 0 ? -1 : 0), ry = p + (cand.oy < 0 ? -1 : 0);
        uint32_t cost;
        if (cand.ox != 0 && cand.oy != 0) cost = m.CostHalfXY(x, y, rx, ry);
        else if (cand.ox != 0) cost = m.CostHalfX(x, y, rx, ry);
        else cost = m.CostHalfY(x, y, rx, ry);
        if (cost < *s) {
            *s = cost;
            best = {2 * full.x + cand.ox, 2 * full.y + cand.oy};
        }
    }
    return best;
}

MotionVector ClampToCodeRange(MotionVector v, int32_t f, bool fullPel) {
    const int32_t lo = -16 * f, hi = 16 * f - 1;  // transmitted units
    auto clamp = [&](int32_t c) {
        // Full-sample vectors are limited in whole samples and doubled again: with f = 1, c = 40
        // becomes 20, is limited to 15 and returns as 30.
        if (fullPel) return 2 * std::clamp(c >> 1, lo, hi);
        return std::clamp(c, lo, hi);
    };
    return {clamp(v.x), clamp(v.y)};
}

}  // namespace

MotionVector CodedVector(const BlockMatcher& matcher, const RefinementParams& p, int32_t x, int32_t y,
                         MotionVector full, uint32_t* cost) {
    MotionVector v{2 * full.x, 2 * full.y};
    if (!p.fullPel && static_cast<int32_t>(*cost) > p.halfSampleSadMin &&
        static_cast<int32_t>(*cost) < p.halfSampleSadMax)
        v = RefineHalfSample(matcher, p.paddedWidth, p.paddedHeight, x, y, full, cost);
    return ClampToCodeRange(v, p.f, p.fullPel);
}


}  // namespace mpeg1enc
