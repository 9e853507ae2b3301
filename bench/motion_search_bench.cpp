// Whole-picture forward motion search (one P picture, raster order over the
// active area) per search level and frame size, plain C++ kernels against
// the best this CPU has.  Time is per picture.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "motion/motion_search.h"

namespace mpeg1enc {
namespace {

// Holds the current and reference planes for one frame size, without padding between lines, so the
// width also serves as the stride.
struct Pictures {
    int32_t width, height;
    std::vector<uint8_t> cur, ref;
    // A textured scene panning by (5, -3) with sensor noise; the lower half
    // moves the other way, so both predictors and diamonds work.
    Pictures(int32_t w, int32_t h) : width(w), height(h), cur(w * h), ref(w * h) {
        std::mt19937 rng(21);
        auto scene = [](int32_t x, int32_t y) {
            return static_cast<int>((x * 3 + y * 2 + ((x * x + y * y) >> 5) + ((x * y) >> 7)) & 255);
        };
        for (int32_t y = 0; y < h; ++y)
            for (int32_t x = 0; x < w; ++x) {
                // A block at (x, y) in cur is found at (x + 5, y - 3) in ref in the upper half and
                // at (x - 4, y + 2) in the lower half. Predictors taken from neighbours therefore
                // fail at the boundary between the halves, and the search has to recover there.
                const int32_t dx = y < h / 2 ? 5 : -4, dy = y < h / 2 ? -3 : 2;
                cur[y * w + x] = static_cast<uint8_t>(scene(x, y));
                const int v = scene(x - dx, y - dy) + static_cast<int>(rng() % 7) - 3;
                // Noise of -3 to 3 can leave the byte range. Without the clamp, 255 + 3 would wrap
                // to 2 and turn a bright sample dark.
                ref[y * w + x] = static_cast<uint8_t>(v < 0 ? 0 : v > 255 ? 255 : v);
            }
    }
};

// The operation tables are by-value parameters, so the pointers given to the estimator stay valid
// for the whole run. Geometry, range and level are set before Configure, and a failure there ends
// the benchmark before any search.
void SearchPicture(benchmark::State& state, const Pictures& p, int32_t level, SadOps sad, PredictionOps prediction) {
    MotionEstimator me(&prediction, &sad);
    me.SetGeometry(p.width, p.height, p.width, p.height);
    me.SetSearchRange(15, -16);
    me.SetLevel(level);
    if (!me.Configure()) {
        state.SkipWithError("Configure failed");
        return;
    }
    // Two entries per macroblock, sized after Configure has succeeded.
    std::vector<int32_t> field(2 * me.MbCount());
    const int32_t cols = p.width / 16, rows = p.height / 16;
    for (auto _ : state) {
        me.SetSearchRangeNow(15, -15);
        me.SetPlanes(p.cur.data(), p.ref.data(), field.data());
        for (int32_t row = 0; row < rows; ++row)
            for (int32_t col = 0; col < cols; ++col)
                if (me.IsInsideActiveArea(col, row)) me.SearchForward(col, row, 8);
        benchmark::DoNotOptimize(field.data());
        // Clears the estimator's SAD arrays before the next iteration searches the same picture
        // again. It sits inside the timed loop, so its cost is part of the figure.
        me.ClearSadArrays();
    }
    // Rate and invert together turn macroblocks per second into seconds per macroblock. The count
    // is cols * rows per iteration, 396 at 352x288, including macroblocks that the active-area
    // test skips.
    state.counters["ns/mb"] = benchmark::Counter(static_cast<double>(state.iterations()) * cols * rows,
                                                 benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

const bool kRegistered = [] {
    // Static because the registered lambdas keep pointers to these pictures and use them after
    // this initialiser has returned. They are built at start-up, even if a filter later selects
    // none of these benchmarks.
    static const Pictures cif(352, 288), d1(720, 576);
    struct Table {
        const char* name;
        SadOps sad;
        PredictionOps prediction;
    };
    std::vector<Table> tables{{"reference", ReferenceSadOps(), ReferencePredictionOps()}};
    if (DetectedCpuFeatures().sse2) {
        CpuFeatures f;
        f.sse2 = true;
        tables.push_back({"sse2", SadOpsFor(f), PredictionOpsFor(f)});
    }
    for (const Table& t : tables)
        for (const Pictures* p : {&cif, &d1})
            for (int32_t level : {0, 2, 4, 5, 7, 8}) {
                const std::string name = "MotionSearch/" + std::to_string(p->width) + "x" + std::to_string(p->height) +
                                         "/level" + std::to_string(level) + "/" + t.name;
                // t is captured by copy, since the tables vector is destroyed when the initialiser
                // ends, whereas p may stay a pointer to a static picture.
                benchmark::RegisterBenchmark(name.c_str(), [p, level, t](benchmark::State& s) {
                    SearchPicture(s, *p, level, t.sad, t.prediction);
                })->Unit(benchmark::kMicrosecond);
            }
    return true;
}();

}  // namespace
}  // namespace mpeg1enc
