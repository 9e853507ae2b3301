// Whole P and B pictures through EncodeFrame at 352x288: motion search,
// refinement, decisions, transforms, quantisation, reconstruction and the
// bitstream, over the moving-object scene (a textured object over a panning
// background).  Time is per picture, without the host's frame preparation.
// The encoder picks its kernels once per process, so the plain C++ figures
// come from a run with MPEG1ENC_NO_SIMD=1.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "frame_analyser.h"
#include "interface/encoder.h"
#include "test_pattern.h"

namespace mpeg1enc {
namespace {

constexpr int32_t kWidth = 352, kHeight = 288, kFrames = 16;

struct Source {
    std::vector<uint8_t> y, u, v;
};

const std::vector<Source>& Sources() {
    static const std::vector<Source> frames = [] {
        std::vector<Source> f(kFrames);
        const std::size_t c = static_cast<std::size_t>(kWidth / 2) * (kHeight / 2);
        for (int32_t i = 0; i < kFrames; ++i) {
            f[i].y.resize(static_cast<std::size_t>(kWidth) * kHeight);
            f[i].u.resize(c);
            f[i].v.resize(c);
            RenderTestPattern(PatternKind::kMovingObject, i, kWidth, kHeight, f[i].y.data(), f[i].u.data(),
                              f[i].v.data());
        }
        return f;
    }();
    return frames;
}

// type 'P': an endless chain of P pictures after one I picture.  type 'B':
// B pictures between the same two anchors, over and over.
void CodePictures(benchmark::State& state, char type, int32_t level, int32_t mode) {
    std::unique_ptr<IMpeg1Encoder> enc(CreateTslMPEG1Encoder());
    enc->SetFrameSize(kWidth, kHeight);
    enc->SetFrameRate(25.0f);
    enc->SetBitRate(0);
    enc->SetQuantiserScales(8, 8, 8);
    enc->SetCodingMode(mode);
    enc->SetSearchLevel(level);
    if (enc->Open(0) != 0) {
        state.SkipWithError("Open failed");
        return;
    }
    FrameAnalyser analyser(kWidth, kHeight);
    uint8_t* own = AllocateFrameBuffer(kWidth, kHeight);
    uint8_t* host = own;
    std::vector<uint8_t> out(static_cast<std::size_t>(EncodeFrameOutputBound(kWidth, kHeight, 0, 0)));
    uint8_t* o = out.data();
    enc->WriteSequenceHeader(&o);
    const std::vector<Source>& src = Sources();
    auto fill = [&](int32_t frame, char t, int32_t gopStart, bool fwd, bool bwd) {
        PictureParams p;
        p.pictureType = t;
        p.gopStart = gopStart;
        p.temporalReference = static_cast<uint16_t>(frame & 1023);
        p.forwardReference = fwd;
        p.backwardReference = bwd;
        // Forth and back through the rendered frames: motion without jumps.
        const int32_t k = frame % (2 * kFrames - 2);
        const Source& s = src[static_cast<std::size_t>(k < kFrames ? k : 2 * kFrames - 2 - k)];
        analyser.Fill(host, SourcePicture{s.y.data(), s.u.data(), s.v.data(), kWidth, kWidth / 2, kWidth / 2}, p);
    };
    auto encode = [&] { return enc->EncodeFrame(&host, out.data(), 20, 0.0f); };
    fill(0, 'I', 1, false, false);
    encode();
    if (type == 'B') {
        fill(3, 'P', 0, true, false);
        encode();
    }
    int64_t frame = 1, bytes = 0;
    for (auto _ : state) {
        state.PauseTiming();
        fill(type == 'B' ? static_cast<int32_t>(1 + frame % 2) : static_cast<int32_t>(frame), type, 0, true,
             type == 'B');
        state.ResumeTiming();
        bytes += encode();
        ++frame;
    }
    state.counters["bytes/picture"] = static_cast<double>(bytes) / static_cast<double>(state.iterations());
    enc->Close();
    enc.reset();
    FreeFrameBuffer(own);
}

const bool kRegistered = [] {
    for (int32_t level : {2, 5, 7}) {
        benchmark::RegisterBenchmark(("PPicture/352x288/level" + std::to_string(level)).c_str(),
                                     [level](benchmark::State& s) { CodePictures(s, 'P', level, 0); })
            ->Unit(benchmark::kMicrosecond);
        benchmark::RegisterBenchmark(("BPicture/352x288/level" + std::to_string(level)).c_str(),
                                     [level](benchmark::State& s) { CodePictures(s, 'B', level, 0); })
            ->Unit(benchmark::kMicrosecond);
    }
    benchmark::RegisterBenchmark("PPicture/352x288/zero-motion",
                                 [](benchmark::State& s) { CodePictures(s, 'P', 5, 10); })
        ->Unit(benchmark::kMicrosecond);
    return true;
}();

}  // namespace
}  // namespace mpeg1enc
