// An inexpensive look at how each picture differs from the one before it
// in display order, for the host's decisions before the encoder codes it:
// the luminance at a quarter of the size in each direction (one sample per
// 4x4 block), and per macroblock (4x4 samples there) the smallest sum of
// absolute differences against the previous picture over a search of up
// to +-4 samples (+-16 full-size samples).
//
// From it come the macroblock weights of P and B pictures (the bits a
// macroblock needs grow with its prediction error, not with its texture)
// and the scene-cut test (a prediction error far above the recent ones).
#pragma once

#include <cstdint>
#include <vector>

namespace mpeg1enc {

class MotionProbe {
public:
    // Padded frame size (multiples of 16); range in low-resolution samples
    // (0 for an encoder that codes no motion).
    MotionProbe(int32_t paddedWidth, int32_t paddedHeight, int32_t range = 4);

    // Analyses the luminance plane of a padded frame (stride paddedWidth)
    // against the previous call's picture, then keeps it as the previous one.
    void Analyse(const uint8_t* luma);
    bool HasPrevious() const { return measured_; }

    // Per macroblock (raster order): the best low-resolution SAD of the last
    // Analyse (16 samples each, 0..4080); zeros before a previous picture exists.
    const std::vector<uint16_t>& BestSad() const { return bestSad_; }
    // Mean absolute difference per low-resolution sample of the last Analyse.
    double MeanError() const { return meanError_; }

    // Forgets the previous picture (a new scene or stream).
    void Reset() { measured_ = havePrevious_ = false; }

private:
    int32_t lw_, lh_, cols_, rows_, range_;
    std::vector<uint8_t> current_, previous_;
    std::vector<uint16_t> bestSad_;
    double meanError_ = 0;
    bool havePrevious_ = false;
    bool measured_ = false;
};

// Rate weights (mbComplexity) of a predicted picture from the probe's SADs,
// each at most the macroblock's intra weight: the residual amplitude a
// (about 3/32 of the SAD) counts as a^0.75 like a block deviation does for
// intra weights, on a smaller fixed overhead (32) since well-predicted
// macroblocks are skipped or nearly so.
void PredictedComplexity(const std::vector<uint16_t>& bestSad, const uint16_t* intra, uint16_t* out);

// Scene-cut test over a sequence of MeanError values.
class SceneCutDetector {
public:
    // True when error is a cut: well above the recent errors and large.
    bool Check(double error);
    void Reset() { average_ = -1; }

private:
    double average_ = -1;
};

}  // namespace mpeg1enc
