/*
 * Maps a search level to its row of search settings, working out most f_codes from the search
 * range.
 */
#include "interface/presets.h"

namespace mpeg1enc {

// Shifting an unsigned copy ends the loop for negative input too. Zero has no bits and gives -3.
int32_t FCodeForRange(int32_t v) {
    int32_t bits = 0;
    for (uint32_t u = static_cast<uint32_t>(v); u != 0; u >>= 1) ++bits;
    return bits - 3;
}

SearchPreset PresetForLevel(int32_t level) {
    //                 stored skip  ceb interp range neg  fcode        fullpel minP minB  hmin  hmax
    switch (level) {
    case -2: return {0, 64, 0, 0, 0, 0, 1, 1, 4, 3, 0, 0};
    // Passes 64, the size of the negative limit: 63 has only 6 bits and would give 3 instead of 4.
    case 0: return {0, 64, 0, 0, 63, -64, FCodeForRange(64), 1, 4, 3, 0, 0};
    case 1: return {1, 64, 0, 1, 127, -128, FCodeForRange(128), 1, 4, 3, 0, 0};
    case 2: return {2, 32, 0, 1, 127, -128, FCodeForRange(128), 0, 4, 3, 512, 768};
    case 3: return {3, 32, 1, 1, 127, -128, FCodeForRange(128), 0, 4, 3, 512, 1024};
    case 4: return {4, 16, 1, 1, 127, -128, FCodeForRange(128), 0, 3, 2, 512, 2048};
    case 5: return {5, 8, 1, 1, 127, -128, FCodeForRange(128), 0, 0, 0, 256, 3072};
    case 6: return {6, 4, 1, 1, 127, -128, FCodeForRange(128), 0, 0, 0, 128, 4096};
    case 7: return {7, 4, 1, 1, 127, -128, FCodeForRange(128), 0, 0, 0, 32, 8192};
    // Unlisted levels keep their own number.
    default: return {level, 8, 1, 1, 127, -128, FCodeForRange(128), 0, 0, 0, 512, 1024};
    }
}

}  // namespace mpeg1enc
