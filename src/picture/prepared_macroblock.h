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

}  // namespace mpeg1enc
