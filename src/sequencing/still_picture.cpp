// Still pictures: a self-contained I picture of bounded size, re-coded with
// a shrinking budget until it fits or five attempts have been made.
#include <utility>

#include "bitstream/headers.h"
#include "interface/encoder.h"
#include "picture/picture_coders.h"
#include "sequencing/rotation.h"
#include "sequencing/sequencing.h"

namespace mpeg1enc {

int32_t EncodeStillPicture(Mpeg1Encoder& e, uint8_t** frame, uint8_t* output) {
    const FrameInfo* f = e.Info(*frame);
    const int32_t t = static_cast<int32_t>(f->presentationTime / 10000);
    // Must precede RotateAdvance, which takes the new current picture from the spare; f was
    // fetched first because *frame now names another buffer.
    std::swap(*frame, e.spareBuffer);

    const int64_t limitBits = e.bitRate;
    int32_t budget = e.bitRate;
    // Read before the increment so that every attempt makes the same header choice.
    const bool sequenceHeaderDue = e.gopCount > 0;
    ++e.gopCount;
    e.framesSinceGopStart = 0;
    e.temporalReference = 0;
    e.previousType = e.currentType;
    e.currentType = f->pictureType;
    e.lastPictureStill = true;
    RotateAdvance(e);
    e.bits.base = output;

    uint64_t bytes = 0;
    for (int attempt = 1; attempt <= 5; ++attempt) {
        // byteTotal runs on across attempts, so the difference from s is the size of this attempt
        // alone.
        const uint64_t s = e.bits.byteTotal;
        e.ctx.rate.StillPictureStart(e.frameWidth, e.frameHeight, budget);
        if (sequenceHeaderDue) PutSequenceHeader(e);
        PutGopHeader(e, t, 1);
        e.RebuildMatricesFor(e.currentType);
        CodeStillPicture(e);
        if (e.codingMode != 2) PutSequenceEndCode(e);
        e.bits.Flush();
        e.bits.bitCount = 0;
        e.pictureStartMark = 0;
        bytes = e.bits.byteTotal - s;
        // The limit stays at the full bit rate while the budget shrinks; with a rate of 0 nothing
        // fits and all five attempts run.
        if (static_cast<int64_t>(8 * bytes) <= limitBits) break;
        // From 400000 the budgets go 320000, 256000, 204800, 163840; the 64-bit product avoids
        // overflow.
        budget = static_cast<int32_t>((4 * static_cast<int64_t>(budget)) / 5);
    }
    e.sequenceEnded = e.codingMode != 2;
    return static_cast<int32_t>(static_cast<uint32_t>(bytes));
}

}  // namespace mpeg1enc
