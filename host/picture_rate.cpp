#include "picture_rate.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <numeric>

#include "mpeg1enc/host.h"

namespace mpeg1enc {

namespace {

struct Rate {
    int32_t num, den;
    float value;
};
constexpr Rate kSignalable[] = {
    {24000, 1001, 24000.0f / 1001.0f}, {24, 1, 24.0f}, {25, 1, 25.0f}, {30000, 1001, 30000.0f / 1001.0f}, {30, 1, 30.0f}};

// Up to 60 coded periods per input picture: rates down to 0.4 pictures/s.
constexpr int32_t kMaxMultiple = 60;

bool Equal(int64_t aNum, int64_t aDen, int64_t bNum, int64_t bDen) { return aNum * bDen == bNum * aDen; }

bool FindMultiple(int64_t num, int64_t den, PictureRatePlan* plan) {
    for (int32_t k = 1; k <= kMaxMultiple; ++k) {
        for (const Rate& r : kSignalable) {
            if (Equal(num * k, den, r.num, r.den)) {
                plan->codedNum = r.num;
                plan->codedDen = r.den;
                plan->codedRate = r.value;
                plan->multiple = k;
                return true;
            }
        }
    }
    return false;
}

}  // namespace

PictureRatePlan PlanPictureRate(int32_t rateNum, int32_t rateDen, int32_t policy) {
    PictureRatePlan plan;
    if (rateNum <= 0 || rateDen <= 0) {
        plan.error = "fps: the picture rate must be positive";
        return plan;
    }
    if (FindMultiple(rateNum, rateDen, &plan)) {
        plan.ok = true;
        return plan;
    }
    if (policy == MPEG1ENC_RATE_DECIMATE) {
        for (const Rate& r : kSignalable) {
            if (Equal(rateNum, 2 * static_cast<int64_t>(rateDen), r.num, r.den)) {
                plan.codedNum = r.num;
                plan.codedDen = r.den;
                plan.codedRate = r.value;
                plan.decimation = 2;
                plan.ok = true;
                return plan;
            }
        }
    }
    char text[256];
    std::snprintf(text, sizeof text,
                  "fps: %d/%d pictures/s cannot be coded; MPEG-1 signals 23.976, 24, 25, 29.97 and 30 "
                  "(and whole fractions of them, such as 15 or 12.5)%s",
                  rateNum, rateDen,
                  policy == MPEG1ENC_RATE_DECIMATE ? "; half of this rate is not signalable either"
                                                   : "; rate_policy decimate codes 50, 59.94 or 60 at half rate");
    plan.error = text;
    return plan;
}

bool ParsePictureRate(const std::string& text, int32_t* rateNum, int32_t* rateDen) {
    if (text.empty()) return false;
    const std::size_t slash = text.find('/');
    auto digitsOnly = [](const std::string& s) {
        if (s.empty() || s.size() > 9) return false;
        for (char c : s)
            if (c < '0' || c > '9') return false;
        return true;
    };
    if (slash != std::string::npos) {
        const std::string a = text.substr(0, slash), b = text.substr(slash + 1);
        if (!digitsOnly(a) || !digitsOnly(b)) return false;
        int64_t n = std::atoll(a.c_str()), d = std::atoll(b.c_str());
        if (n <= 0 || d <= 0) return false;
        const int64_t g = std::gcd(n, d);
        *rateNum = static_cast<int32_t>(n / g);
        *rateDen = static_cast<int32_t>(d / g);
        return true;
    }
    const std::size_t dot = text.find('.');
    const std::string whole = text.substr(0, dot);
    const std::string frac = dot == std::string::npos ? "" : text.substr(dot + 1);
    if (!digitsOnly(whole) || (dot != std::string::npos && !digitsOnly(frac)) || frac.size() > 6) return false;
    int64_t den = 1;
    for (std::size_t i = 0; i < frac.size(); ++i) den *= 10;
    const int64_t num = std::atoll(whole.c_str()) * den + (frac.empty() ? 0 : std::atoll(frac.c_str()));
    if (num <= 0 || num / den > 1000) return false;
    if (den > 1 && num % den != 0) {
        // NTSC-family rates are written rounded: 29.97 is 30000/1001.
        const double v = static_cast<double>(num) / static_cast<double>(den) * 1.001;
        const double n = std::round(v);
        if (n >= 1 && std::fabs(v - n) < 0.002) {
            *rateNum = static_cast<int32_t>(n) * 1000;
            *rateDen = 1001;
            return true;
        }
    }
    const int64_t g = std::gcd(num, den);
    *rateNum = static_cast<int32_t>(num / g);
    *rateDen = static_cast<int32_t>(den / g);
    return true;
}

}  // namespace mpeg1enc
