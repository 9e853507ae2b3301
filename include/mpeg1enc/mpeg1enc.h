// mpeg1enc — MPEG-1 video (ISO/IEC 11172-2) elementary-stream encoder.
//
// This header is the whole contract between the library and its hosts.  A
// host obtains an encoder from the one exported factory, drives it through
// the virtual slots of IMpeg1Encoder (in slot order, which is ABI), and
// exchanges frame buffers whose trailer starts with a FrameInfo record.
//
// Typical session:
//   IMpeg1Encoder* enc = CreateTslMPEG1Encoder();
//   enc->SetFrameSize(352, 288); enc->SetFrameRate(25.0f); ...
//   if (enc->Open(0) != 0) fail;
//   n = enc->WriteSequenceHeader(&out);          // first sequence header
//   for each picture in coded order: n = enc->EncodeFrame(&frame, out, load, 0.f);
//   n = enc->WriteSequenceEnd(&out);
//   enc->Close(); delete enc;
//
// Record layouts.  Every record is declared once in field order with its
// unused bytes as explicit reserved arrays, so that a 32-bit build gets the
// original 32-bit offsets and an x86-64 build (8-byte pointers, natural
// alignment) gets the 64-bit layout pinned by the static_asserts below.
//
//   FrameInfo                    32-bit  x86-64
//     blockDeviations              24      24
//     mbComplexity                 28      32
//     blockMeans                   32      40
//     pictureType                  36      48
//     gopStart                     40      52
//     temporalReference            44      56
//     forwardReferenceFlag         48      60
//     backwardReferenceFlag        49      61
//     flags                        52      64
//     rateShare                    56      68
//     presentationTime            264     280
//     repeatCount                 272     288
//     closedGop                   275     291
//     keepInputFlag               276     292
//     sizeof                      280     296
//
//   SequenceHeaderRequest        32-bit  x86-64
//     byteCountOrStatus             0       0
//     data                          4       8
//     reserved8 / reserved12      8/12   16/20
//     format                       16      24
//     sizeof                       20      32
//
//   StreamFormat (no pointers; identical on both): width 0, height 4,
//     pictureRate 8, reserved 12..23, aspectNumerator 24,
//     aspectDenominator 28, sizeof 32.
#ifndef MPEG1ENC_MPEG1ENC_H
#define MPEG1ENC_MPEG1ENC_H

#include <cstddef>
#include <cstdint>

#if defined(_WIN32)
#define MPEG1ENC_EXPORT __declspec(dllexport)
#else
#define MPEG1ENC_EXPORT __attribute__((visibility("default")))
#endif

// Per-picture instruction from the host, at offset FrameTrailerOffset() of
// every frame buffer.  The encoder writes only repeatCount.
struct FrameInfo {
    uint8_t reserved0[24];
    // N records (raster order) of six block deviations, blocks 0..5.  Null
    // means the buffer holds no frame and EncodeFrame refuses it.
    const uint16_t* blockDeviations;
    // N complexity values; a macroblock's rate-control weight is value + 1.
    const uint16_t* mbComplexity;
    // N records of six block means, blocks 0..5.
    const uint8_t* blockMeans;
    char pictureType;  // 'I', 'P' or 'B'
    uint8_t reserved37[3];
    // 1: a GOP starts (headers and bit budget); > 1: new bit budget only.
    int32_t gopStart;
    uint16_t temporalReference;
    uint8_t reserved46[2];
    uint8_t forwardReferenceFlag;
    uint8_t backwardReferenceFlag;
    uint8_t reserved50[2];
    uint32_t flags;   // bit 0: stillFlag
    float rateShare;  // share of the GOP's remaining bits for this picture
    uint8_t reserved60[204];
    int64_t presentationTime;  // 100 ns units
    uint16_t repeatCount;      // skipped pictures to append; reset to 0 by the encoder
    uint8_t reserved274;
    uint8_t closedGop;
    uint8_t keepInputFlag;
};

constexpr uint32_t kFrameInfoStillFlag = 1u;

// Host description of a stream format, compared by MatchSequenceHeader.
struct StreamFormat {
    int32_t width;
    int32_t height;
    float pictureRate;
    uint8_t reserved12[12];
    int32_t aspectNumerator;    // 4 or 16 are recognised
    int32_t aspectDenominator;  // 3 or 9 are recognised
};

// Argument of MatchSequenceHeader / ProbeSequenceHeader.
struct SequenceHeaderRequest {
    // In: number of header bytes at data.  Out, when the call returns 0:
    // status 1 (no sequence_header_code), 2 (size), 3 (picture rate),
    // 4 (aspect ratio).  Unchanged when the call returns 1.
    int32_t byteCountOrStatus;
    const uint8_t* data;
    uint32_t reserved8;
    uint32_t reserved12;
    const StreamFormat* format;  // read by MatchSequenceHeader only
};

#if defined(__x86_64__) || defined(_M_X64)
static_assert(offsetof(FrameInfo, blockDeviations) == 24);
static_assert(offsetof(FrameInfo, mbComplexity) == 32);
static_assert(offsetof(FrameInfo, blockMeans) == 40);
static_assert(offsetof(FrameInfo, pictureType) == 48);
static_assert(offsetof(FrameInfo, gopStart) == 52);
static_assert(offsetof(FrameInfo, temporalReference) == 56);
static_assert(offsetof(FrameInfo, forwardReferenceFlag) == 60);
static_assert(offsetof(FrameInfo, backwardReferenceFlag) == 61);
static_assert(offsetof(FrameInfo, flags) == 64);
static_assert(offsetof(FrameInfo, rateShare) == 68);
static_assert(offsetof(FrameInfo, presentationTime) == 280);
static_assert(offsetof(FrameInfo, repeatCount) == 288);
static_assert(offsetof(FrameInfo, closedGop) == 291);
static_assert(offsetof(FrameInfo, keepInputFlag) == 292);
static_assert(sizeof(FrameInfo) == 296);
static_assert(offsetof(SequenceHeaderRequest, data) == 8);
static_assert(offsetof(SequenceHeaderRequest, reserved8) == 16);
static_assert(offsetof(SequenceHeaderRequest, format) == 24);
static_assert(sizeof(SequenceHeaderRequest) == 32);
#elif defined(__i386__) || defined(_M_IX86)
static_assert(offsetof(FrameInfo, blockDeviations) == 24);
static_assert(offsetof(FrameInfo, pictureType) == 36);
static_assert(offsetof(FrameInfo, rateShare) == 56);
static_assert(offsetof(FrameInfo, presentationTime) == 264);
static_assert(offsetof(FrameInfo, keepInputFlag) == 276);
static_assert(offsetof(SequenceHeaderRequest, format) == 16);
#endif
static_assert(offsetof(StreamFormat, pictureRate) == 8);
static_assert(offsetof(StreamFormat, aspectNumerator) == 24);
static_assert(offsetof(StreamFormat, aspectDenominator) == 28);
static_assert(sizeof(StreamFormat) == 32);

// Size in bytes of every frame buffer for a frame of width x height: the
// Y, U and V planes padded to whole macroblocks, then a trailer of
// ((21 N + 295) / 16) * 16 bytes (N macroblocks) that begins with the
// FrameInfo and leaves room for host data.  Buffers must be 16-byte aligned.
inline int32_t FrameBufferSize(int32_t width, int32_t height) {
    const int32_t w = (width + 15) & ~15;
    const int32_t h = (height + 15) & ~15;
    const int32_t l = w * h;
    const int32_t n = (w / 16) * (h / 16);
    return 3 * l / 2 + ((21 * n + 295) / 16) * 16;
}

// Offset of the FrameInfo inside a frame buffer (after the three planes).
inline int32_t FrameTrailerOffset(int32_t width, int32_t height) {
    const int32_t w = (width + 15) & ~15;
    const int32_t h = (height + 15) & ~15;
    return 3 * w * h / 2;
}

// An upper bound of the bytes one EncodeFrame call can write into its
// output buffer, for a width x height frame coded at bitsPerSecond (0 or
// less: fixed quantisers) followed by repeatCount repeated pictures.  It
// includes the up to 3 bytes past the reported end that the bit writer may
// touch.  The encoder cannot check the output buffer's size: allocate at
// least this much.  Worst case per macroblock: every coefficient of all six
// blocks as a 28-bit escape plus the largest macroblock header; per picture:
// sequence, GOP, picture and slice headers, a sequence end code, and the
// zero stuffing that rate control may request (at most a second's bits plus
// the largest I-picture target).
inline int64_t EncodeFrameOutputBound(int32_t width, int32_t height, int32_t bitsPerSecond, int32_t repeatCount) {
    const int64_t w = (static_cast<int64_t>(width) + 15) & ~int64_t{15};
    const int64_t h = (static_cast<int64_t>(height) + 15) & ~int64_t{15};
    const int64_t n = (w / 16) * (h / 16);
    const int64_t macroblockBytes = 1360;  // 10880 bits
    int64_t rate = bitsPerSecond > 0 ? bitsPerSecond : 0;
    if (rate > 104857600) rate = 104857600;
    const int64_t stuffingBytes = rate > 0 ? (rate + 344064 + 64) / 8 + 1 : 0;
    const int64_t picture = 64 + n * macroblockBytes + stuffingBytes;
    const int64_t repeated = 32 + n / 24 + stuffingBytes;
    const int64_t repeats = repeatCount > 0 ? repeatCount : 0;
    return picture + repeats * repeated + 4 + 3;
}

// The encoder.  Slot order is part of the interface: do not reorder.
class IMpeg1Encoder {
public:
    virtual ~IMpeg1Encoder() {}                                   // 0
    virtual int32_t QueryCapability(uint32_t code) = 0;           // 1
    virtual int32_t QueryCapability2(uint32_t code) = 0;          // 2
    // 0 on success; -1 when allocation fails or the settings cannot give a
    // valid stream (size outside 1..4095, quantiser outside 1..31, integer
    // picture rate above 64).
    virtual int32_t Open(int32_t unused) = 0;                     // 3
    virtual void Close() = 0;                                     // 4
    // Codes one picture (coded order).  *frame is the host's frame buffer;
    // on return it designates the buffer the host fills next.  Returns the
    // bytes written to output, 0 for an invalid frame or without a session.
    virtual int32_t EncodeFrame(uint8_t** frame, uint8_t* output, int32_t loadMeasure,
                                float gopRateArgument) = 0;       // 5
    // Write into *output; return the byte count (0 without a session).
    virtual int32_t WriteSequenceHeader(uint8_t* const* output) = 0;  // 6
    virtual int32_t WriteSequenceEnd(uint8_t* const* output) = 0;     // 7
    // Pattern of 'I', 'P', 'B' (at most 35); 1 accepted, 0 rejected.
    virtual int32_t SetGopPattern(const char* pattern) = 0;       // 8
    virtual void GetGopPattern(char* destination) = 0;            // 9  (36 bytes suffice)
    virtual float SetFrameRate(float rate) = 0;                   // 10 (<= 0 queries)
    virtual float SetAspectRatio(float ratio) = 0;                // 11
    virtual void SetBitRate(int32_t bitsPerSecond) = 0;           // 12 (<= 0: fixed quantisers)
    virtual void SetQuantiserScales(int32_t i, int32_t p, int32_t b) = 0;  // 13
    virtual int32_t SetFrameSize(int32_t width, int32_t height) = 0;       // 14
    virtual int32_t SetActiveSize(int32_t width, int32_t height) = 0;      // 15
    virtual int32_t GetPaddedSize(int32_t* width, int32_t* height) = 0;    // 16
    virtual void SetSearchLevel(int32_t level) = 0;               // 17 (-1 automatic)
    virtual int32_t GetSearchLevel() = 0;                         // 18
    virtual int32_t ReservedQuery(int32_t unused) = 0;            // 19
    virtual int32_t SetCodingMode(int32_t mode) = 0;              // 20 (0, 2 or 10)
    virtual int64_t SetReserved64(int64_t value) = 0;             // 21
    virtual void SetGopPictureCount(int32_t count) = 0;           // 22
    virtual void SetOptionFlag(uint8_t flag) = 0;                 // 23
    virtual uint32_t GetOptionFlag() = 0;                         // 24
    virtual void SetOptionValue(int32_t value) = 0;               // 25
    virtual int32_t ForceCodeEveryBlock() = 0;                    // 26
    virtual int32_t ReleaseCodeEveryBlock() = 0;                  // 27
    // Five values: last I average quantiser, largest P and B averages,
    // smallest P and B averages of the last GOP.
    virtual int32_t* GetQuantiserStatistics(int32_t* out5) = 0;   // 28
    virtual void CountFrame() = 0;                                // 29
    virtual void NoOp30(int32_t) = 0;                             // 30
    virtual void NoOp31(int32_t) = 0;                             // 31
    virtual void NoOp32(int32_t) = 0;                             // 32
    virtual void NoOp33(int32_t) = 0;                             // 33
    virtual void NoOp34(int32_t) = 0;                             // 34
    virtual int32_t MatchSequenceHeader(SequenceHeaderRequest* request) = 0;  // 35
    virtual int32_t ProbeSequenceHeader(SequenceHeaderRequest* request) = 0;  // 36
    virtual void NoOp37(int32_t) = 0;                             // 37
};

extern "C" MPEG1ENC_EXPORT IMpeg1Encoder* CreateTslMPEG1Encoder();

#endif  // MPEG1ENC_MPEG1ENC_H
