#include "motion/motion_analysis.h"

#include <algorithm>
#include <system_error>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

namespace mpeg1enc {

namespace {

constexpr uint32_t kNoCost = 65535;
constexpr int kForward = 1, kBackward = 2;

inline void Pause() {
#if defined(__x86_64__) || defined(__i386__)
    _mm_pause();
#endif
}

// Waits until the counter reaches at least `value`: a short spin (the
// other side is usually a microsecond or two away), then yielding the core
// (with more threads than cores the one waited for may need it), then a
// futex wait.
void WaitAtLeast(const std::atomic<int32_t>& counter, int32_t value) {
    for (int spin = 0; spin < 256; ++spin) {
        if (counter.load(std::memory_order_acquire) >= value) return;
        Pause();
    }
    for (int turn = 0; turn < 64; ++turn) {
        if (counter.load(std::memory_order_acquire) >= value) return;
        std::this_thread::yield();
    }
    for (;;) {
        const int32_t seen = counter.load(std::memory_order_acquire);
        if (seen >= value) return;
        counter.wait(seen, std::memory_order_acquire);
    }
}

}  // namespace

MotionAnalyser::~MotionAnalyser() { Stop(); }

void MotionAnalyser::SetThreads(int32_t count) {
    count = std::max(count, 0);
    if (count == wanted_) return;
    Stop();
    wanted_ = count;
}

void MotionAnalyser::Stop() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    for (std::thread& t : threads_) t.join();
    threads_.clear();
    stopping_ = false;
}

bool MotionAnalyser::Begin(const MotionAnalysisJob& job) {
    const bool searching = job.use[0] || job.use[1];
    if (wanted_ <= 0 || !job.estimator || !job.matcher || (searching && !job.estimator->NeighbourDrivenOnly()))
        return false;
    if (threads_.empty()) {
        try {
            for (int32_t i = 0; i < wanted_; ++i) threads_.emplace_back([this] { Worker(); });
        } catch (const std::system_error&) {
            Stop();
            wanted_ = 0;  // single-threaded from now on: the stream is the same
            return false;
        }
    }
    const int32_t columns = job.estimator->MbColumns();
    const int32_t count = job.estimator->MbCount();
    if (columns <= 0 || count <= 0) return false;
    const int32_t rows = count / columns;
    if (rows != rows_ || !done_) done_ = std::make_unique<Counter[]>(static_cast<size_t>(rows));
    rows_ = rows;
    columns_ = columns;
    for (int32_t r = 0; r < rows_; ++r) done_[r].value.store(0, std::memory_order_relaxed);
    const size_t n = static_cast<size_t>(count);
    results_.resize(n);
    for (int d = 0; d < 2; ++d) {
        field_[d].resize(2 * n);
        best_[d].resize(n);
        zero_[d].resize(n);
    }
    nextRow_.value.store(0, std::memory_order_relaxed);
    coderAt_.value.store(-1, std::memory_order_relaxed);
    coderQuantiser_.value.store(job.quantiserGuess, std::memory_order_relaxed);
    {
        std::lock_guard<std::mutex> lock(mutex_);
        job_ = job;
        // Copied here: the coder may set the estimator's matcher up for
        // searches of its own while the threads copy theirs.
        matcher_ = *job.matcher;
        busy_ = static_cast<int32_t>(threads_.size());
        ++generation_;
    }
    wake_.notify_all();
    active_ = true;
    return true;
}

const AnalysedMacroblock& MotionAnalyser::Await(int32_t j, int32_t quantiser) {
    // Told every eighth macroblock: enough for the threads' estimates, and
    // fewer writes to a line they read.
    if ((j & 7) == 0) {
        coderAt_.value.store(j, std::memory_order_relaxed);
        if (quantiser > 0) coderQuantiser_.value.store(quantiser, std::memory_order_relaxed);
    }
    WaitAtLeast(done_[j / columns_].value, j % columns_ + 1);
    // The next one is usually being finished on another core: ask for its
    // lines now.
    if (j + 1 < static_cast<int32_t>(results_.size())) {
        const char* next = reinterpret_cast<const char*>(&results_[static_cast<size_t>(j) + 1]);
        __builtin_prefetch(next);
        __builtin_prefetch(next + 64);
    }
    return results_[static_cast<size_t>(j)];
}

void MotionAnalyser::End() {
    if (!active_) return;
    std::unique_lock<std::mutex> lock(mutex_);
    idle_.wait(lock, [this] { return busy_ == 0; });
    active_ = false;
}

void MotionAnalyser::Worker() {
    uint64_t seen = 0;
    for (;;) {
        MotionAnalysisJob job;
        BlockMatcher matchers[2];
        // The next picture usually follows within a fraction of a
        // millisecond: a short spin spares the wake-up latency of a sleep.
        for (int spin = 0; spin < 1024 && generation_.load(std::memory_order_relaxed) == seen; ++spin) Pause();
        for (int turn = 0; turn < 64 && generation_.load(std::memory_order_relaxed) == seen; ++turn)
            std::this_thread::yield();
        {
            std::unique_lock<std::mutex> lock(mutex_);
            wake_.wait(lock, [&] { return stopping_ || generation_.load(std::memory_order_relaxed) != seen; });
            if (stopping_) return;
            seen = generation_.load(std::memory_order_relaxed);
            job = job_;
            matchers[0] = matchers[1] = matcher_;
        }
        for (int d = 0; d < 2; ++d) {
            matchers[d].SetPlanes(job.current, job.reference[d], job.stride);
            matchers[d].InvalidateMatchCache();
        }
        for (;;) {
            const int32_t row = nextRow_.value.fetch_add(1, std::memory_order_relaxed);
            if (row >= rows_) break;
            AnalyseRow(job, row, matchers);
        }
        {
            std::lock_guard<std::mutex> lock(mutex_);
            --busy_;
        }
        idle_.notify_all();
    }
}

void MotionAnalyser::AnalyseRow(const MotionAnalysisJob& job, int32_t row, BlockMatcher matchers[2]) {
    const MotionEstimator& me = *job.estimator;
    int prevType = kForward;  // a guess: the row above ended who knows how
    for (int32_t col = 0; col < columns_; ++col) {
        // The top-right neighbour must be final.
        if (row > 0 && (job.use[0] || job.use[1])) WaitAtLeast(done_[row - 1].value, std::min(col + 2, columns_));
        const int32_t j = row * columns_ + col;
        if (!me.IsInsideActiveArea(col, row)) {
            prevType = kForward;
        } else {
            AnalysedMacroblock& a = results_[static_cast<size_t>(j)];
            int64_t cost[2] = {kNoCost, kNoCost};
            for (int d = 0; d < 2; ++d) {
                if (!job.use[d]) {
                    best_[d][j] = zero_[d][j] = kNoCost;
                    continue;
                }
                BlockMatcher& m = matchers[d];
                m.InvalidateMatchCache();
                AnalysedDirection& o = a.d[d];
                o.predictors = me.PredictorsOf(col, row, field_[d].data(), best_[d].data());
                me.PredictiveSearchInto(m, field_[d].data(), best_[d].data(), zero_[d].data(), col, row);
                o.full = {field_[d][2 * j], field_[d][2 * j + 1]};
                o.best = best_[d][j];
                o.zero = zero_[d][j];
                o.cost = o.best;
                o.coded = CodedVector(m, job.refinement[d], 16 * col, 16 * row, o.full, &o.cost);
                cost[d] = o.cost;
            }
            if (job.bPicture) {
                // The coder's choice of direction, assuming an inter
                // macroblock, and what it then leaves in the vector fields
                // for the next searches.
                const int32_t q = coderQuantiser_.value.load(std::memory_order_relaxed);
                if (prevType == kForward) cost[0] -= 16 * q;
                if (prevType == kBackward) cost[1] -= 16 * q;
                const int type = (cost[0] <= cost[1] && cost[0] <= kNoCost)   ? kForward
                                 : (cost[1] < cost[0] && cost[1] <= kNoCost) ? kBackward
                                                                             : kForward | kBackward;
                for (int d = 0; d < 2; ++d) {
                    if (!job.use[d] || (!job.keepsBothDirections && !(type & (d == 0 ? kForward : kBackward))))
                        continue;
                    field_[d][2 * j] = a.d[d].coded.x >> 1;
                    field_[d][2 * j + 1] = a.d[d].coded.y >> 1;
                }
                prevType = type;
                if (job.prepare)
                    job.prepare(job.prepareContext, col, row,
                                !Ahead(j)                                     ? -1
                                : type == kForward || type == kBackward ? (type == kForward ? 0 : 1)
                                                                        : kAheadOfBothDirections,
                                a);
            } else if (job.prepare) {
                job.prepare(job.prepareContext, col, row, Ahead(j) ? 0 : -1, a);
            }
        }
        done_[row].value.store(col + 1, std::memory_order_release);
        done_[row].value.notify_all();
    }
}

}  // namespace mpeg1enc
