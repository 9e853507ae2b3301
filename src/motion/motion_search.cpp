/*
 * Finds a full-sample vector for one 16x16 luminance block at a time by trying a few likely
 * positions instead of the whole window. Configure turns size, range and level into a kernel, a
 * search type, neighbour limits and cost arrays, and must succeed before any search; SetPlanes
 * then picks the pictures and vector field of one direction. Each search leaves its vector and
 * costs where later blocks read them as predictors, so left and upper neighbours have to be
 * finished first. PredictiveSearchInto runs the same search on a caller's matcher and arrays, and
 * SamePredictors tells whether such a result still holds.
 */
#include "motion/motion_search.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "platform/aligned_alloc.h"

namespace mpeg1enc {

namespace {

// Kernel index and search type per level 0..11, for frames of at most
// 110 592 active samples and for larger ones.
struct LevelRow {
    int32_t kernel, type;
};
constexpr LevelRow kSmallFrameLevels[12] = {{3, 1}, {3, 1}, {3, 1}, {0, 1}, {0, 0}, {0, 0},
                                            {0, 0}, {0, 0}, {0, 2}, {0, 0}, {0, 0}, {0, 0}};
constexpr LevelRow kLargeFrameLevels[12] = {{4, 1}, {3, 1}, {3, 1}, {3, 1}, {3, 1}, {2, 0},
                                            {2, 0}, {0, 0}, {0, 2}, {0, 0}, {0, 0}, {0, 0}};
constexpr int64_t kSmallFrameSamples = 110592;

// Zero-vector threshold bounds and the least gain that keeps a diamond
// walk going.
constexpr int32_t kZeroThresholdLow = 512;
constexpr int32_t kZeroThresholdHigh = 1024;
constexpr int32_t kMinPassGain = 64;

// Pattern entries: offset and the entry at which the next pass starts after
// a move to it, so that a pass only visits positions new around the new
// centre.
struct PatternEntry {
    int32_t dx, dy, next;
};
// After a move by (0, 1), entry 0, the next pass starts at entry 3 and visits 3, 0 and 1. Entry 2,
// (0, -1), would lead back to the old centre, whose cost is known. Reordering the entries breaks
// the `next` indices.
constexpr PatternEntry kSmallDiamond[4] = {{0, 1, 3}, {1, 0, 0}, {0, -1, 1}, {-1, 0, 2}};
constexpr PatternEntry kLargeDiamond[8] = {{0, 2, 6},   {1, 1, 0},   {2, 0, 0},  {1, -1, 2},
                                           {0, -2, 2}, {-1, -1, 4}, {-2, 0, 4}, {-1, 1, 6}};

}  // namespace

MotionEstimator::MotionEstimator(const PredictionOps* prediction, const SadOps* sad) : matcher_(prediction, sad) {}

MotionEstimator::~MotionEstimator() { Release(); }

void MotionEstimator::SetSearchRange(int32_t pos, int32_t neg) {
    rangePos_ = pos;
    rangeNeg_ = neg;
}

void MotionEstimator::SetSearchRangeNow(int32_t pos, int32_t neg) {
    SetSearchRange(pos, neg);
    posLimit_ = pos;
    negLimit_ = neg;
}

void MotionEstimator::SetGeometry(int32_t alignedWidth, int32_t alignedHeight, int32_t activeWidth,
                                  int32_t activeHeight) {
    alignedWidth_ = alignedWidth;
    alignedHeight_ = alignedHeight;
    activeWidth_ = activeWidth;
    activeHeight_ = activeHeight;
}

void MotionEstimator::SetLevel(int32_t level) { searchLevel_ = level; }

bool MotionEstimator::Configure() {
    const bool small = static_cast<int64_t>(activeWidth_) * activeHeight_ <= kSmallFrameSamples;
    // Levels without a row of their own search like the highest ones.
    const int32_t row = searchLevel_ >= 0 && searchLevel_ < 12 ? searchLevel_ : 11;
    const LevelRow& level = small ? kSmallFrameLevels[row] : kLargeFrameLevels[row];
    kernelIndex_ = level.kernel;
    searchType_ = level.type;

    // Overwrites whatever SetSearchRangeNow loaded earlier with the stored range.
    posLimit_ = rangePos_;
    negLimit_ = rangeNeg_;

    if (alignedWidth_ < 16 || alignedHeight_ < 16 || alignedWidth_ % 16 || alignedHeight_ % 16) {
        Release();
        return false;
    }
    mbw_ = alignedWidth_ / 16;
    mbCount_ = mbw_ * (alignedHeight_ / 16);
    // Centres the picture and counts partly covered macroblocks as active. For example, 1080
    // active rows in 1088 give top 4, bottom 1084, firstRow 0 and lastRow (1084 + 15) / 16 - 1 =
    // 67.
    area_.left = (alignedWidth_ - activeWidth_) / 2;
    area_.right = area_.left + activeWidth_;
    area_.top = (alignedHeight_ - activeHeight_) / 2;
    area_.bottom = area_.top + activeHeight_;
    area_.firstCol = area_.left / 16;
    area_.lastCol = (area_.right + 15) / 16 - 1;
    area_.firstRow = area_.top / 16;
    area_.lastRow = (area_.bottom + 15) / 16 - 1;

    matcher_.SelectKernel(kernelIndex_);

    // Checkerboard predictors come from two macroblocks away, on the same
    // colour.
    const int32_t step = searchType_ == kSearchCheckerboard ? 2 : 1;
    offLeft_ = -step;
    offTop_ = -step * mbw_;
    offTopRight_ = -step * mbw_ + step;
    // Sample positions between which the predictors lie inside the active area. With firstCol 0,
    // lastCol 21 and step 1, the left neighbour is read from x = 16 on and the top-right one up to
    // x = 320.
    xMinN_ = (area_.firstCol + step) * 16;
    xMaxN_ = (area_.lastCol - step) * 16;
    yMinN_ = (area_.firstRow + step) * 16;
    exhaustive_ = searchType_ == kSearchExhaustive;

    // The arrays outlive re-configurations; a larger frame than they were
    // made for gets new ones.
    if (!sadStorage_ || sadCapacity_ < mbCount_) {
        // Released before the new allocation, so a failure leaves null pointers and capacity 0,
        // and the next Configure tries again. When the arrays are large enough this block is
        // skipped and their old contents stay until ClearSadArrays.
        Release();
        const int32_t capacity = (mbCount_ + 3) & ~3;  // keeps each array 16-byte aligned
        const size_t bytes = 4 * sizeof(uint32_t) * static_cast<size_t>(capacity);
        sadStorage_ = AlignedAlloc(bytes, 16);
        if (!sadStorage_) return false;
        std::memset(sadStorage_, 0, bytes);
        sadCapacity_ = capacity;
        auto* base = static_cast<uint32_t*>(sadStorage_);
        forwardBest_ = base;
        forwardZero_ = base + capacity;
        backwardBest_ = base + 2 * capacity;
        backwardZero_ = base + 3 * capacity;
    }
    return true;
}

void MotionEstimator::Release() {
    AlignedFree(sadStorage_);
    sadStorage_ = nullptr;
    sadCapacity_ = 0;
    forwardBest_ = forwardZero_ = backwardBest_ = backwardZero_ = nullptr;
}

void MotionEstimator::ClearSadArrays() {
    if (sadStorage_) std::memset(sadStorage_, 0, 4 * sizeof(uint32_t) * static_cast<size_t>(sadCapacity_));
}

void MotionEstimator::SetPlanes(const uint8_t* current, const uint8_t* reference, int32_t* vectorField) {
    matcher_.SetPlanes(current, reference, alignedWidth_);
    matcher_.InvalidateMatchCache();
    vectorField_ = vectorField;
}

// The right and bottom bounds are exclusive, hence the 16 taken off for the block's own size. The
// negative limit is itself negative and is added. In a partly covered border macroblock the
// block's own position can fall outside this window; the zero vector is still tried, because
// PredictiveSearch matches it without asking for the window.
SearchWindow MotionEstimator::WindowAt(int32_t x, int32_t y) const {
    return {std::max(area_.left, x + negLimit_), std::min(area_.right - 16, x + posLimit_),
            std::max(area_.top, y + negLimit_), std::min(area_.bottom - 16, y + posLimit_)};
}

// On checkerboard levels the even colour is searched in full, and the odd colour borrows from
// neighbours that are all even. Only the odd colour uses q here.
void MotionEstimator::SearchForward(int32_t col, int32_t row, int32_t q) {
    const int32_t x = 16 * col, y = 16 * row;
    Vec v;
    if (searchType_ != kSearchCheckerboard || ((col ^ row) & 1) == 0)
        v = PredictiveSearch(matcher_, vectorField_, x, y, forwardBest_, forwardZero_);
    else
        v = NeighbourVectorSearch(x, y, q, forwardBest_, forwardZero_);
    Store(row * mbw_ + col, v);
}

void MotionEstimator::SearchBackward(int32_t col, int32_t row, int32_t q) {
    // The forward search has just used this block position.
    matcher_.InvalidateMatchCache();
    const int32_t x = 16 * col, y = 16 * row, i = row * mbw_ + col;
    Vec v;
    if (searchType_ != kSearchCheckerboard) {
        v = PredictiveSearch(matcher_, vectorField_, x, y, backwardBest_, backwardZero_);
    } else if (((col ^ row) & 1) == 0) {
        // A good forward match makes the backward search not worth its cost.
        if (forwardBest_[i] < static_cast<uint32_t>(std::max(128 * q, 1024))) {
            // With q = 10 the limit is 1280, so a forward cost of 1100 declines the search; with q
            // = 8 or less it is 1024 and the same cost goes on to search. The zero vector stored
            // here is passed over when an odd neighbour looks for candidates.
            backwardBest_[i] = backwardZero_[i] = kNoMatchCost;
            v = {0, 0};
        } else {
            v = PredictiveSearch(matcher_, vectorField_, x, y, backwardBest_, backwardZero_);
        }
    } else {
        v = NeighbourVectorSearch(x, y, q, backwardBest_, backwardZero_);
    }
    Store(i, v);
}

// Writes the caller's field directly, since Store would write this object's. The matcher's cache
// is not invalidated here, so a caller reusing one matcher for other planes has to do that itself.
void MotionEstimator::PredictiveSearchInto(BlockMatcher& matcher, int32_t* vectorField, uint32_t* best,
                                           uint32_t* zero, int32_t col, int32_t row) const {
    const Vec v = PredictiveSearch(matcher, vectorField, 16 * col, 16 * row, best, zero);
    const int32_t i = row * mbw_ + col;
    vectorField[2 * i] = v.x;
    vectorField[2 * i + 1] = v.y;
}

MotionEstimator::Predictors MotionEstimator::PredictorsOf(int32_t col, int32_t row, const int32_t* field,
                                                           const uint32_t* best) const {
    // Each neighbour under its own test: the thresholds read all three only
    // when all three tests pass.
    const int32_t x = 16 * col, y = 16 * row, i = row * mbw_ + col;
    const bool read[3] = {x >= xMinN_, y >= yMinN_, y >= yMinN_ && x <= xMaxN_};
    const int32_t at[3] = {i + offLeft_, i + offTop_, i + offTopRight_};
    Predictors p;
    for (int k = 0; k < 3; ++k) {
        if (!read[k]) continue;
        p.vector[2 * k] = field[2 * at[k]];
        p.vector[2 * k + 1] = field[2 * at[k] + 1];
        p.best[k] = best[at[k]];
    }
    return p;
}

bool MotionEstimator::SamePredictors(int32_t col, int32_t row, uint32_t zeroCost, const Predictors& taken,
                                     const int32_t* field, const uint32_t* best) const {
    // Below the low threshold the search ends before it looks at a neighbour.
    if (static_cast<int32_t>(zeroCost) < kZeroThresholdLow) return true;
    // Neighbours that may not be read are zeros in every result of PredictorsOf, so they cannot
    // cause a mismatch if `taken` came from it for the same macroblock.
    const Predictors now = PredictorsOf(col, row, field, best);
    for (int k = 0; k < 6; ++k)
        if (now.vector[k] != taken.vector[k]) return false;
    for (int k = 0; k < 3; ++k)
        if (now.best[k] != taken.best[k]) return false;
    return true;
}

// Returns the displacement and leaves storing it to the caller, but writes the zero-vector cost at
// once and the best cost on each way out. The stages run from cheap to dear: zero vector, then
// neighbours' vectors or a diamond, then the walk or the exhaustive scan.
MotionEstimator::Vec MotionEstimator::PredictiveSearch(BlockMatcher& matcher, const int32_t* field, int32_t x,
                                                       int32_t y, uint32_t* best, uint32_t* zero) const {
    const int32_t i = (y / 16) * mbw_ + x / 16;
    const int32_t s0 = static_cast<int32_t>(matcher.Match(x, y, x, y));
    zero[i] = static_cast<uint32_t>(s0);
    if (s0 < kZeroThresholdLow) {
        best[i] = static_cast<uint32_t>(s0);
        return {0, 0};
    }
    const SearchWindow w = WindowAt(x, y);

    // The neighbours' values, read in one place for this search and for
    // the check of a search made elsewhere (SamePredictors).
    const Predictors n = PredictorsOf(x / 16, y / 16, field, best);
    int32_t zeroThreshold = kZeroThresholdLow;
    int32_t stopCost = kZeroThresholdLow;
    int32_t sx = 0, sy = 0;
    uint32_t minS = 0;
    if (x >= xMinN_ && y >= yMinN_ && x <= xMaxN_) {
        uint32_t maxS = 0;
        minS = 0xffffffffu;
        for (int k = 0; k < 3; ++k) {
            sx += std::abs(n.vector[2 * k]);
            sy += std::abs(n.vector[2 * k + 1]);
            maxS = std::max(maxS, n.best[k]);
            minS = std::min(minS, n.best[k]);
        }
        // If all three neighbours stand still, their worst cost is accepted for the zero vector,
        // otherwise only their best. Costs 600, 700 and 900 give a threshold of 900 for still
        // neighbours and 600 for moving ones, kept within 512 to 1024.
        const int32_t z = static_cast<int32_t>(sx || sy ? minS : maxS);
        zeroThreshold = std::max(std::min(z, kZeroThresholdHigh), kZeroThresholdLow);
        stopCost = static_cast<int32_t>(maxS);
    }
    stopCost = std::min(stopCost, stopCostCap_);
    if (s0 <= zeroThreshold) {
        best[i] = static_cast<uint32_t>(s0);
        return {0, 0};
    }

    // Neighbours not read stand as (0, 0), which the pattern passes skip.
    const Vec predictors[3] = {{n.vector[0], n.vector[1]}, {n.vector[2], n.vector[3]}, {n.vector[4], n.vector[5]}};
    int32_t longest = 0;
    for (const Vec& p : predictors) longest = std::max(longest, std::abs(p.x) + std::abs(p.y));

    int32_t bx = x, by = y, bestCost = s0;
    // Evaluates a candidate inside the window; true when it ends the search.
    auto consider = [&](int32_t px, int32_t py) {
        if (px < w.xMin || px > w.xMax || py < w.yMin || py > w.yMax) return false;
        const int32_t c = static_cast<int32_t>(matcher.Match(x, y, px, py));
        // Equal costs keep the earlier candidate, so the zero vector wins ties and a repeated
        // predictor changes nothing.
        if (c >= bestCost) return false;
        bestCost = c;
        bx = px;
        by = py;
        return c <= stopCost;
    };

    const PatternEntry* pattern;
    int32_t patternSize;
    // When a neighbour test failed, sx, sy and minS are still 0, so border blocks take the large
    // diamond whatever vectors were read. Otherwise the longest predictor decides: 2 takes the
    // large diamond, more tries the predictors first, 0 or 1 normally takes the small diamond.
    if ((sx == 0 && sy == 0 && minS == 0) || longest == 2) {
        pattern = kLargeDiamond;
        patternSize = 8;
    } else if (longest > 2) {
        // Long vectors demand a better match before stopping: the neighbours' worst cost no longer
        // counts, here or in the walk that follows.
        stopCost = std::min(kZeroThresholdLow, stopCostCap_);
        for (const Vec& p : predictors) {
            if ((p.x != 0 || p.y != 0) && consider(x + p.x, y + p.y)) goto done;
        }
        if (exhaustive_) {
            const int32_t cx = bx, cy = by;
            // Covers offsets -7 to +8 around the best position so far, 256 positions before
            // clipping; the stop cost does not cut it short. Blocks without a predictor longer
            // than 2 never get here and walk a diamond even at this level.
            const int32_t y0 = std::max(w.yMin, cy - 7), y1 = std::min(w.yMax, cy + 8);
            const int32_t x0 = std::max(w.xMin, cx - 7), x1 = std::min(w.xMax, cx + 8);
            for (int32_t py = y0; py <= y1; ++py) {
                for (int32_t px = x0; px <= x1; ++px) {
                    const int32_t c = static_cast<int32_t>(matcher.Match(x, y, px, py));
                    if (c < bestCost) {
                        bestCost = c;
                        bx = px;
                        by = py;
                    }
                }
            }
            goto done;
        }
        pattern = kSmallDiamond;
        patternSize = 4;
    } else {
        pattern = kSmallDiamond;
        patternSize = 4;
    }

    {
        int32_t first = 0, count = patternSize;
        for (;;) {
            const int32_t cx = bx, cy = by, startCost = bestCost;
            int32_t winner = -1;
            for (int32_t k = 0; k < count; ++k) {
                // The mask wraps the index and needs a power-of-two size: first 6 with count 5
                // visits 6, 7, 0, 1, 2.
                const int32_t e = (first + k) & (patternSize - 1);  // sizes 4 and 8
                const int32_t before = bestCost;
                const bool stop = consider(cx + pattern[e].dx, cy + pattern[e].dy);
                if (bestCost != before) winner = e;
                if (stop) goto done;
            }
            // A pass from 1500 to 1440 gains 60 and ends the walk, yet its better position is
            // kept. Going on needs a gain of at least 64, which also guarantees that `winner` is a
            // valid entry below.
            if (startCost - bestCost < kMinPassGain) break;
            first = pattern[winner].next;
            if (patternSize == 4)
                count = 3;
            else
                count = pattern[winner].dx == 0 || pattern[winner].dy == 0 ? 5 : 3;
        }
    }

done:
    best[i] = static_cast<uint32_t>(bestCost);
    return {bx - x, by - y};
}

// Takes the first neighbour vector whose cost is under max(64 * q, 1024), and only if none is, the
// cheapest. No pattern is walked, so the vector is always zero or a copy of a neighbour's.
MotionEstimator::Vec MotionEstimator::NeighbourVectorSearch(int32_t x, int32_t y, int32_t q, uint32_t* best,
                                                            uint32_t* zero) {
    const int32_t col = x / 16, row = y / 16, i = row * mbw_ + col;
    const uint32_t threshold = static_cast<uint32_t>(std::max(64 * q, 1024));
    const uint32_t s0 = matcher_.Match(x, y, x, y);
    zero[i] = s0;
    if (s0 < threshold) {
        best[i] = s0;
        return {0, 0};
    }
    // Left, top, top + 2 columns, top - 2 columns.
    const bool available[4] = {col > 0, row > 0, row > 0 && col < mbw_ - 2, row > 0 && col > 2};
    const int32_t index[4] = {i - 1, i - mbw_, i - mbw_ + 2, i - mbw_ - 2};
    Vec vectors[4] = {{0, 0}, {0, 0}, {0, 0}, {0, 0}};
    uint32_t costs[4] = {kNoMatchCost, kNoMatchCost, kNoMatchCost, kNoMatchCost};
    for (int k = 0; k < 4; ++k) {
        if (!available[k]) continue;
        const Vec v = {vectorField_[2 * index[k]], vectorField_[2 * index[k] + 1]};
        vectors[k] = v;
        const int32_t px = x + v.x, py = y + v.y;
        // The zero vector's cost is already in s0, so it is not matched again. Skipped candidates
        // keep 0xffff and lose to usable ones. Positions are tested against the aligned frame, not
        // the search window.
        if ((v.x == 0 && v.y == 0) || px < 0 || px > alignedWidth_ - 16 || py < 0 || py > alignedHeight_ - 16)
            continue;
        costs[k] = matcher_.Match(x, y, px, py);
        if (costs[k] < threshold) {
            best[i] = costs[k];
            return v;
        }
    }
    // Ties resolve in the order left, top + 2, top - 2, top. Costs of 1500, 0xffff, 1400 and 1400
    // for indices 0 to 3 give a = 3 and b = 2, and index 2 is chosen.
    const int a = costs[3] <= costs[1] ? 3 : 1;
    const int b = costs[0] <= costs[2] ? 0 : 2;
    const int choice = costs[b] <= costs[a] ? b : a;
    if (costs[choice] >= kUnusableMatchCost) {
        best[i] = s0;
        return {0, 0};
    }
    best[i] = costs[choice];
    return vectors[choice];
}

}  // namespace mpeg1enc
