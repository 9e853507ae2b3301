// Decoders as judges of a stream: both must take it whole, every picture
// (I, P and B) must equal what the encoder meant to code within the inverse
// transform's tolerance, and no picture may fall far below the anchors
// around it in quality against its source.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "support/decoders.h"
#include "support/host_stream.h"
#include "yuv_picture.h"

namespace mpeg1enc::testing {

// One picture of the stream in display order.
struct ExpectedPicture {
    char type = 'I';             // of the coded picture shown
    bool repeat = false;         // a skipped picture showing the coded one before it
    const DecodedPicture* intended = nullptr;  // null: not compared (still pictures)
    const YuvPicture* source = nullptr;
    float quantiser = 0;         // the coded picture's average quantiser_scale; 0: unknown
};

// Display order from a host stream and the pictures sent (by display
// index); the result points into both.
std::vector<ExpectedPicture> ExpectedFromHost(const HostStream& stream, const std::vector<YuvPicture>& shown);

struct JudgeLimits {
    // Decoders' inverse transforms may round a sample differently by 1 (I
    // pictures); predicted pictures carry such differences along a chain of
    // P pictures, B pictures those of their references.
    int maxI = 1;
    double shareI = 6.0;     // % of samples of I pictures that may differ at all
    int maxPredicted = 8;
    double meanSquarePredicted = 1.0;
    // A picture whose PSNR-Y against its source is this far below the
    // lower of the anchors around it (after allowing for a coarser
    // quantiser) is coded wrong.
    double qualityMargin = 6.0;
    bool checkQuality = true;
};

struct PictureQuality {
    char type = 'I';
    bool repeat = false;
    double psnr = 0;       // luminance, against the source
    float quantiser = 0;
};

// The pictures (display order) that fall more than `margin` dB below the
// lower of the nearest anchors before and after them (for a P picture, the
// nearest P pictures), the quantiser's share of a drop (6 dB per doubling)
// allowed for.  Pictures at the rate controller's ceiling (an average
// quantiser of 28, where it drops coefficients to stay in the buffer) are
// starved, not judged.  PSNR above 48 dB counts as 48:
// beyond that nothing is visible and flat content would trip the check.
std::vector<std::string> QualityDrops(const std::vector<PictureQuality>& pictures, double margin);

struct Judgement {
    std::vector<std::string> failures;
    PictureDifference i, p, b;          // both decoders against the intended pictures
    std::vector<PictureQuality> quality;  // display order, ffmpeg's decode
    int bBetweenDecoders = 0;           // largest difference of the decoders' B pictures
    DecodeResult ff, lm;                // what each decoder made of the stream
    bool Passed() const { return failures.empty(); }
    double PsnrOf(char type) const;     // mean over pictures of the type (not repeats)
};

// Writes the stream to a scratch file and runs both decoders over it.
Judgement JudgeStream(const std::vector<uint8_t>& bytes, int32_t width, int32_t height,
                      const std::vector<ExpectedPicture>& expected, const JudgeLimits& limits = {});

// PSNR of luminance planes (99 when equal).
double LumaPsnr(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b);

}  // namespace mpeg1enc::testing
