// Search-level presets: speed/quality rows applied by SetSearchLevel.
#pragma once

#include <cstdint>

#include "bitstream/vector_code.h"

namespace mpeg1enc {

struct SearchPreset {
    int32_t storedLevel;
    int32_t skipSadThreshold;
    uint8_t codeEveryBlock;
    uint8_t interpolationSwitch;
    int32_t searchRange;      // positive window limit, samples
    int32_t searchRangeNeg;   // negative window limit
    int32_t fCode;
    uint8_t fullPel;
    int32_t minBlockCoefficientsP;
    int32_t minBlockCoefficientsB;
    int32_t halfSampleSadMin;
    int32_t halfSampleSadMax;
};

// The preset row for a level (-2, 0..7, or any other value for the
// default row).  -1 (automatic) is resolved by the caller to level 2.
SearchPreset PresetForLevel(int32_t level);

// f_code for a search range value v: bit length of v minus 3.
int32_t FCodeForRange(int32_t v);


}  // namespace mpeg1enc
