// Full-sample motion search of one macroblock's 16x16 luminance block
// against one reference picture: a predictive pattern search seeded by the
// neighbouring macroblocks' results.
//
// The zero vector is tried first against thresholds taken from the
// neighbours; then either the neighbours' vectors or a diamond pattern,
// walked towards lower cost while a pass gains at least 64.  Search level 8
// replaces the walk after the neighbours' vectors by an exhaustive scan of a
// 16x16 area; faster levels search only one colour of a checkerboard fully
// and give the other colour the best of its neighbours' vectors.  Costs come
// from the block matcher's active kernel; no vector-length term is added.
//
// Per macroblock the search leaves the chosen vector in the caller's vector
// field and two costs in the cost arrays (the chosen vector's and the zero
// vector's); a cost of 0xff00 or more means no usable candidate.
//
// One estimator per encoder object; it is not thread-safe.
#pragma once

#include <cstdint>

#include "motion/block_match.h"
#include "motion/prediction.h"

namespace mpeg1enc {

// Cost of a candidate that was not searched or is unusable.
inline constexpr uint32_t kNoMatchCost = 0xffff;
// Costs from here up mean that no usable candidate was found.
inline constexpr uint32_t kUnusableMatchCost = 0xff00;

enum SearchType : int32_t {
    kSearchPredictive = 0,   // every macroblock: predictive search
    kSearchCheckerboard = 1, // same-parity macroblocks predictive, the others neighbour vectors
    kSearchExhaustive = 2,   // every macroblock: predictive search with the exhaustive stage
};

// The active picture centred in the macroblock-aligned frame, in samples
// (right and bottom exclusive) and in macroblocks (inclusive).
struct ActiveArea {
    int32_t left = 0, right = 0, top = 0, bottom = 0;
    int32_t firstCol = 0, lastCol = -1, firstRow = 0, lastRow = -1;
};

// Inclusive bounds of candidate block positions.
struct SearchWindow {
    int32_t xMin, xMax, yMin, yMax;
};

class MotionEstimator {
public:
    // Caps the cost at which a candidate ends the search (see stopCostCap_);
    // a large cap keeps the classic behaviour.
    void SetStopCostCap(int32_t cap) { stopCostCap_ = cap; }
    // Null tables mean the fastest versions the CPU allows (see BlockMatcher).
    explicit MotionEstimator(const PredictionOps* prediction = nullptr, const SadOps* sad = nullptr);
    ~MotionEstimator();
    MotionEstimator(const MotionEstimator&) = delete;
    MotionEstimator& operator=(const MotionEstimator&) = delete;

    // Setters store only; Configure derives the search state from them.
    void SetSearchRange(int32_t pos, int32_t neg);
    void SetGeometry(int32_t alignedWidth, int32_t alignedHeight, int32_t activeWidth, int32_t activeHeight);
    void SetLevel(int32_t level);
    // Stores the range and loads it into the window limits at once (the
    // picture coders' per-picture or per-direction range).
    void SetSearchRangeNow(int32_t pos, int32_t neg);

    // Chooses kernel and search type from the level (levels outside 0..11
    // behave as 9..11), loads the window limits, derives the active area and
    // neighbour geometry, and allocates the zeroed cost arrays if there are
    // none large enough.  Returns false, leaving no cost arrays, when the
    // geometry is not a whole number of macroblocks (or empty) or the
    // allocation fails; no search may run then.
    bool Configure();
    // Frees the cost arrays.
    void Release();

    bool IsInsideActiveArea(int32_t col, int32_t row) const {
        return col >= area_.firstCol && col <= area_.lastCol && row >= area_.firstRow && row <= area_.lastRow;
    }

    // Before each search direction: the luminance planes of the picture being
    // coded and of the reference (stride = aligned width) and the direction's
    // vector field, one (x, y) pair of full samples per macroblock of the
    // aligned frame.  The searches read earlier macroblocks' entries as
    // predictors.  Also forgets the matcher's cached block, whose running
    // best belongs to the previous planes.
    void SetPlanes(const uint8_t* current, const uint8_t* reference, int32_t* vectorField);

    // Searches macroblock (col, row) with the macroblock's quantiser scale q;
    // writes its vector field entry and its best and zero-vector costs in the
    // forward or backward cost arrays.  The backward search may decline on a
    // good forward match (checkerboard levels), leaving (0, 0) and both
    // backward costs 0xffff.  Call it after the forward search of the same
    // macroblock.
    void SearchForward(int32_t col, int32_t row, int32_t q);
    void SearchBackward(int32_t col, int32_t row, int32_t q);

    // For analysis threads: true when every macroblock gets the predictive
    // search, whose result depends only on the planes, the configuration and
    // its three neighbours' vectors and best costs (checkerboard levels also
    // depend on the quantiser and the forward result).
    bool NeighbourDrivenOnly() const { return searchType_ != kSearchCheckerboard; }
    // The predictive search of (col, row) with another matcher (a copy of
    // Matcher() with the planes set) into the caller's arrays (mbCount
    // entries, indexed like the cost arrays).  Only when NeighbourDrivenOnly.
    // Reads nothing of this object but its configuration, so several threads
    // may call it at once while no setter runs.
    void PredictiveSearchInto(BlockMatcher& matcher, int32_t* vectorField, uint32_t* best, uint32_t* zero,
                              int32_t col, int32_t row) const;
    // The neighbour values the predictive search of (col, row) may read from
    // a vector field and best costs: the left, top and top-right entries
    // where it may read them, zeros elsewhere.
    struct Predictors {
        int32_t vector[6] = {};
        uint32_t best[3] = {};
    };
    Predictors PredictorsOf(int32_t col, int32_t row, const int32_t* field, const uint32_t* best) const;
    // True when a search of (col, row) that took `taken` would read the same
    // from (field, best), so that both give the same result for a block
    // whose zero-vector cost is zeroCost.
    bool SamePredictors(int32_t col, int32_t row, uint32_t zeroCost, const Predictors& taken, const int32_t* field,
                        const uint32_t* best) const;

    // Zeroes all four cost arrays (after each P or B picture).
    void ClearSadArrays();

    // Cost arrays, mbCount entries each, indexed row * mbColumns + col; null
    // without a successful Configure.  Writable: a coder that skips a
    // direction marks it 0xffff.
    uint32_t* ForwardBestSad() { return forwardBest_; }
    uint32_t* ForwardZeroSad() { return forwardZero_; }
    uint32_t* BackwardBestSad() { return backwardBest_; }
    uint32_t* BackwardZeroSad() { return backwardZero_; }
    const uint32_t* ForwardBestSad() const { return forwardBest_; }
    const uint32_t* ForwardZeroSad() const { return forwardZero_; }
    const uint32_t* BackwardBestSad() const { return backwardBest_; }
    const uint32_t* BackwardZeroSad() const { return backwardZero_; }
    int32_t* VectorField() const { return vectorField_; }

    // The matcher, for the coders' exact and half-sample costs against the
    // planes last set.
    BlockMatcher& Matcher() { return matcher_; }
    const BlockMatcher& Matcher() const { return matcher_; }

    // Derived state.
    int32_t KernelIndex() const { return kernelIndex_; }
    int32_t Type() const { return searchType_; }
    int32_t SearchLevel() const { return searchLevel_; }
    int32_t RangePos() const { return rangePos_; }
    int32_t RangeNeg() const { return rangeNeg_; }
    const ActiveArea& Area() const { return area_; }
    int32_t MbColumns() const { return mbw_; }
    int32_t MbCount() const { return mbCount_; }
    // Window of the predictive search for the block at (x, y); empty when
    // xMin > xMax or yMin > yMax.
    SearchWindow WindowAt(int32_t x, int32_t y) const;

private:
    struct Vec {
        int32_t x, y;
    };
    Vec PredictiveSearch(BlockMatcher& matcher, const int32_t* field, int32_t x, int32_t y, uint32_t* best,
                         uint32_t* zero) const;
    Vec NeighbourVectorSearch(int32_t x, int32_t y, int32_t q, uint32_t* best, uint32_t* zero);
    void Store(int32_t index, Vec v) {
        vectorField_[2 * index] = v.x;
        vectorField_[2 * index + 1] = v.y;
    }

    // Settings, in the encoder's terms.
    int32_t rangePos_ = 15;
    int32_t rangeNeg_ = -16;
    int32_t kernelIndex_ = 3;
    int32_t searchType_ = kSearchCheckerboard;
    int32_t alignedWidth_ = 0, alignedHeight_ = 0;
    int32_t activeWidth_ = 0, activeHeight_ = 0;
    int32_t searchLevel_ = 1;

    // Derived by Configure.
    int32_t posLimit_ = 15, negLimit_ = -16;
    int32_t mbw_ = 0, mbCount_ = 0;
    ActiveArea area_;
    int32_t offLeft_ = -1, offTop_ = 0, offTopRight_ = 0;
    int32_t xMinN_ = 0, xMaxN_ = 0, yMinN_ = 0;
    bool exhaustive_ = false;
    // A candidate at or below the neighbours' worst cost ends the search;
    // this caps that cost (the enhanced profile: 256, since a neighbour's
    // vector that is merely good, at 512 and more, can miss an edge).
    int32_t stopCostCap_ = 0x7fffffff;

    BlockMatcher matcher_;
    int32_t* vectorField_ = nullptr;

    void* sadStorage_ = nullptr;
    int32_t sadCapacity_ = 0;  // entries per array
    uint32_t* forwardBest_ = nullptr;
    uint32_t* forwardZero_ = nullptr;
    uint32_t* backwardBest_ = nullptr;
    uint32_t* backwardZero_ = nullptr;
};

}  // namespace mpeg1enc
