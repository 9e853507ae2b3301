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

void SetIntraFloor(Mpeg1Encoder& e, const FrameInfo* info) {
    RateController& rc = e.ctx.rate;
    if (rc.Policy() != MbQuantiserPolicy::kSteady || !info->blockMeans) return;
    rc.SetIntraFloorBits(static_cast<double>(DcOnlyIntraBits(info->blockMeans, e.ctx.geometry.mbCount, e.dcSizeTable)));
}

}  // namespace mpeg1enc
