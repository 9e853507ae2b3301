// Picture coders: each writes one coded picture (picture header, one slice,
// every macroblock) for the picture in the encoder's current slot.
#pragma once

#include <cstdint>

struct FrameInfo;

namespace mpeg1enc {

class Mpeg1Encoder;

void CodeIPicture(Mpeg1Encoder& e);
// Still pictures: I pictures under the still path's rate control, with no
// reconstruction (a still picture is never a reference).
void CodeStillPicture(Mpeg1Encoder& e);
// P pictures: motion-compensated (or zero-motion in coding mode 10),
// reconstructed in place as the next reference.
void CodePPicture(Mpeg1Encoder& e);
// B pictures: forward, backward (and in mode 10 interpolated) prediction;
// never a reference, so nothing is reconstructed.
void CodeBPicture(Mpeg1Encoder& e);
// A P picture that repeats the forward reference: two zero-vector
// macroblocks, everything between skipped.
void CodeSkippedPicture(Mpeg1Encoder& e);

// Which decisions code the pictures.  Classic: this encoder's original
// ones, what the IMpeg1Encoder interface does unless told otherwise.
// Enhanced: decisions that spend the bits better (host-only extension).
enum class CodingProfile : int32_t { kClassic = 0, kEnhanced = 1 };

// The coders of one profile, chosen at Open; EncodeFrame calls through it.
struct PictureCoders {
    void (*codeI)(Mpeg1Encoder& e) = CodeIPicture;
    void (*codeP)(Mpeg1Encoder& e) = CodePPicture;
    void (*codeB)(Mpeg1Encoder& e) = CodeBPicture;
};
PictureCoders PictureCodersFor(CodingProfile profile);

// The enhanced profile's own coders (enhanced_*.cpp).
void CodePPictureEnhanced(Mpeg1Encoder& e);
void CodeBPictureEnhanced(Mpeg1Encoder& e);

// Tells a steady rate controller (the enhanced profile's) the least the
// next I picture needs, estimated from the block means of the picture
// about to be coded (for an I picture, each of its own macroblocks' least
// too); nothing for another policy.
void SetIntraFloor(Mpeg1Encoder& e, const FrameInfo* info, bool intraPicture);

// Flat-block variance threshold for a quantiser_scale.
int32_t FlatThreshold(bool adaptive, int32_t q);
// At scale 1 a level at raster position 1 or 8 may reach the level cap:
// the macroblock is then coded again at scale 2.
inline bool LowFrequencyLevelCapped(const int16_t* levels) {
    auto capped = [](int16_t v) { return v >= 255 || v <= -255; };
    return capped(levels[1]) || capped(levels[8]);
}
// Sum over all macroblocks of (complexity + 1).
uint32_t WeightSum(const uint16_t* complexity, int32_t mbCount);

}  // namespace mpeg1enc
