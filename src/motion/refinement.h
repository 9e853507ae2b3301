// From the motion search's full-sample vector to the vector a macroblock is
// coded with: half-sample refinement and the limit of the vector code range.
#pragma once

#include <cstdint>

#include "motion/block_match.h"

namespace mpeg1enc {

struct MotionVector {
    int32_t x = 0, y = 0;
    bool operator==(const MotionVector& o) const { return x == o.x && y == o.y; }
};

// How a direction's full-sample search result becomes its coded vector.
struct RefinementParams {
    int32_t paddedWidth = 0, paddedHeight = 0;  // of the planes
    // Refined to half samples when not full-sample and the search's cost
    // lies strictly between these.
    int32_t halfSampleSadMin = 0, halfSampleSadMax = 0;
    int32_t f = 16;  // range factor of the f_code
    bool fullPel = false;
};

// The vector (half samples) the block at (x, y) is coded with, from the
// search's full-sample vector and its cost *cost: refined when p allows it
// over the eight half-sample positions around it (in the order (-1,-1)
// (0,-1) (1,-1) (-1,0) (1,0) (-1,1) (0,1) (1,1), each replacing the best
// when strictly cheaper, those that would read outside the planes left out;
// *cost becomes the winner's), then kept within what the f_code can
// transmit (the neighbour-vector search may step one sample past the
// window, which at the top of the range would wrap in the decoder).
MotionVector CodedVector(const BlockMatcher& matcher, const RefinementParams& p, int32_t x, int32_t y,
                         MotionVector full, uint32_t* cost);

}  // namespace mpeg1enc
