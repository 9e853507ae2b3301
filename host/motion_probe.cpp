#include "motion_probe.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>

namespace mpeg1enc {

namespace {
constexpr uint32_t kMaxSad = 16 * 255;

// 128 * a^0.75 + 32 with a = 3 s / 32, by square roots (correctly rounded,
// so the same on every build).
const uint16_t* WeightTable() {
    static const std::vector<uint16_t> table = [] {
        std::vector<uint16_t> t(kMaxSad + 1);
        for (uint32_t s = 0; s <= kMaxSad; ++s) {
            const double a = 3.0 * s / 32.0;
            t[s] = static_cast<uint16_t>(128.0 * std::sqrt(a * std::sqrt(a)) + 32.5);
        }
        return t;
    }();
    return table.data();
}
}  // namespace

MotionProbe::MotionProbe(int32_t paddedWidth, int32_t paddedHeight, int32_t range)
    : lw_(paddedWidth / 4),
      lh_(paddedHeight / 4),
      cols_(paddedWidth / 16),
      rows_(paddedHeight / 16),
      range_(range),
      current_(static_cast<size_t>(lw_) * lh_),
      previous_(static_cast<size_t>(lw_) * lh_),
      bestSad_(static_cast<size_t>(cols_) * rows_) {}

void MotionProbe::Analyse(const uint8_t* luma) {
    const int32_t pw = lw_ * 4;
    for (int32_t y = 0; y < lh_; ++y) {
        for (int32_t x = 0; x < lw_; ++x) {
            uint32_t sum = 0;
            const uint8_t* p = luma + static_cast<size_t>(y) * 4 * pw + x * 4;
            for (int32_t r = 0; r < 4; ++r, p += pw) sum += p[0] + p[1] + p[2] + p[3];
            current_[static_cast<size_t>(y) * lw_ + x] = static_cast<uint8_t>((sum + 8) >> 4);
        }
    }
    measured_ = havePrevious_;
    if (havePrevious_) {
        uint64_t total = 0;
        for (int32_t my = 0; my < rows_; ++my) {
            for (int32_t mx = 0; mx < cols_; ++mx) {
                const int32_t x0 = mx * 4, y0 = my * 4;
                const uint8_t* c = current_.data() + static_cast<size_t>(y0) * lw_ + x0;
                uint32_t best = UINT32_MAX;
                for (int32_t dy = -range_; dy <= range_; ++dy) {
                    const int32_t y = y0 + dy;
                    if (y < 0 || y + 4 > lh_) continue;
                    for (int32_t dx = -range_; dx <= range_; ++dx) {
                        const int32_t x = x0 + dx;
                        if (x < 0 || x + 4 > lw_) continue;
                        const uint8_t* p = previous_.data() + static_cast<size_t>(y) * lw_ + x;
                        uint32_t sad = 0;
                        for (int32_t r = 0; r < 4; ++r)
                            for (int32_t k = 0; k < 4; ++k)
                                sad += static_cast<uint32_t>(std::abs(c[r * lw_ + k] - p[r * lw_ + k]));
                        // Prefer the zero vector and short vectors on ties.
                        if (sad < best || (sad == best && dx == 0 && dy == 0)) best = sad;
                    }
                }
                bestSad_[static_cast<size_t>(my) * cols_ + mx] = static_cast<uint16_t>(best);
                total += best;
            }
        }
        meanError_ = static_cast<double>(total) / (16.0 * cols_ * rows_);
    } else {
        std::fill(bestSad_.begin(), bestSad_.end(), uint16_t{0});
        meanError_ = 0;
    }
    std::swap(current_, previous_);
    havePrevious_ = true;
}

void PredictedComplexity(const std::vector<uint16_t>& bestSad, const uint16_t* intra, uint16_t* out) {
    const uint16_t* table = WeightTable();
    for (size_t i = 0; i < bestSad.size(); ++i) out[i] = std::min(table[std::min<uint32_t>(bestSad[i], kMaxSad)], intra[i]);
}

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
