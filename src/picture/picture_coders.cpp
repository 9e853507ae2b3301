#include "picture/picture_coders.h"

#include "bitstream/macroblock_writer.h"
#include "interface/encoder.h"

namespace mpeg1enc {

PictureCoders PictureCodersFor(CodingProfile profile) {
    PictureCoders c;
    if (profile == CodingProfile::kEnhanced) {
        c.codeP = CodePPictureEnhanced;
        c.codeB = CodeBPictureEnhanced;
    }
    return c;
}

void SetIntraFloor(Mpeg1Encoder& e, const FrameInfo* info, bool intraPicture) {
    RateController& rc = e.ctx.rate;
    if (rc.Policy() != MbQuantiserPolicy::kSteady || !info->blockMeans) return;
    const int32_t n = e.ctx.geometry.mbCount;
    if (intraPicture) {
        // This picture's own macroblocks at their least.
        e.dcOnlyBits.resize(static_cast<std::size_t>(n));
        DcOnlyIntraBits(info->blockMeans, n, e.dcSizeTable, e.dcOnlyBits.data());
        rc.SetIntraMacroblockBits(e.dcOnlyBits.data());
    } else {
        rc.SetIntraFloorBits(static_cast<double>(DcOnlyIntraBits(info->blockMeans, n, e.dcSizeTable)));
        // The enhanced P and B coders skip every macroblock but each row's
        // first and last at their least; those two keep the prediction
        // (an address increment across the row, the type, two small
        // vector differences).
        constexpr double kHeaderBits = 128;  // picture and slice headers, stuffing to a byte
        constexpr double kUnskippedMbBits = 24;
        rc.SetLeastPictureBits(kHeaderBits + 2 * kUnskippedMbBits * e.ctx.geometry.mbRows);
    }
}

}  // namespace mpeg1enc
