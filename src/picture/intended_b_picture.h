// What a B picture should decode to, formed on request beside the B coder.
//
// The coder reconstructs no B picture (none is ever a reference), so a
// check of the stream has nothing to hold a decoder's B pictures against.
// When a host asks for it (KeepIntendedBPictures, interface/extensions.h),
// the coder reports every macroblock here as it coded it: the prediction
// its residual was formed against and the levels it wrote.  Nothing here
// feeds back into the stream.
#pragma once

#include <cstdint>

#include "motion/prediction.h"
#include "picture/prepared_macroblock.h"

namespace mpeg1enc {

class Mpeg1Encoder;

struct IntendedMacroblock {
    int32_t x = 0, y = 0;  // luminance position
    bool intra = false;
    uint32_t codedBlocks = 0;  // the flag word's block bits (0x800 >> b)
    // Where the prediction of a non-intra macroblock is, first match wins:
    //   prepared: a motion thread's prediction from `reference` by `vector`;
    //   residualFormed: the work record's spatial blocks hold current - prediction;
    //   otherwise the co-located macroblock of `reference` (zero vector, nothing formed).
    const PreparedMacroblock* prepared = nullptr;
    bool residualFormed = false;
    const uint8_t* reference = nullptr;  // frame buffer
    MotionVector vector;                 // half samples
};

// Writes the macroblock into the encoder's intended B picture (frame-buffer
// layout), reading the levels and scaled matrices the coder left for it.
void FormIntendedMacroblock(Mpeg1Encoder& e, const IntendedMacroblock& mb);

}  // namespace mpeg1enc
