#include "rate_model.h"

#include <algorithm>

namespace mpeg1enc {

namespace {
// B pictures are aimed this much coarser than their complexity share: nothing
// is predicted from them.  1.4 measured best on the comparison clips (2.0 lost
// 0.1-0.15 dB PSNR-Y at 1150 kbit/s CIF).
constexpr double kB = 1.4;
}

RateModel::RateModel(int32_t gopLength, int32_t bFrames, double bitsPerPicture) {
    const int32_t n = std::max(gopLength, 1);
    const int32_t anchors = (n + bFrames) / (bFrames + 1);
    nominal_[0] = 1;
    nominal_[1] = std::max(anchors - 1, 0);
    nominal_[2] = n - anchors;
    // Starting point: the ratios of typical content (an I picture several
    // times a P picture, a B picture a little under a P picture), at quantiser
    // 8 for the nominal bits per picture.
    x_[0] = 160.0 * bitsPerPicture / 46.0;
    x_[1] = 60.0 * bitsPerPicture / 46.0;
    x_[2] = 42.0 * bitsPerPicture / 46.0;
}

void RateModel::GopStart() { coded_[0] = coded_[1] = coded_[2] = 0; }

float RateModel::ShareFor(char type) const {
    const int t = Index(type);
    double total = 0;
    for (int k = 0; k < 3; ++k) {
        int32_t remaining = std::max(nominal_[k] - coded_[k], 0);
        if (k == t) remaining = std::max(remaining, 1);
        total += remaining * x_[k] / (k == 2 ? kB : 1.0);
    }
    const double own = x_[t] / (t == 2 ? kB : 1.0);
    return total > 0 ? static_cast<float>(std::clamp(own / total, 0.0, 1.0)) : 1.0f;
}

void RateModel::Update(char type, int64_t bits, double averageQuantiser) {
    const int t = Index(type);
    ++coded_[t];
    if (averageQuantiser >= 1.0 && bits > 0) x_[t] = static_cast<double>(bits) * averageQuantiser;
}

}  // namespace mpeg1enc
