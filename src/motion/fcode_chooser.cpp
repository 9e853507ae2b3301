#include "motion/fcode_chooser.h"

#include <cstdlib>

#include "bitstream/macroblock_writer.h"

namespace mpeg1enc {
namespace {

// What a searched vector costs whose reach, with a quarter (and 2 units)
// in hand for motion that grows, passes the range's limit: 64 bits at the
// limit, more as the motion needs more of it, so that a wider range never
// costs more here and motion beyond every range keeps the widest.
int64_t EdgeBits(int32_t magnitude, int32_t limit) {
    const int64_t needed = magnitude + magnitude / 4 + 2;
    return needed > limit ? 64 * needed / (limit + 1) : 0;
}

}  // namespace

int32_t FCodeChooser::Clamp(int32_t v) {
    const int32_t m = std::abs(v);
    return m < kMaxMagnitude ? m : kMaxMagnitude;
}

void FCodeChooser::Reset() {
    StartPicture();
    observed_ = false;
}

void FCodeChooser::StartPicture() {
    differences_.fill(0);
    searched_.fill(0);
}

void FCodeChooser::AddDifference(int32_t dx, int32_t dy) {
    ++differences_[Clamp(dx)];
    ++differences_[Clamp(dy)];
}

void FCodeChooser::AddSearched(int32_t x, int32_t y) {
    const int32_t ax = Clamp(x), ay = Clamp(y);
    ++searched_[ax > ay ? ax : ay];
}

void FCodeChooser::EndPicture() {
    lastDifferences_ = differences_;
    lastSearched_ = searched_;
    observed_ = true;
}

int32_t FCodeChooser::Choose(int32_t ceiling) const {
    if (!observed_ || ceiling <= 1) return ceiling;
    int32_t best = ceiling;
    int64_t bestBits = INT64_MAX;
    // From the ceiling down, so that a tie keeps the wider range.
    for (int32_t c = ceiling; c >= 1; --c) {
        const VectorCodeParams p = VectorCodeParams::FromFCode(c, 0);
        const int32_t limit = 16 * p.f - 1;
        int64_t bits = 0;
        for (int32_t m = 0; m <= kMaxMagnitude; ++m) {
            // A difference wraps into the range as the code does.
            if (lastDifferences_[m] != 0)
                bits += int64_t{lastDifferences_[m]} * MotionComponentBits(m % (32 * p.f), p);
            if (lastSearched_[m] != 0) bits += EdgeBits(m, limit) * lastSearched_[m];
        }
        if (bits < bestBits) {
            bestBits = bits;
            best = c;
        }
    }
    return best;
}

}  // namespace mpeg1enc
