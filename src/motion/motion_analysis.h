// Motion search of a whole picture ahead of its coding, on worker threads.
//
// The search of a macroblock depends only on the planes and on its left,
// top and top-right neighbours' vectors and best costs (at the levels where
// NeighbourDrivenOnly holds), so worker threads can search a picture as a
// wavefront, a row a few macroblocks behind the row above, while the coding
// thread codes the macroblocks already searched.  In P pictures the
// neighbours' vectors are the search results themselves and every result
// holds.  In B pictures the coder replaces a neighbour's vector by its
// refined vector halved when it predicts from it, which depends on coding
// decisions; the workers guess that decision, and the coder checks with
// MotionEstimator::SamePredictors whether a result was searched from the
// neighbours it really has, searching again itself where not.  Either way
// the stream is the one a single thread makes.
//
// Well ahead of the coder the workers also call the job's `prepare` hook,
// through which the picture coders transform macroblocks ahead; close to it
// they only search, so that a single worker never holds the coder up.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "motion/motion_search.h"
#include "motion/refinement.h"

namespace mpeg1enc {

struct AnalysedMacroblock;

// MotionAnalysisJob::prepare's direction for a B macroblock well ahead of
// the coder that the coder is expected to predict from both directions.
constexpr int32_t kAheadOfBothDirections = -2;

// What one picture's analysis needs.  The planes must stay unchanged while
// it runs, except that the coder may overwrite a macroblock of the current
// picture once it has taken that macroblock's result.
struct MotionAnalysisJob {
    const MotionEstimator* estimator = nullptr;  // configured; its setters are not called meanwhile
    const BlockMatcher* matcher = nullptr;       // copied per thread (kernel and tables)
    const uint8_t* current = nullptr;            // luminance planes
    const uint8_t* reference[2] = {nullptr, nullptr};  // forward, backward
    bool use[2] = {false, false};
    bool bPicture = false;
    int32_t stride = 0;                  // of the luminance planes
    RefinementParams refinement[2];      // per direction
    // B pictures: the quantiser the workers assume for the coder's
    // preference for the previous macroblock's direction, until the coder
    // tells its own.
    int32_t quantiserGuess = 8;
    // B pictures: the coder keeps every searched direction's coded vector
    // halved in the vector fields, whatever it codes, so that the workers
    // need not guess its choice for the next searches (the guess then only
    // picks the direction `prepare` is told).
    bool keepsBothDirections = false;
    // Called on a worker for every macroblock inside the active area once it
    // is searched (a job without directions: for every such macroblock), with
    // the direction the coder is expected to predict it from (0 forward, 1
    // backward; P pictures and jobs without directions 0), or -1 when the
    // worker is too close to the coder to spend the time: the coder's chance
    // to prepare more of the macroblock ahead; kAheadOfBothDirections when
    // it is well ahead but expects the coder to take both directions.  It
    // may read the macroblock's own samples of the current picture.
    void (*prepare)(void* context, int32_t col, int32_t row, int32_t direction, const AnalysedMacroblock& mb) =
        nullptr;
    void* prepareContext = nullptr;
};

// One direction of one macroblock.
struct AnalysedDirection {
    MotionVector full;           // the search's vector, full samples
    uint32_t best = 0, zero = 0;  // the search's costs
    MotionVector coded;          // refined and limited, half samples
    uint32_t cost = 0;           // its cost
    MotionEstimator::Predictors predictors;  // the neighbour values it was searched from
};

// Two cache lines, all the coder reads of a macroblock's search.
struct alignas(64) AnalysedMacroblock {
    AnalysedDirection d[2];
};

class MotionAnalyser {
public:
    MotionAnalyser() = default;
    ~MotionAnalyser();
    MotionAnalyser(const MotionAnalyser&) = delete;
    MotionAnalyser& operator=(const MotionAnalyser&) = delete;

    // Worker threads for the following pictures; 0 turns analysis off.
    // Threads start with the first picture and stop here or at destruction.
    void SetThreads(int32_t count);
    int32_t Threads() const { return wanted_; }

    // Starts a picture; false (nothing started) when analysis is off, a
    // direction is to be searched at a level that is not
    // NeighbourDrivenOnly, or threads cannot start.  A job without
    // directions only calls `prepare`, for every macroblock in any order.
    bool Begin(const MotionAnalysisJob& job);
    // The result of macroblock j (inside the active area), waiting for it;
    // quantiser (if above 0) is the coder's current scale, which B-picture
    // guesses then assume instead of the job's.
    const AnalysedMacroblock& Await(int32_t j, int32_t quantiser = 0);
    // Waits until the workers have finished the picture.
    void End();
    // The coder's scale as last told to Await (or the job's guess): for the
    // workers' hooks, which may work ahead at it.
    int32_t CoderQuantiser() const { return coderQuantiser_.value.load(std::memory_order_relaxed); }

    // Results the coder took as they were, and searches it made again.
    int64_t Taken() const { return tally_.taken; }
    int64_t Redone() const { return tally_.redone; }
    void CountTaken() { ++tally_.taken; }
    void CountRedone() { ++tally_.redone; }

private:
    void Worker();
    void AnalyseRow(const MotionAnalysisJob& job, int32_t row, BlockMatcher matchers[2]);
    void Stop();
    // Preparing a macroblock is worth it only well ahead of the coder: a
    // thread the coder is waiting for searches and moves on, and the coder
    // prepares for itself, so that few threads never slow the coder down.
    bool Ahead(int32_t j) const { return j > coderAt_.value.load(std::memory_order_relaxed) + columns_; }

    int32_t wanted_ = 0;
    std::vector<std::thread> threads_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::condition_variable idle_;
    bool stopping_ = false;
    std::atomic<uint64_t> generation_{0};  // pictures begun; changed under mutex_
    int32_t busy_ = 0;  // workers inside the current picture

    MotionAnalysisJob job_;
    BlockMatcher matcher_;  // the job's matcher, for the threads to copy
    int32_t rows_ = 0, columns_ = 0;
    // Each counter on a cache line of its own: the threads write theirs for
    // every macroblock, and sharing lines would make every read a miss.
    struct alignas(64) Counter {
        std::atomic<int32_t> value{0};
    };
    Counter nextRow_;
    Counter coderAt_;                   // the macroblock the coder asked for last (or a little before)
    Counter coderQuantiser_;            // and its scale then
    std::unique_ptr<Counter[]> done_;   // per row: macroblocks finished
    std::vector<AnalysedMacroblock> results_;
    std::vector<int32_t> field_[2];
    std::vector<uint32_t> best_[2], zero_[2];
    bool active_ = false;

    // The coder's alone, away from the lines the threads write.
    struct alignas(64) Tally {
        int64_t taken = 0, redone = 0;
    };
    Tally tally_;
};

}  // namespace mpeg1enc
