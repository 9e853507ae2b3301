/*
 * Estimates how well one picture predicts another, and turns that into macroblock weights and
 * scene-cut decisions. A padded luminance plane is reduced into a LowResLuma, and ProbeAgainst
 * compares two of those, giving one SAD per macroblock and a mean error. PredictedComplexity
 * combines the SADs with the intra weights, while SceneCutDetector follows the mean errors.
 * MotionProbe and SceneCutDetector carry state between calls, so pictures must reach them in
 * sequence; the tables and the kernel choices are built on first use and stay fixed.
 */
#include "motion_probe.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdlib>
#include <cstring>

#include "platform/cpu.h"

namespace mpeg1enc {

namespace {
constexpr uint32_t kMaxSad = 16 * 255;

// Last index of the texture table; PredictedComplexity clamps larger weights to it, so a lookup
// cannot run past the end.
constexpr uint32_t kMaxIntraIndex = 8191;  // the analyser's intra weights stay below 6200

// The two factors of a predicted macroblock's weight (see PredictedComplexity):
// 64 sqrt(s + 1) for the probe's SAD s, and 256 c I^1.25 for the intra weight I,
// with c = 40 / (16^0.5 128^1.25).  Their product over 2^14 is the weight; it
// stays below 2^32 (4089 * 458000).  Square roots only (correctly rounded, so
// the same on every build): I^1.25 = I sqrt(sqrt(I)).
const uint16_t* SadFactorTable() {
    static const std::vector<uint16_t> table = [] {
        // The largest entry is 4089, for s = 4080, so uint16_t holds the whole table.
        std::vector<uint16_t> t(kMaxSad + 1);
        for (uint32_t s = 0; s <= kMaxSad; ++s) t[s] = static_cast<uint16_t>(64.0 * std::sqrt(s + 1.0) + 0.5);
        return t;
    }();
    return table.data();
}

const uint32_t* TextureFactorTable() {
    static const std::vector<uint32_t> table = [] {
        std::vector<uint32_t> t(kMaxIntraIndex + 1);
        const double c = 40.0 / (4.0 * 128.0 * std::sqrt(std::sqrt(128.0)));
        for (uint32_t i = 0; i <= kMaxIntraIndex; ++i) {
            const double v = static_cast<double>(i);
            t[i] = static_cast<uint32_t>(256.0 * c * v * std::sqrt(std::sqrt(v)) + 0.5);
        }
        return t;
    }();
    return table.data();
}
}  // namespace

// The stride adds both margins, so a padded width of 352 gives 88 samples and a stride of 120. The
// initialisers rely on stride_ and height_ being declared before data_. At least one row is
// allocated, which keeps row(0) inside the buffer when the height is 0.
LowResLuma::LowResLuma(int32_t paddedWidth, int32_t paddedHeight)
    : width_(paddedWidth / 4),
      height_(paddedHeight / 4),
      stride_(paddedWidth / 4 + 2 * kMargin),
      data_(static_cast<size_t>(stride_) * std::max(height_, 1)) {}

void ReduceLumaReference(const uint8_t* luma, int32_t width, int32_t height, uint8_t* out, int32_t outStride) {
    const int32_t lw = width / 4, lh = height / 4;
    for (int32_t y = 0; y < lh; ++y) {
        for (int32_t x = 0; x < lw; ++x) {
            uint32_t sum = 0;
            const uint8_t* p = luma + static_cast<size_t>(y) * 4 * width + x * 4;
            for (int32_t r = 0; r < 4; ++r, p += width) sum += p[0] + p[1] + p[2] + p[3];
            // Adding 8 rounds halves up: a sum of 40 (mean 2.5) gives 3. The largest sum, 4080,
            // gives 255, so the cast loses nothing.
            out[static_cast<size_t>(y) * outStride + x] = static_cast<uint8_t>((sum + 8) >> 4);
        }
    }
}

uint64_t ProbeSearchReference(const uint8_t* current, const uint8_t* previous, int32_t stride, int32_t lw,
                              int32_t lh, int32_t range, uint16_t* bestSad) {
    const int32_t cols = lw / 4, rows = lh / 4;
    uint64_t total = 0;
    for (int32_t my = 0; my < rows; ++my) {
        for (int32_t mx = 0; mx < cols; ++mx) {
            const int32_t x0 = mx * 4, y0 = my * 4;
            const uint8_t* c = current + static_cast<std::ptrdiff_t>(y0) * stride + x0;
            // With range >= 0 the zero displacement lies inside the picture for every block, so
            // this start value is always replaced and best ends at 4080 or less, which fits
            // bestSad's 16 bits.
            uint32_t best = UINT32_MAX;
            for (int32_t dy = -range; dy <= range; ++dy) {
                const int32_t y = y0 + dy;
                if (y < 0 || y + 4 > lh) continue;
                for (int32_t dx = -range; dx <= range; ++dx) {
                    const int32_t x = x0 + dx;
                    if (x < 0 || x + 4 > lw) continue;
                    const uint8_t* p = previous + static_cast<std::ptrdiff_t>(y) * stride + x;
                    uint32_t sad = 0;
                    for (int32_t r = 0; r < 4; ++r)
                        for (int32_t k = 0; k < 4; ++k)
                            sad += static_cast<uint32_t>(std::abs(c[r * stride + k] - p[r * stride + k]));
                    best = std::min(best, sad);
                }
            }
            bestSad[static_cast<size_t>(my) * cols + mx] = static_cast<uint16_t>(best);
            total += best;
        }
    }
    return total;
}

ReduceLumaFn SelectedReduceLuma() {
    // Chosen once, on the first call, with the widest usable instruction set tested first. The
    // lambda's return type is deduced, so all the kernels must share exactly one signature.
    static const ReduceLumaFn selected = [] {
        const CpuFeatures& f = UsableCpuFeatures();
        if (f.avx2) return &ReduceLumaAvx2;
        if (f.sse2) return &ReduceLumaSse2;
        return &ReduceLumaReference;
    }();
    return selected;
}

ProbeSearchFn SelectedProbeSearch() {
    static const ProbeSearchFn selected = [] {
        const CpuFeatures& f = UsableCpuFeatures();
        if (f.avx2) return &ProbeSearchAvx2;
        if (f.sse2) return &ProbeSearchSse2;
        return &ProbeSearchReference;
    }();
    return selected;
}

void ReduceLuma(const uint8_t* luma, LowResLuma* out) {
    SelectedReduceLuma()(luma, out->width() * 4, out->height() * 4, out->data(), out->stride());
}

void ReduceLumaRows(const uint8_t* luma, LowResLuma* out, int32_t begin, int32_t end) {
    const int32_t width = out->width() * 4;
    SelectedReduceLuma()(luma + static_cast<std::ptrdiff_t>(16 * begin) * width, width, 16 * (end - begin),
                         out->data() + static_cast<std::ptrdiff_t>(4 * begin) * out->stride(), out->stride());
}

double ProbeAgainst(const LowResLuma& current, const LowResLuma& previous, int32_t range,
                    std::vector<uint16_t>* bestSad) {
    const int32_t cols = current.width() / 4, rows = current.height() / 4;
    bestSad->resize(static_cast<size_t>(cols) * rows);
    const uint64_t total = SelectedProbeSearch()(current.data(), previous.data(), current.stride(), current.width(),
                                                 current.height(), range, bestSad->data());
    // Each macroblock contributes 16 samples: a total of 3168 over 22 x 18 macroblocks gives 0.5.
    return static_cast<double>(total) / (16.0 * cols * rows);
}

MotionProbe::MotionProbe(int32_t paddedWidth, int32_t paddedHeight, int32_t range)
    : range_(range),
      current_(paddedWidth, paddedHeight),
      previous_(paddedWidth, paddedHeight),
      bestSad_(static_cast<size_t>(paddedWidth / 16) * (paddedHeight / 16)) {}

void MotionProbe::Analyse(const uint8_t* luma) {
    ReduceLuma(luma, &current_);
    // Taken before havePrevious_ is set below, so HasPrevious() tells whether this call made a
    // comparison.
    measured_ = havePrevious_;
    if (havePrevious_) {
        meanError_ = ProbeAgainst(current_, previous_, range_, &bestSad_);
    } else {
        // After Reset the vector still holds SADs from before it, so they are cleared here.
        std::fill(bestSad_.begin(), bestSad_.end(), uint16_t{0});
        meanError_ = 0;
    }
    // The picture just reduced becomes the reference, and the older buffer is overwritten by the
    // next call. Swapping exchanges the vectors' storage without copying samples.
    std::swap(current_, previous_);
    havePrevious_ = true;
}

// Both inputs and out are in the same macroblock order, and intra and out need bestSad.size()
// entries. For SAD 15 and intra weight 128 the factors are 256 and 2560, and their product shifted
// by 14 is 40. SAD 4080 with the same weight would give 638, so the cap returns 128.
void PredictedComplexity(const std::vector<uint16_t>& bestSad, const uint16_t* intra, uint16_t* out) {
    const uint16_t* sadFactor = SadFactorTable();
    const uint32_t* textureFactor = TextureFactorTable();
    for (size_t i = 0; i < bestSad.size(); ++i) {
        const uint32_t w = (sadFactor[std::min<uint32_t>(bestSad[i], kMaxSad)] *
                            textureFactor[std::min<uint32_t>(intra[i], kMaxIntraIndex)]) >> 14;
        out[i] = static_cast<uint16_t>(std::min<uint32_t>(w, intra[i]));
    }
}

// A negative average_ means no level is known yet, so the first error only seeds it and is never a
// cut. With an average of 4 the limit is 14: an error of 15 is a cut, while 13 is not and moves
// the average to 6.25. Since a cut clears the average, two calls in a row cannot both return true.
bool SceneCutDetector::Check(double error) {
    if (average_ < 0) {
        average_ = error;
        return false;
    }
    // A cut leaves little to predict from: the error jumps far above what
    // motion and noise gave lately.
    const bool cut = error > 12.0 && error > 3.0 * average_ + 2.0;
    if (cut) average_ = -1;  // the new scene sets its own level
    else average_ = 0.75 * average_ + 0.25 * error;
    return cut;
}

}  // namespace mpeg1enc
