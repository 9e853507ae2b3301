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
//
// The two halves are separate so that a pipeline can reduce every picture
// on its own and compare any two reduced pictures later: LowResLuma +
// ReduceLuma for the first, ProbeAgainst for the second.  MotionProbe is
// the sequential form (each picture against the one before).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace mpeg1enc {

// A quarter-size luminance picture.  Every row has kMargin spare bytes on
// either side (zero, never part of a result) so that the SIMD search may
// load whole vectors around a block at the picture's edges.
class LowResLuma {
public:
    static constexpr int32_t kMargin = 16;

    LowResLuma() = default;
    // From the padded frame size (multiples of 16).
    LowResLuma(int32_t paddedWidth, int32_t paddedHeight);

    int32_t width() const { return width_; }
    int32_t height() const { return height_; }
    int32_t stride() const { return stride_; }
    uint8_t* row(int32_t y) { return data_.data() + kMargin + static_cast<std::size_t>(y) * stride_; }
    const uint8_t* row(int32_t y) const { return data_.data() + kMargin + static_cast<std::size_t>(y) * stride_; }
    uint8_t* data() { return row(0); }
    const uint8_t* data() const { return row(0); }

private:
    int32_t width_ = 0, height_ = 0, stride_ = 0;
    std::vector<uint8_t> data_;
};

// Kernel: the rounded mean of each 4x4 block of a padded luminance plane
// (width and height multiples of 16, stride width) into out (stride
// outStride): out[y][x] = (sum + 8) >> 4.
using ReduceLumaFn = void (*)(const uint8_t* luma, int32_t width, int32_t height, uint8_t* out,
                              int32_t outStride);

// Kernel: for every macroblock (4x4 low-resolution block at 4 mx, 4 my) the
// smallest SAD of the current block against the previous picture's blocks
// displaced by up to range samples each way that lie wholly inside the
// picture; written to bestSad in raster order, and their total returned.
// Both planes are lw x lh with the given stride and LowResLuma's margins.
using ProbeSearchFn = uint64_t (*)(const uint8_t* current, const uint8_t* previous, int32_t stride,
                                   int32_t lw, int32_t lh, int32_t range, uint16_t* bestSad);

void ReduceLumaReference(const uint8_t* luma, int32_t width, int32_t height, uint8_t* out, int32_t outStride);
void ReduceLumaSse2(const uint8_t* luma, int32_t width, int32_t height, uint8_t* out, int32_t outStride);
void ReduceLumaAvx2(const uint8_t* luma, int32_t width, int32_t height, uint8_t* out, int32_t outStride);

// The SIMD searches handle ranges up to 4 and hand larger ones to the reference.
uint64_t ProbeSearchReference(const uint8_t* current, const uint8_t* previous, int32_t stride, int32_t lw,
                              int32_t lh, int32_t range, uint16_t* bestSad);
uint64_t ProbeSearchSse2(const uint8_t* current, const uint8_t* previous, int32_t stride, int32_t lw,
                         int32_t lh, int32_t range, uint16_t* bestSad);
uint64_t ProbeSearchAvx2(const uint8_t* current, const uint8_t* previous, int32_t stride, int32_t lw,
                         int32_t lh, int32_t range, uint16_t* bestSad);

// The kernels UsableCpuFeatures() selects.
ReduceLumaFn SelectedReduceLuma();
ProbeSearchFn SelectedProbeSearch();

// Reduces a padded luminance plane (stride = padded width) into out, which
// was made for the same padded size.
void ReduceLuma(const uint8_t* luma, LowResLuma* out);
// The same for the macroblock rows [begin, end) only.
void ReduceLumaRows(const uint8_t* luma, LowResLuma* out, int32_t begin, int32_t end);

// Compares current with previous (same size): bestSad gets one entry per
// macroblock; returns the mean absolute difference per low-resolution
// sample.
double ProbeAgainst(const LowResLuma& current, const LowResLuma& previous, int32_t range,
                    std::vector<uint16_t>* bestSad);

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
    int32_t range_;
    LowResLuma current_, previous_;
    std::vector<uint16_t> bestSad_;
    double meanError_ = 0;
    bool havePrevious_ = false;
    bool measured_ = false;
};

// Rate weights (mbComplexity) of a predicted picture from the probe's SADs
// and the intra weights: about sqrt(s + 1) * I^1.25 / 43 for SAD s and intra
// weight I, and never above I.  What a macroblock costs after motion
// compensation grows with how badly the reduced picture predicts it and
// with the detail that the reduction averages away (a 4x4 mean hides fine
// texture and noise, whose residual the encoder still has to code), so the
// two multiply: a still macroblock weighs a small part of its intra weight,
// a moving flat one little, a moving textured one most.  Fitted to the
// macroblock bits of P and B pictures of synthetic and photographic clips,
// this law keeps the quantiser more even across a picture than one from the
// SAD alone (up to 0.4 dB PSNR-Y at the same rate on moving test patterns).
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
