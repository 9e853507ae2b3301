/*
 * Packs the header fields into the encoder's bit writer and pads the end of a picture with zero
 * bits. Each function that writes a start code aligns first, so the 32-bit code begins on a byte
 * boundary whatever was written before. Field values are mostly passed on unchecked and must
 * already fit their widths. The stuffing step also exchanges positions and bit counts with the
 * rate controller, in a fixed order.
 */
#include "bitstream/headers.h"

#include <algorithm>

#include "interface/encoder.h"

namespace mpeg1enc {

// The bands leave out exactly 23.0 and include their lower ends from 24 up. 29.97 reaches code 4
// by falling through, as do 15, 50 and 60.
int32_t PictureRateCode(float r) {
    if (r > 23.0f && r < 24.0f) return 1;
    if (r >= 24.0f && r < 25.0f) return 2;
    if (r >= 25.0f && r < 26.0f) return 3;
    if (r >= 30.0f && r < 31.0f) return 5;
    return 4;
}

uint32_t GopTimeCode(int32_t t, int32_t rate) {
    // time_code_pictures counts 0..59: a rate above 60 (which no picture_rate
    // code signals) counts as 60, else the code runs out of range.
    rate = std::clamp(rate, 1, 60);
    int64_t seconds, pictures;
    if (t >= 0) {
        seconds = t / 1000;
        pictures = ((t % 1000) * static_cast<int64_t>(rate) + 500) / 1000;
        // Rounding can reach a full second: 999 ms at 30 per second gives 30470 / 1000 = 30, which
        // must carry, since valid picture numbers stop at rate - 1.
        if (pictures >= rate) {
            seconds += 1;
            pictures = 0;
        }
    } else {
        // Widened before negating, because -INT32_MIN does not fit in 32 bits. At rate 25, t = -75
        // gives second 3, picture 0.
        const int64_t count = -static_cast<int64_t>(t);
        seconds = count / rate;
        pictures = count % rate;
    }
    const int64_t minutesTotal = seconds / 60;
    const int64_t hoursTotal = minutesTotal / 60;
    const uint32_t hours = static_cast<uint32_t>(hoursTotal % 24);
    const uint32_t minutes = static_cast<uint32_t>(minutesTotal % 60);
    const uint32_t secs = static_cast<uint32_t>(seconds % 60);
    // Each part is already within its own bits, so the additions cannot carry into a neighbour.
    // 1:02:03, picture 1 gives 524288 + 16384 + 4096 + 192 + 1 = 544961.
    return (hours << 19) + (minutes << 13) + (1u << 12) + (secs << 6) + static_cast<uint32_t>(pictures);
}

void PutSequenceHeader(Mpeg1Encoder& e) {
    BitWriter& b = e.bits;
    b.AlignForStartCode();
    b.PutBits(kSequenceHeaderCode, 32);
    b.PutBits(static_cast<uint32_t>(e.frameWidth), 12);
    b.PutBits(static_cast<uint32_t>(e.frameHeight), 12);
    b.PutBits(static_cast<uint32_t>(e.pelAspectCode), 4);
    // A positive override wins over the code derived from the float rate.
    const int32_t rateCode = e.pictureRateCodeOverride > 0 ? e.pictureRateCodeOverride : PictureRateCode(e.pictureRate);
    b.PutBits(static_cast<uint32_t>(rateCode), 4);
    b.PutBits(static_cast<uint32_t>(e.bitRateField), 18);
    // The marker bit, fixed at 1.
    b.PutBits(1, 1);
    b.PutBits(static_cast<uint32_t>(e.vbvSizeCode), 10);
    b.PutBits(e.constrainedFlag, 1);
    b.PutBits(0, 1);  // load_intra_quantizer_matrix
    b.PutBits(0, 1);  // load_non_intra_quantizer_matrix
}

// The sign of time selects milliseconds or a picture count, and any nonzero closedGop is written
// as 1.
void PutGopHeader(Mpeg1Encoder& e, int32_t time, uint8_t closedGop) {
    BitWriter& b = e.bits;
    b.AlignForStartCode();
    b.PutBits(kGroupStartCode, 32);
    // drop_frame_flag 0 is the top bit of the 25-bit time code.
    b.PutBits(GopTimeCode(time, e.integerRate), 25);
    b.PutBits(closedGop ? 1u : 0u, 1);
    b.PutBits(0, 1);  // broken_link
}

void PutSequenceEndCode(Mpeg1Encoder& e) {
    e.bits.AlignForStartCode();
    e.bits.PutBits(kSequenceEndCode, 32);
}

void PutPictureHeader(BitWriter& b, const PictureHeaderFields& f) {
    b.AlignForStartCode();
    b.PutBits(kPictureStartCode, 32);
    // temporal_reference is a 10-bit field: reduce here so a larger host
    // value cannot spill into the fields that follow.
    b.PutBits(static_cast<uint32_t>(f.temporalReference) & 0x3FF, 10);
    b.PutBits(static_cast<uint32_t>(f.type), 3);
    b.PutBits(static_cast<uint32_t>(f.vbvDelay) & 0xFFFF, 16);
    if (f.type == 2 || f.type == 3) {
        b.PutBits(f.forward.fullPel, 1);
        b.PutBits(static_cast<uint32_t>(f.forward.fCode), 3);
    }
    if (f.type == 3) {
        b.PutBits(f.backward.fullPel, 1);
        b.PutBits(static_cast<uint32_t>(f.backward.fCode), 3);
    }
    b.PutBits(0, 1);  // extra_bit_picture
}

void PutSliceHeader(Mpeg1Encoder& e, int32_t row, int32_t quantiserScale) {
    BitWriter& b = e.bits;
    b.AlignForStartCode();
    // Rows count from 0: row 4 gives 0x00000105. Slice start codes end at 0x000001AF, so row must
    // not exceed 174.
    b.PutBits(kSliceStartCode + static_cast<uint32_t>(row), 32);
    b.PutBits(static_cast<uint32_t>(quantiserScale), 5);
    b.PutBits(0, 1);  // extra_bit_slice
}

void StuffPictureEnd(Mpeg1Encoder& e) {
    BitWriter& b = e.bits;
    const int32_t pad = b.ByteAlign();
    // Taken after the alignment, so the position already includes the pad bits. The controller
    // gets it before it is asked for a request.
    int64_t position = static_cast<int64_t>(8 * b.byteTotal);
    e.ctx.rate.SetStreamBitPosition(position);
    const int32_t requested = e.ctx.rate.StuffingRequest();
    int32_t n = requested;
    while (n >= 32) {
        b.PutBits(0, 32);
        n -= 32;
    }
    // The remainder goes out in whole bytes: 40 bits are one 32-bit word and one byte. The
    // position below adds the request itself, so it matches the bits written only for multiples of
    // 8.
    while (n > 0) {
        b.PutBits(0, 8);
        n -= 8;
    }
    position += requested;
    e.ctx.rate.SetStreamBitPosition(position);
    // The pad counts here too, because alignment bits also leave the modelled buffer.
    e.ctx.rate.StuffingDone(pad + requested);
}

}  // namespace mpeg1enc
