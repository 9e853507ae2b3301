// The encoder through IMpeg1Encoder, as any host could drive it: settings
// and picture instructions decoded from the input.  Whatever they are, no
// call may crash, trip a sanitizer or write past EncodeFrameOutputBound,
// and a stream whose pictures come in a valid order must parse cleanly.
#include <fuzzer/FuzzedDataProvider.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <map>
#include <memory>
#include <vector>

#include "mpeg1enc/mpeg1enc.h"
#include "stream_check.h"

namespace {

// Aborting makes the fuzzer report the input as a crash, and unlike assert it stays in force when
// NDEBUG is defined.
void Check(bool condition, const char* what) {
    if (!condition) {
        std::fprintf(stderr, "encoder_fuzz: %s\n", what);
        std::abort();
    }
}

// The buffers come from malloc and aligned_alloc, so they have to go back through free() and not
// delete.
struct Free {
    void operator()(uint8_t* p) const { std::free(p); }
};
using Buffer = std::unique_ptr<uint8_t, Free>;

// The statistics arrays of one frame buffer.  The encoder may read a
// buffer's arrays again at a later call, so each buffer address keeps its own.
struct Arrays {
    std::vector<uint16_t> deviations, complexity;
    std::vector<uint8_t> means;
};

// A linear congruential generator modulo 2^32, which fills planes and statistics from one seed
// without using up fuzz input. Its low bits have short periods, bit 0 merely alternates, which is
// why callers shift the result down before using it.
struct Rng {
    uint32_t s;
    uint32_t Next() { return s = s * 1664525u + 1013904223u; }
};

// Eight of the ten values of k pick a common rate, 8 picks from 1 to 64 and 9 picks from 0.001 to
// 1.
float PickRate(FuzzedDataProvider& in) {
    static const float kRates[] = {23.976f, 24.0f, 25.0f, 29.97f, 30.0f, 50.0f, 59.94f, 60.0f};
    const int k = in.ConsumeIntegralInRange<int>(0, 9);
    if (k < 8) return kRates[k];
    if (k == 8) return in.ConsumeFloatingPointInRange(1.0f, 64.0f);
    return in.ConsumeFloatingPointInRange(0.001f, 1.0f);
}

// The table includes zero and a negative ratio, and k = 8 draws from -4 to 4, so Open also gets to
// see senseless aspects.
float PickAspect(FuzzedDataProvider& in) {
    static const float kAspects[] = {1.0f, 4.0f / 3.0f, 16.0f / 9.0f, 2.21f, 0.6735f, 1.2015f, 0.0f, -1.0f};
    const int k = in.ConsumeIntegralInRange<int>(0, 8);
    return k < 8 ? kAspects[k] : in.ConsumeFloatingPointInRange(-4.0f, 4.0f);
}

// Of the 16 values of k, 0..7 give shares from 0 to 1.5, 8..11 go from -2 to 8, and 12..15 take an
// extreme from the table, such as infinity, NaN or a subnormal.
float PickShare(FuzzedDataProvider& in) {
    static const float kOdd[] = {0.0f, -1.0f, 1e30f, -1e30f, 1e-30f, std::numeric_limits<float>::infinity(),
                                 std::numeric_limits<float>::quiet_NaN(), 1e-45f};
    const int k = in.ConsumeIntegralInRange<int>(0, 15);
    if (k < 8) return in.ConsumeFloatingPointInRange(0.0f, 1.5f);
    if (k < 12) return in.ConsumeFloatingPointInRange(-2.0f, 8.0f);
    return kOdd[in.ConsumeIntegralInRange<int>(0, 7)];
}

void FillPlanes(uint8_t* buffer, int32_t paddedW, int32_t paddedH, int kind, int frame, Rng& rng) {
    // Both sides are multiples of 16, so l * 3 / 2 is exact: l luma bytes, then l / 2 bytes for
    // the two chroma planes together.
    const int32_t l = paddedW * paddedH;
    uint8_t* y = buffer;
    uint8_t* c = buffer + l;
    // Drawn for every kind, used or not, so the generator moves on by at least one step per
    // picture.
    const uint8_t flat = static_cast<uint8_t>(rng.Next() >> 24);
    switch (kind) {
    case 0: std::memset(buffer, flat, static_cast<std::size_t>(l) * 3 / 2); break;
    case 1:
        for (int32_t i = 0; i < l * 3 / 2; ++i) buffer[i] = static_cast<uint8_t>(rng.Next() >> 24);
        break;
    default: {  // a moving gradient with a bright square: something to search for
        // Kind 2 shifts the pattern by (3, 1) per frame and kind 3 by (-5, 2). At frame 2 of kind
        // 2, dx is 6, so the first square's right edge lies at x = 18 instead of 24.
        const int32_t dx = frame * (kind == 2 ? 3 : -5), dy = frame * (kind == 2 ? 1 : 2);
        for (int32_t r = 0; r < paddedH; ++r)
            for (int32_t x = 0; x < paddedW; ++x) {
                const bool square = ((x + dx) / 24 + (r + dy) / 24) % 3 == 0;
                y[r * paddedW + x] = static_cast<uint8_t>(square ? 235 : (x + dx) * 2 + (r - dy));
            }
        // A chroma row is paddedW / 2 bytes wide, so the value rises by one every two rows.
        for (int32_t i = 0; i < l / 2; ++i) c[i] = static_cast<uint8_t>(flat + i / paddedW);
    }
    }
}

}  // namespace

// Settings are drawn first, then the instructions for each picture. The order and ranges of the
// draws give an input its meaning, so adding, removing or moving one changes what saved inputs do.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider in(data, size);

    // Settings.  Mostly small pictures so that executions stay fast.
    const bool large = in.ConsumeIntegralInRange<int>(0, 15) == 0;
    const int32_t width = large ? in.ConsumeIntegralInRange<int>(16, 800) : in.ConsumeIntegralInRange<int>(16, 80);
    const int32_t height = large ? in.ConsumeIntegralInRange<int>(16, 800) : in.ConsumeIntegralInRange<int>(16, 64);
    const float rate = PickRate(in);
    const float aspect = PickAspect(in);
    const int32_t qi = in.ConsumeIntegralInRange<int>(1, 31), qp = in.ConsumeIntegralInRange<int>(1, 31), qb = in.ConsumeIntegralInRange<int>(1, 31);
    int32_t bitRate = 0;
    // Value 0 leaves the bit rate at 0, 1 keeps it at 100000 or less, and both 2 and 3 take the
    // wide range.
    switch (in.ConsumeIntegralInRange<int>(0, 3)) {
    case 0: break;
    case 1: bitRate = in.ConsumeIntegralInRange<int>(1, 100000); break;  // starved
    default: bitRate = in.ConsumeIntegralInRange<int>(0, 10000000);
    }
    // At most 35 letters go into 36 zeroed bytes, so the string always keeps its terminator.
    char pattern[36] = {};
    const int patternLength = in.ConsumeIntegralInRange<int>(1, 35);
    for (int i = 0; i < patternLength; ++i) pattern[i] = "IPB"[in.ConsumeIntegralInRange<int>(0, 2)];
    const int32_t level = in.ConsumeIntegralInRange<int>(-2, 11);
    static const int32_t kModes[] = {0, 2, 10};
    const int32_t mode = kModes[in.ConsumeIntegralInRange<int>(0, 2)];
    const int32_t gopCount = in.ConsumeIntegralInRange<int>(-2, 30);
    const bool codeEveryBlock = in.ConsumeIntegralInRange<int>(0, 7) == 0;

    // MPEG1ENC_FUZZ_VERBOSE=1 describes what an input does (for reproducing a finding).
    static const bool verbose = std::getenv("MPEG1ENC_FUZZ_VERBOSE") != nullptr;
    if (verbose)
        std::fprintf(stderr, "%dx%d rate %g aspect %g q %d/%d/%d bit rate %d pattern %s level %d mode %d gop %d%s\n",
                     width, height, rate, aspect, qi, qp, qb, bitRate, pattern, level, mode, gopCount,
                     codeEveryBlock ? " every block" : "");

    IMpeg1Encoder* enc = CreateTslMPEG1Encoder();
    Check(enc != nullptr, "no encoder");
    enc->SetFrameSize(width, height);
    enc->SetFrameRate(rate);
    enc->SetAspectRatio(aspect);
    enc->SetQuantiserScales(qi, qp, qb);
    enc->SetBitRate(bitRate);
    enc->SetGopPattern(pattern);
    enc->SetSearchLevel(level);
    enc->SetCodingMode(mode);
    enc->SetGopPictureCount(gopCount);
    if (codeEveryBlock) enc->ForceCodeEveryBlock();
    // Refused settings are a valid answer, not a finding; the encoder still has to be deleted on
    // this path.
    if (enc->Open(0) != 0) {
        delete enc;
        return 0;
    }

    // Rounds up to whole macroblocks of 16: a width of 17 becomes 32, while 16 stays 16.
    const int32_t paddedW = (width + 15) & ~15, paddedH = (height + 15) & ~15;
    const int32_t mbCount = paddedW / 16 * (paddedH / 16);
    // 3 is the highest repeat count drawn below. region() relies on no other bound being larger,
    // or its pointer would start before the allocation. With a largest bound of 1000 and a bound
    // of 400, output would begin at offset 600 and end exactly at the allocation's end.
    const int64_t largestBound = EncodeFrameOutputBound(width, height, bitRate, 3);
    Buffer output(static_cast<uint8_t*>(std::malloc(static_cast<std::size_t>(largestBound))));
    // Each call gets exactly its bound, ending at the end of the allocation,
    // so that a byte written past it is caught.
    auto region = [&](int64_t bound) { return output.get() + (largestBound - bound); };
    std::vector<uint8_t> stream;
    auto append = [&](const uint8_t* p, int32_t n) { stream.insert(stream.end(), p, p + n); };

    const int64_t headerBound = EncodeFrameOutputBound(width, height, bitRate, 0);
    uint8_t* out = region(headerBound);
    const int32_t headerBytes = enc->WriteSequenceHeader(&out);
    // Three bytes must remain between the reported size and the bound: with a bound of 100, at
    // most 97 may be reported. The same margin is checked for pictures and for the sequence end.
    Check(headerBytes > 0 && headerBytes + 3 <= headerBound, "sequence header size");
    append(out, headerBytes);

    const int32_t frameSize = FrameBufferSize(width, height);
    const int32_t trailer = FrameTrailerOffset(width, height);
    // aligned_alloc wants a size that is a multiple of the alignment, hence the rounding up to 16.
    Buffer own(static_cast<uint8_t*>(std::aligned_alloc(16, static_cast<std::size_t>((frameSize + 15) & ~15))));
    std::memset(own.get(), 0, static_cast<std::size_t>(frameSize));
    // host is the buffer to fill next. EncodeFrame may replace it with another, while own goes on
    // owning just the first one, so buffers handed back later are not freed here.
    uint8_t* host = own.get();
    // A std::map does not move its entries when others are added, so array pointers handed over
    // with earlier frames stay valid. Resizing an entry again to the same size does not move its
    // data either.
    std::map<const uint8_t*, Arrays> arrays;

    // Valid order: the first picture opens a GOP on an I picture, every GOP
    // opens on an I picture, only I, P and B types, and the picture after a
    // still picture (which ends its sequence) is an I picture.
    bool validOrder = true;
    bool afterStill = false;
    bool first = true;  // no frame taken yet
    // Limits the work per input to about 1200 macroblocks: 20 macroblocks allow 12 pictures, 400
    // allow 3, and 2500 still allow 1.
    const int32_t maxPictures = std::max(1, std::min(12, 1200 / mbCount));
    const int32_t pictures = in.ConsumeIntegralInRange<int>(1, maxPictures);
    Rng rng{in.ConsumeIntegral<uint32_t>()};
    for (int32_t frame = 0; frame < pictures && in.remaining_bytes() > 0; ++frame) {
        static const char kTypes[] = {'I', 'P', 'B', 'I', 'P', 'B', 'P', 'B'};
        // 0..7 choose among two I, three P and three B entries; 8 takes any byte as the type.
        const int t = in.ConsumeIntegralInRange<int>(0, 8);
        const char type = t < 8 ? kTypes[t] : in.ConsumeIntegral<char>();
        int32_t gopStart = 0;
        // Mostly 0; the odd range -3..4 tests values other than the 0 and 1 used elsewhere.
        switch (in.ConsumeIntegralInRange<int>(0, 7)) {
        case 0: gopStart = 1; break;
        case 1: gopStart = in.ConsumeIntegralInRange<int>(-3, 4); break;
        default: break;
        }
        if (frame == 0 && in.ConsumeBool()) gopStart = 1;
        const bool invalidFrame = in.ConsumeIntegralInRange<int>(0, 31) == 0;
        const bool still = in.ConsumeIntegralInRange<int>(0, 9) == 0;
        const uint16_t repeatCount = static_cast<uint16_t>(in.ConsumeIntegralInRange<int>(0, 3));
        const int statsKind = in.ConsumeIntegralInRange<int>(0, 3);
        const int content = in.ConsumeIntegralInRange<int>(0, 3);

        FillPlanes(host, paddedW, paddedH, content, frame, rng);
        // The frame's description lives inside the picture buffer, behind the planes. Since host
        // can change between calls, it is cleared and written anew for each frame.
        FrameInfo* info = reinterpret_cast<FrameInfo*>(host + trailer);
        std::memset(info, 0, sizeof *info);
        Arrays& a = arrays[host];
        // Six blocks to a macroblock, four luma and two chroma, against a single complexity value.
        a.deviations.resize(static_cast<std::size_t>(6 * mbCount));
        a.complexity.resize(static_cast<std::size_t>(mbCount));
        a.means.resize(static_cast<std::size_t>(6 * mbCount));
        for (int32_t i = 0; i < 6 * mbCount; ++i) {
            // Kind 0 keeps deviations to 0..128 and complexity to 0..2047. Kind 1 has zero
            // deviations but complexity over the full 16 bits, and kinds 2 and 3 use the full
            // range for both.
            const uint32_t r = rng.Next();
            // Realistic values, or anything the types can hold.
            a.deviations[i] = static_cast<uint16_t>(statsKind == 0 ? (r >> 8) % 129 : statsKind == 1 ? 0 : r >> 16);
            a.means[i] = static_cast<uint8_t>(r >> 3);
        }
        for (int32_t i = 0; i < mbCount; ++i)
            a.complexity[i] = static_cast<uint16_t>(statsKind == 0 ? (rng.Next() >> 8) % 2048 : rng.Next() >> 16);
        // A null deviations pointer is what marks the frame as invalid; the other fields are
        // filled as usual.
        info->blockDeviations = invalidFrame ? nullptr : a.deviations.data();
        info->mbComplexity = a.complexity.data();
        info->blockMeans = a.means.data();
        info->pictureType = type;
        info->gopStart = gopStart;
        info->temporalReference = in.ConsumeIntegral<uint16_t>();
        info->forwardReferenceFlag = in.ConsumeBool();
        info->backwardReferenceFlag = in.ConsumeBool();
        info->flags = still ? kFrameInfoStillFlag : 0;
        info->rateShare = PickShare(in);
        info->presentationTime = in.ConsumeIntegral<int64_t>();
        info->repeatCount = repeatCount;
        info->closedGop = in.ConsumeBool();
        info->keepInputFlag = in.ConsumeIntegralInRange<int>(0, 5) == 0;
        const int32_t load = in.ConsumeIntegral<int32_t>();
        const float gopRate = in.ConsumeFloatingPoint<float>();

        const int64_t bound = EncodeFrameOutputBound(width, height, bitRate, repeatCount);
        out = region(bound);
        // Remembers the address passed in, because the call can change host.
        uint8_t* const sent = host;
        if (verbose)
            std::fprintf(stderr, "  %c gop %d tr %u fwd %d bwd %d still %d share %g repeat %u keep %d stats %d%s\n",
                         type, gopStart, info->temporalReference, info->forwardReferenceFlag,
                         info->backwardReferenceFlag, still, info->rateShare, repeatCount, info->keepInputFlag,
                         statsKind, invalidFrame ? " (no frame)" : "");
        const int32_t n = enc->EncodeFrame(&host, out, load, gopRate);
        if (verbose) std::fprintf(stderr, "    -> %d bytes (bound %lld)\n", n, static_cast<long long>(bound));
        // A refused frame must produce no bytes and leave host alone. The continue also skips the
        // order tracking, so a refused frame does not count as the first picture.
        if (invalidFrame) {
            Check(n == 0 && host == sent, "an invalid frame was taken");
            continue;
        }
        Check(n >= 0 && n + 3 <= bound, "output past the bound");
        // The next round writes its planes through this pointer.
        Check(host != nullptr, "no buffer handed back");
        append(out, n);

        // In mode 2 every picture is treated as a still one, and stills are exempt from the type
        // and GOP rules below.
        const bool stillPath = still || mode == 2;
        // Only a gopStart of exactly 1 counts as opening a GOP. validOrder is cleared and never
        // set again, so one picture out of order excuses the whole stream from the final parse.
        if (first && !(stillPath || (gopStart == 1 && type == 'I'))) validOrder = false;
        first = false;
        if (!stillPath && gopStart == 1 && type != 'I') validOrder = false;
        if (!stillPath && type != 'I' && type != 'P' && type != 'B') validOrder = false;
        if (!stillPath && afterStill && type != 'I') validOrder = false;
        // Updated after the checks, so that they see the state left by the previous picture. A
        // still followed by an ordinary P picture makes the order invalid.
        afterStill = stillPath;
    }
    // The output memory can be reused because stream already holds copies of the earlier bytes.
    out = region(headerBound);
    const int32_t endBytes = enc->WriteSequenceEnd(&out);
    Check(endBytes >= 0 && endBytes + 3 <= headerBound, "sequence end size");
    append(out, endBytes);
    enc->Close();
    delete enc;

    // Nothing is parsed if the pictures added no bytes between the header and the end.
    if (validOrder && stream.size() > static_cast<std::size_t>(headerBytes + endBytes)) {
        const m1v::StreamReport report = m1v::CheckStream(stream.data(), stream.size());
        if (report.Malformed()) {
            std::fprintf(stderr, "%dx%d mode %d level %d bit rate %d: %s\n", width, height, mode, level, bitRate,
                         m1v::FormatReport(report, true).c_str());
            Check(false, "a stream in valid order is malformed");
        }
    }
    return 0;
}
