// A repeated picture: a P picture whose first and last macroblocks are
// coded as forward, zero vector, no coefficients, with every macroblock in
// between skipped, so a decoder shows the forward reference again.
#include "bitstream/headers.h"
#include "interface/encoder.h"
#include "picture/picture_coders.h"
#include "sequencing/sequencing.h"

namespace mpeg1enc {

void CodeSkippedPicture(Mpeg1Encoder& e) {
    BitWriter& bw = e.bits;
    RateController& rc = e.ctx.rate;
    const bool rateControl = e.bitRate > 0;
    const int32_t n = e.ctx.geometry.mbCount;
    const int32_t b0 = bw.bitCount;
    if (rateControl) rc.PictureStart('p', 0.0f, 1);
    WritePictureHeader(e, 2);
    PutSliceHeader(e, 0, e.quantiserScaleP);
    constexpr int32_t kForwardNotCoded = 2;
    PutAddressIncrement(bw, 1);
    PutPMbType(bw, kForwardNotCoded);
    bw.PutBits(1, 1);  // motion_horizontal_forward_code 0
    bw.PutBits(1, 1);  // motion_vertical_forward_code 0
    // With a single macroblock the first is also the last: writing a second
    // one with an empty increment would put a macroblock beyond the picture.
    if (n > 1) {
        PutAddressIncrement(bw, n - 1);
        PutPMbType(bw, kForwardNotCoded);
        bw.PutBits(1, 1);
        bw.PutBits(1, 1);
    }
    bw.ByteAlign();
    if (rateControl) {
        rc.PictureEnd('p', bw.bitCount - b0);
        StuffPictureEnd(e);
    }
}

}  // namespace mpeg1enc
