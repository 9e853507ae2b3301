// A predicted macroblock's inter coding prepared ahead of the coder (on a
// motion search thread): prediction, residual, block statistics and
// transform for the direction and vector the coder is expected to choose.
// The coder uses it when its choice is that one and works from scratch
// otherwise; everything here is what the coder would compute itself.
#pragma once

#include <cstdint>

#include "motion/refinement.h"
#include "picture/mb_stats.h"

namespace mpeg1enc {

struct PreparedMacroblock {
    int32_t direction = -1;   // 0 forward, 1 backward; -1: nothing prepared
    MotionVector vector;      // half samples
    uint32_t predictionError = 0;  // luminance sum of squared differences
    BlockStats stats[6];           // of the residual blocks
    alignas(16) uint8_t prediction[256];        // luminance, four packed 8x8 blocks
    alignas(16) uint8_t chromaPrediction[128];  // Cb, Cr half-sample predictions (when used)
    alignas(16) int16_t coefficients[6 * 64];   // forward transform of each residual block
};

// An intra macroblock's blocks as the enhanced profile's rate-distortion
// choice measured them (RdChooser::IntraCost), kept for its coding when it
// is coded intra: their forward transforms and their levels at scale q.
struct MeasuredIntra {
    int32_t q = 0;
    int32_t count[6] = {};                 // the quantiser's level counts
    alignas(16) int16_t coefficients[6 * 64];
    alignas(16) int16_t levels[6 * 64];
    alignas(16) int16_t dequant[6 * 64];  // the levels' reconstruction
};

// A macroblock's intra coding at scale q, made ahead of the coder by a
// search thread at the scale the coder had last told it
// (PrepareEnhancedMacroblock): what the intra decision's cost and the
// intra coding would compute at q, taken only when the coder's scale is q.
struct IntraAhead {
    int32_t q = 0;         // 0: nothing made
    int32_t lambda16 = 0;  // the trellis's; 0: the quantiser's levels as they are
    int32_t count[6] = {};       // the quantiser's level counts
    int64_t distortion[6] = {};  // coefficient error of its levels
    int32_t codedCount[6] = {};  // after the trellis
    alignas(16) int16_t levels[6 * 64];       // the quantiser's
    alignas(16) int16_t codedLevels[6 * 64];  // the trellis's
    alignas(16) int16_t codedDequant[6 * 64];
};

// SATDs of a macroblock's predictions in one direction, measured ahead of
// the coder for the enhanced profile's vector choice (picture/vector_choice.h
// says which and how they are used).
struct PreparedSatds {
    static constexpr int kSteps = 12;
    bool valid = false;
    MotionVector centre;  // the direction's coded vector, half samples
    int64_t centreSatd = 0, zeroSatd = 0;
    uint32_t stepMask = 0;  // bit s: step[s] measured
    int64_t step[kSteps] = {};
};

}  // namespace mpeg1enc
