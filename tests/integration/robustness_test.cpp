// Whatever sequence of frame instructions a host sends, the encoder must not
// crash, must stay inside the output bound, and must write a well-formed
// stream.  Random instruction sequences over several sizes and modes.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "frame_analyser.h"
#include "interface/encoder.h"
#include "stream_check.h"
#include "test_pattern.h"

namespace mpeg1enc {
namespace {

// A linear congruential generator modulo 2^32, so a given seed replays the same instructions on
// each run and a failure can be reproduced from its trace.
struct Rng {
    uint32_t s;
    uint32_t Next() { return s = s * 1664525u + 1013904223u; }
    // The low bits of such a generator repeat after short periods (the lowest just alternates), so
    // the bottom eight are dropped before the remainder. n must be above zero.
    int32_t Below(int32_t n) { return static_cast<int32_t>((Next() >> 8) % static_cast<uint32_t>(n)); }
};

TEST(Robustness, RandomFrameInstructionsGiveWellFormedStreams) {
    struct Setup {
        int w, h, mode, bitRate, level;
    };
    // 33x17 leaves partly filled macroblocks at the right and bottom edges and odd chroma sizes,
    // while 16x16 is a single macroblock.
    const Setup setups[] = {{64, 48, 0, 0, 5},       {33, 17, 0, 300000, 2}, {176, 144, 10, 400000, 1},
                            {16, 16, 0, 0, 7},       {96, 80, 2, 200000, 3}, {176, 144, 0, 1150000, -2},
                            {352, 288, 0, 1150000, -1}};
    for (uint32_t seed = 1; seed <= 3; ++seed) {
        for (const Setup& st : setups) {
            SCOPED_TRACE(testing::Message() << st.w << "x" << st.h << " mode " << st.mode << " seed " << seed);
            Rng rng{seed * 7919u + static_cast<uint32_t>(st.w)};
            Mpeg1Encoder e;
            e.SetFrameSize(st.w, st.h);
            e.SetBitRate(st.bitRate);
            e.SetCodingMode(st.mode);
            e.SetSearchLevel(st.level);
            // Runs from -2 to 17.
            e.SetGopPictureCount(rng.Below(20) - 2);  // sometimes unset or negative
            e.SetQuantiserScales(1 + rng.Below(31), 1 + rng.Below(31), 1 + rng.Below(31));
            ASSERT_EQ(e.Open(0), 0);
            FrameAnalyser analyser(st.w, st.h);
            uint8_t* own = AllocateFrameBuffer(st.w, st.h);
            // EncodeFrame takes the address of host and may repoint it, so own keeps the
            // allocation for FreeFrameBuffer at the end.
            uint8_t* host = own;
            const int32_t maxRepeat = 3;
            // The bound depends on maxRepeat, so the repeatCount drawn below must not go above it.
            const int64_t bound = EncodeFrameOutputBound(st.w, st.h, e.bitRate, maxRepeat);
            auto out = std::make_unique<uint8_t[]>(static_cast<std::size_t>(bound));
            std::vector<uint8_t> stream;
            uint8_t* p = out.get();
            const int32_t n0 = e.WriteSequenceHeader(&p);
            stream.insert(stream.end(), out.get(), out.get() + n0);
            // Chroma sizes round up: 33x17 luminance has 17x9 chroma.
            const int cw = (st.w + 1) / 2, ch = (st.h + 1) / 2;
            std::vector<uint8_t> y(static_cast<std::size_t>(st.w) * st.h), u(cw * ch), v(cw * ch);
            // I, P and B are twice as likely each as X, which is no picture type at all.
            const char types[] = {'I', 'P', 'B', 'I', 'P', 'B', 'X'};
            for (int frame = 0; frame < 24; ++frame) {
                RenderTestPattern(static_cast<PatternKind>(rng.Below(5)), frame, st.w, st.h, y.data(), u.data(),
                                  v.data());
                PictureParams pp;
                pp.pictureType = frame == 0 ? 'I' : types[rng.Below(7)];
                // The first picture gets 1; a later one has a one in eight chance of a start,
                // split between 1 and 2, and otherwise gets 0.
                pp.gopStart = frame == 0 ? 1 : rng.Below(8) == 0 ? 1 + rng.Below(2) : 0;
                // Reaches 1999, past the 1023 that the ten-bit field of an MPEG-1 picture header
                // can hold.
                pp.temporalReference = static_cast<uint16_t>(rng.Below(2000));
                pp.forwardReference = rng.Below(4) != 0;
                pp.backwardReference = rng.Below(4) != 0;
                pp.still = st.mode != 2 && rng.Below(10) == 0;
                pp.rateShare = static_cast<float>(rng.Below(1000)) / 700.0f;  // sometimes above 1
                // A magnitude of up to 32 bits with either sign, so times jump back and forth
                // between pictures.
                pp.presentationTime = static_cast<int64_t>(rng.Next()) * (rng.Below(2) ? 1 : -1);
                pp.repeatCount = static_cast<uint16_t>(rng.Below(maxRepeat + 1));
                pp.closedGop = rng.Below(2) != 0;
                pp.keepInput = rng.Below(6) == 0;
                SourcePicture src{y.data(), u.data(), v.data(), st.w, cw, cw};
                ASSERT_TRUE(analyser.Fill(host, src, pp));
                const int32_t n = e.EncodeFrame(&host, out.get(), rng.Below(40), 0.0f);
                ASSERT_GE(n, 0);
                // Each picture is written from the start of out, so the bound applies to one
                // picture and not to the stream so far.
                ASSERT_LE(static_cast<int64_t>(n) + 3, bound);
                stream.insert(stream.end(), out.get(), out.get() + n);
            }
            // The header call was given the address of p and may have moved it; the copy below
            // reads from the start of out, so p must point there again.
            p = out.get();
            const int32_t nEnd = e.WriteSequenceEnd(&p);
            stream.insert(stream.end(), out.get(), out.get() + nEnd);
            e.Close();
            FreeFrameBuffer(own);
            const m1v::StreamReport report = m1v::CheckStream(stream.data(), stream.size());
            // A GOP that the host starts on a P or B picture is the host's
            // choice; every other fault would be the encoder's.
            for (const std::string& error : report.errors)
                if (error.find("first picture of a group of pictures") == std::string::npos) ADD_FAILURE() << error;
        }
    }
}

}  // namespace
}  // namespace mpeg1enc
