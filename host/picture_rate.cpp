/*
 * Parses a picture rate from text and chooses the signalled rate to code it at. Rates stay integer
 * fractions throughout the planning and are compared by cross-multiplication, so 30000/1001 is
 * never confused with 29.97. The planner first looks for a whole multiple of the input rate in a
 * table, then, under the decimate policy, for half of it. A refusal comes back as a plan with ok
 * false and a message.
 */
#include "picture_rate.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <numeric>

#include "mpeg1enc/host.h"

namespace mpeg1enc {

namespace {

// Matching uses num and den; value is only passed on as the plan's float rate.
struct Rate {
    int32_t num, den;
    float value;
    int32_t code;  // picture_rate
};
// The rates every player takes, then those above 30 that MPEG-1 signals
// too (codes 6..8) but older players and the constrained parameters do not.
constexpr Rate kSignalable[] = {{24000, 1001, 24000.0f / 1001.0f, 1}, {24, 1, 24.0f, 2},
                                {25, 1, 25.0f, 3},
                                {30000, 1001, 30000.0f / 1001.0f, 4}, {30, 1, 30.0f, 5},
                                {50, 1, 50.0f, 6},
                                {60000, 1001, 60000.0f / 1001.0f, 7}, {60, 1, 60.0f, 8}};
// Both a search limit and the highest code left to the library, so the five rates up to 30 must
// stay first in the table with codes 1 to 5.
constexpr int kUpTo30 = 5;
constexpr int kAll = 8;

// Up to 60 coded periods per input picture: rates down to 0.4 pictures/s.
constexpr int32_t kMaxMultiple = 60;

// Needs no reduced fractions: 60/2 equals 30/1 because 60 * 1 == 30 * 2. With 32-bit rates and
// multiples up to 60 the products fit in 64 bits.
bool Equal(int64_t aNum, int64_t aDen, int64_t bNum, int64_t bDen) { return aNum * bDen == bNum * aDen; }

// Sets only the rate fields; the caller sets ok and multiple or decimation.
void Take(const Rate& r, PictureRatePlan* plan) {
    plan->codedNum = r.num;
    plan->codedDen = r.den;
    plan->codedRate = r.value;
    // The library derives codes 1..5 from the rate itself.
    plan->rateCode = r.code > kUpTo30 ? r.code : 0;
}

// The fewest coded periods per input picture that land on one of the first
// `rates` signalable rates.
bool FindMultiple(int64_t num, int64_t den, int rates, PictureRatePlan* plan) {
    // The multiple is the outer loop so that the smallest wins: 5 pictures/s becomes 25 with k =
    // 5, not 30 with k = 6.
    for (int32_t k = 1; k <= kMaxMultiple; ++k) {
        for (int i = 0; i < rates; ++i) {
            if (Equal(num * k, den, kSignalable[i].num, kSignalable[i].den)) {
                Take(kSignalable[i], plan);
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
    // Must come before any matching: Equal would accept 0/0 for every rate, and -25/-1 as 25.
    if (rateNum <= 0 || rateDen <= 0) {
        plan.error = "fps: the picture rate must be positive";
        return plan;
    }
    // Decimation is for players that take 30 pictures/s at most, so under
    // it nothing is coded above 30.
    const bool decimate = policy == MPEG1ENC_RATE_DECIMATE;
    if (FindMultiple(rateNum, rateDen, decimate ? kUpTo30 : kAll, &plan)) {
        plan.ok = true;
        return plan;
    }
    if (decimate) {
        for (int i = 0; i < kUpTo30; ++i) {
            // Halves the rate by doubling the denominator, which stays exact: 60000/2002 equals
            // 30000/1001. The widening comes first so that the doubling cannot overflow.
            if (Equal(rateNum, 2 * static_cast<int64_t>(rateDen), kSignalable[i].num, kSignalable[i].den)) {
                Take(kSignalable[i], &plan);
                plan.decimation = 2;
                plan.ok = true;
                return plan;
            }
        }
    }
    char text[256];
    if (decimate)
        std::snprintf(text, sizeof text,
                      "fps: %d/%d pictures/s cannot be coded at 30 pictures/s or less: neither it nor half of it is "
                      "23.976, 24, 25, 29.97 or 30 (or a whole fraction of one, such as 15 or 12.5)",
                      rateNum, rateDen);
    else
        std::snprintf(text, sizeof text,
                      "fps: %d/%d pictures/s cannot be coded; MPEG-1 signals 23.976, 24, 25, 29.97, 30, 50, 59.94 "
                      "and 60 (and whole fractions of them, such as 15 or 12.5)",
                      rateNum, rateDen);
    plan.error = text;
    return plan;
}

// Writes the outputs only on success.
bool ParsePictureRate(const std::string& text, int32_t* rateNum, int32_t* rateDen) {
    if (text.empty()) return false;
    const std::size_t slash = text.find('/');
    // Nine digits at most, so the value fits int32_t. Signs, spaces and empty parts fail here.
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
    // A second dot lands in frac and fails the digit test. Six decimals keep the scaled number
    // well inside 64 bits.
    if (!digitsOnly(whole) || (dot != std::string::npos && !digitsOnly(frac)) || frac.size() > 6) return false;
    int64_t den = 1;
    for (std::size_t i = 0; i < frac.size(); ++i) den *= 10;
    // "12.5" gives den 10 and num 125, reduced below to 25/2.
    const int64_t num = std::atoll(whole.c_str()) * den + (frac.empty() ? 0 : std::atoll(frac.c_str()));
    // The limit also keeps num within int32_t: below 1001 * 1000000.
    if (num <= 0 || num / den > 1000) return false;
    // Whole numbers skip the test; otherwise "1" would become 1000/1001, as 1.001 is within 0.002
    // of 1.
    if (den > 1 && num % den != 0) {
        // NTSC-family rates are written rounded: 29.97 is 30000/1001.
        const double v = static_cast<double>(num) / static_cast<double>(den) * 1.001;
        // 29.97 * 1.001 = 29.99997 rounds to 30 and is accepted; 12.5 * 1.001 = 12.5125 is too far
        // from 13 and stays a plain decimal.
        const double n = std::round(v);
        // Without n >= 1, "0.001" would round to 0 and yield a zero rate.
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
