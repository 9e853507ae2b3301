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

// Half-sample refinement of the current block at (x, y) around the
// full-sample vector `full` whose cost is *cost: the eight half-sample
// positions around it, in the order (-1,-1) (0,-1) (1,-1) (-1,0) (1,0)
// (-1,1) (0,1) (1,1), each replacing the best when strictly cheaper.
// Positions that would read outside a plane of paddedWidth x paddedHeight
// are left out.  Returns the vector in half samples and updates *cost.
MotionVector RefineHalfSample(const BlockMatcher& matcher, int32_t paddedWidth, int32_t paddedHeight, int32_t x,
                              int32_t y, MotionVector full, uint32_t* cost);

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
// search's full-sample vector and its cost *cost (updated by refinement).
MotionVector CodedVector(const BlockMatcher& matcher, const RefinementParams& p, int32_t x, int32_t y,
                         MotionVector full, uint32_t* cost);

// Keeps a vector (half samples) within what an f_code with range factor f
// can transmit; full-sample vectors stay even.  The neighbour-vector search
// may step one sample past the window, which at the top of the range would
// wrap in the decoder.
MotionVector ClampToCodeRange(MotionVector v, int32_t f, bool fullPel);

}  // namespace mpeg1enc
