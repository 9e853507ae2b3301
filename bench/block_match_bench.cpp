// Block-matching costs: plain C++ against the best version this CPU has, ns
// per cost.  The kernels run a realistic mix: a block's zero vector, then 31
// candidates around it, then the next block.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "motion/block_match.h"

namespace mpeg1enc {
namespace {

// Both sizes are multiples of 16, giving 45 x 36 macroblocks, and Kernel's walk over block
// positions depends on them to keep candidates inside the planes.
constexpr int32_t kWidth = 720, kHeight = 576;

struct Scene {
    std::vector<uint8_t> cur, ref;
    std::vector<int32_t> offsets;  // candidate offsets, x then y
    Scene() : cur(kWidth * kHeight), ref(kWidth * kHeight) {
        std::mt19937 rng(3);
        // Smooth texture moved by (3, -2) plus noise, so that candidates near
        // the true vector compete and far ones are abandoned.
        for (int32_t y = 0; y < kHeight; ++y)
            for (int32_t x = 0; x < kWidth; ++x) {
                // The x * y term bends the gradient, so the texture does not simply repeat from
                // block to block. The mask wraps the value into 0..255, also for the negative sx
                // in the reference formula below.
                const int v = (x * 7 + y * 5 + ((x * y) >> 6)) & 255;
                cur[y * kWidth + x] = static_cast<uint8_t>(v);
                // Reference sample (x, y) repeats what the current picture has at (x - 3, y + 2).
                // The block at (33, 17) in cur is therefore found at (36, 15) in ref, apart from
                // noise of 0 to 4; the fixed positions used in Register are this pair.
                const int32_t sx = x - 3, sy = y + 2;
                const int w = (sx * 7 + sy * 5 + ((sx * sy) >> 6)) & 255;
                ref[y * kWidth + x] = static_cast<uint8_t>(w + static_cast<int>(rng() % 5));
            }
        // Entry 0 is the zero vector, which Kernel measures first for each block.
        offsets.push_back(0);
        offsets.push_back(0);
        for (int i = 1; i < 32; ++i) {
            // The remainder is made signed before 8 is subtracted, so 0 gives -8 and 16 gives 8
            // rather than a huge unsigned number.
            offsets.push_back(static_cast<int32_t>(rng() % 17) - 8);
            offsets.push_back(static_cast<int32_t>(rng() % 17) - 8);
        }
    }
};

// The scene is built on the first call, by whichever benchmark runs first, and shared read-only by
// the later ones. Registration does not touch it.
const Scene& TheScene() {
    static const Scene scene;
    return scene;
}

void Kernel(benchmark::State& state, SadOps sad, PredictionOps prediction, int32_t kernel) {
    const Scene& s = TheScene();
    // The matcher is given the addresses of this function's own by-value parameters, which stay
    // alive until the timed loop has ended.
    BlockMatcher m(&prediction, &sad);
    m.SetPlanes(s.cur.data(), s.ref.data(), kWidth);
    m.SelectKernel(kernel);
    int32_t bx = 16, by = 16, i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(m.Match(bx, by, bx + s.offsets[2 * i], by + s.offsets[2 * i + 1]));
        // After 32 candidates the block moves on. bx runs from 16 to 688 and by from 16 to 544, so
        // with offsets of at most 8 the furthest sample read for a whole-sample candidate is
        // column 688 + 8 + 15 = 711 and row 567, still inside 720 x 576.
        if (++i == 32) {
            i = 0;
            bx += 16;
            if (bx > kWidth - 32) {
                bx = 16;
                by = by + 16 > kHeight - 32 ? 16 : by + 16;
            }
        }
    }
}

// Times one cost at one fixed position, without the candidate mix of Kernel. The body gets the
// matcher, the scene and a packed 256-byte block and returns a value, which is what stops the call
// from being optimised away.
template <typename Body>
void Exact(benchmark::State& state, SadOps sad, PredictionOps prediction, Body body) {
    const Scene& s = TheScene();
    BlockMatcher m(&prediction, &sad);
    m.SetPlanes(s.cur.data(), s.ref.data(), kWidth);
    alignas(16) uint8_t packed[256];
    // 37 is odd, so i * 37 modulo 256 takes each byte value exactly once.
    for (int i = 0; i < 256; ++i) packed[i] = static_cast<uint8_t>(i * 37);
    for (auto _ : state) benchmark::DoNotOptimize(body(m, s, packed));
}

void Register(const std::string& table, const SadOps& sad, const PredictionOps& prediction) {
    // Indexed by the number given to SelectKernel, so the names must stay in kernel order and grow
    // with the count; an entry left out would be a null pointer.
    const char* names[kBlockMatchKernelCount] = {"Sad16x16", "SadSparse64", "Sad16x16Profiled", "SadSparse64Profiled",
                                                 "SadSparse32Profiled"};
    for (int32_t k = 0; k < kBlockMatchKernelCount; ++k)
        benchmark::RegisterBenchmark(("BlockMatch/" + std::string(names[k]) + "/" + table).c_str(),
                                     [=](benchmark::State& st) { Kernel(st, sad, prediction, k); });
    // The stored lambdas run long after Register has returned. The inner [=] therefore copies both
    // operation tables, although add itself captures them by reference.
    auto add = [&](const char* name, auto body) {
        benchmark::RegisterBenchmark(("BlockMatch/" + std::string(name) + "/" + table).c_str(),
                                     [=](benchmark::State& st) { Exact(st, sad, prediction, body); });
    };
    add("SadPlain16x16", [](BlockMatcher& m, const Scene&, const uint8_t*) { return m.SadPlain16x16(33, 17, 36, 15); });
    add("SadMbPrediction",
        [](BlockMatcher& m, const Scene& s, const uint8_t* p) { return m.SadMbPrediction(&s.cur[kWidth + 33], p); });
    add("CostHalfX", [](BlockMatcher& m, const Scene&, const uint8_t*) { return m.CostHalfX(33, 17, 36, 15); });
    add("CostHalfY", [](BlockMatcher& m, const Scene&, const uint8_t*) { return m.CostHalfY(33, 17, 36, 15); });
    add("CostHalfXY", [](BlockMatcher& m, const Scene&, const uint8_t*) { return m.CostHalfXY(33, 17, 36, 15); });
    // The function fills an array instead of returning a cost, so two of its entries are summed to
    // give Exact a value to keep.
    add("CostHalfNeighbours", [](BlockMatcher& m, const Scene&, const uint8_t*) {
        uint32_t costs[8];
        m.CostHalfNeighbours(33, 17, 36, 15, costs);
        return costs[0] + costs[7];
    });
    // (30, 19) lies at (-3, 2) from (33, 17), the mirror image of the (3, -2) that leads to (36,
    // 15).
    add("CostAverage", [](BlockMatcher& m, const Scene& s, const uint8_t*) {
        return m.CostAverage(33, 17, 36, 15, 30, 19, s.ref.data(), s.cur.data());
    });
    // Bit 0 of the index means a half step in y and bit 1 a half step in x, so index 2 is HalfX
    // and 3 is HalfXY. The order must match the satdHalf16x16 table.
    const char* halves[4] = {"", "HalfY", "HalfX", "HalfXY"};
    for (int index = 0; index < 4; ++index)
        benchmark::RegisterBenchmark(("BlockMatch/Satd" + std::string(halves[index]) + "16x16/" + table).c_str(),
                                     [=](benchmark::State& st) {
                                         const Scene& s = TheScene();
                                         const uint8_t* cur = &s.cur[17 * kWidth + 33];
                                         const uint8_t* ref = &s.ref[15 * kWidth + 36];
                                         for (auto _ : st)
                                             benchmark::DoNotOptimize(sad.satdHalf16x16[index](cur, ref, kWidth));
                                     });
}

// The value is unimportant: its initialiser runs during static initialisation and registers the
// benchmarks. Each feature set is built up from f instead of using the detected one directly, so
// that the "sse2" entries do not pick AVX2 code on a CPU that has both.
const bool kRegistered = [] {
    Register("reference", ReferenceSadOps(), ReferencePredictionOps());
    if (DetectedCpuFeatures().sse2) {
        CpuFeatures f;
        f.sse2 = true;
        Register("sse2", SadOpsFor(f), PredictionOpsFor(f));
        if (DetectedCpuFeatures().avx2) {
            f.ssse3 = f.sse41 = f.avx2 = true;
            Register("avx2", SadOpsFor(f), PredictionOpsFor(f));
        }
    }
    return true;
}();

}  // namespace
}  // namespace mpeg1enc
