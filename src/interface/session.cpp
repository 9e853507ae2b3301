// Open, Close and Reconfigure: buffers, coding switches and the codes the
// sequence header carries.
#include <algorithm>
#include <cstring>

#include "bitstream/headers.h"
#include "interface/encoder.h"
#include "interface/extensions.h"
#include "platform/aligned_alloc.h"

namespace mpeg1enc {

namespace {
template <typename T>
T* AllocZeroed(std::size_t bytes) {
    void* p = AlignedAlloc(bytes, 16);
    if (p) std::memset(p, 0, bytes);
    return static_cast<T*>(p);
}

template <typename T>
void Release(T*& p) {
    AlignedFree(p);
    p = nullptr;
}

constexpr int32_t kMaxHeaderSize = 4095;  // 12-bit size fields
constexpr int32_t kMaxIntegerRate = 64;   // 6-bit time_code_pictures
}  // namespace

bool Mpeg1Encoder::SettingsValid() const {
    if (frameWidth < 1 || frameWidth > kMaxHeaderSize) return false;
    if (frameHeight < 1 || frameHeight > kMaxHeaderSize) return false;
    for (int32_t q : {quantiserScaleI, quantiserScaleP, quantiserScaleB})
        if (q < 1 || q > 31) return false;
    // Below one picture per second the GOP time code would divide by zero.
    if (integerRate < 1 || integerRate > kMaxIntegerRate) return false;
    return true;
}

void Mpeg1Encoder::ReleaseBuffers() {
    for (uint8_t*& b : frameBuffers) Release(b);
    Release(vectorArea);
    Release(mbWorkArea);
    Release(dequantArea);
    Release(coefArea);
    Release(mbFlagTable);
    forwardSlot = backwardSlot = currentSlot = PictureSlot{};
    spareBuffer = nullptr;
    work = MbWorkRecord{};
}

bool Mpeg1Encoder::AllocateBuffers() {
    ReleaseBuffers();
    const FrameGeometry& g = ctx.geometry;
    const std::size_t L = static_cast<std::size_t>(g.lumaSize);
    const std::size_t N = static_cast<std::size_t>(g.mbCount);
    const std::size_t frameBytes = static_cast<std::size_t>(g.FrameBufferBytes());
    for (uint8_t*& b : frameBuffers) {
        b = AllocZeroed<uint8_t>(frameBytes);
        if (!b) return false;
        std::memset(b + L, 128, L / 2);
    }
    vectorArea = AllocZeroed<int32_t>(40 * N);
    mbWorkArea = AllocZeroed<uint8_t>(1920);
    dequantArea = AllocZeroed<int16_t>(768);
    coefArea = AllocZeroed<int16_t>(768);
    mbFlagTable = AllocZeroed<uint32_t>(4 * N);
    if (!vectorArea || !mbWorkArea || !dequantArea || !coefArea || !mbFlagTable) return false;

    // Vector array k starts at k * 8N bytes, that is k * 2N int32 values.
    currentSlot = {frameBuffers[0], vectorArea + 0 * 2 * N};
    forwardSlot = {frameBuffers[1], vectorArea + 2 * 2 * N};
    backwardSlot = {frameBuffers[3], vectorArea + 1 * 2 * N};
    spareBuffer = frameBuffers[2];

    work.spatial = reinterpret_cast<int16_t*>(mbWorkArea);
    work.coef = coefArea;
    work.dequant = dequantArea;
    work.currentLuma = mbWorkArea + 768;
    work.lumaPrediction = mbWorkArea + 1152;
    work.chromaPrediction = mbWorkArea + 1536;
    work.backwardPrediction = mbWorkArea + 1664;  // the rest of the last region
    return true;
}

void Mpeg1Encoder::ChooseSizeSwitches() {
    const int32_t L = ctx.geometry.lumaSize;
    if (searchLevel > 2) {
        adaptiveIntraThreshold = adaptiveInterThreshold = reducedTransformSwitch = flatBlockSwitch = 0;
    } else if (L <= 110592) {
        codeEveryBlock = 1;
        adaptiveIntraThreshold = adaptiveInterThreshold = reducedTransformSwitch = flatBlockSwitch = 0;
        minBlockCoefficientsP = minBlockCoefficientsB = 0;
    } else if (L <= 221184) {
        adaptiveIntraThreshold = 0;
        adaptiveInterThreshold = 1;
        reducedTransformSwitch = 0;
        flatBlockSwitch = 1;
    } else {
        adaptiveIntraThreshold = adaptiveInterThreshold = reducedTransformSwitch = flatBlockSwitch = 1;
    }
}

void Mpeg1Encoder::ChooseConstrainedFlag() {
    const FrameGeometry& g = ctx.geometry;
    const int64_t N = g.mbCount;
    // Every sequence header of a stream must carry the same flag, and the
    // automatic level may move to presets whose f_code is above 4 at any GOP.
    const bool ok = !automaticLevel && g.paddedWidth <= 768 && g.paddedHeight <= 576 && N <= 396 && N * integerRate <= 9900 &&
                    integerRate <= 30 && forward.fCode <= 4 && backward.fCode <= 4 &&
                    static_cast<uint32_t>(vbvSizeCode) <= 20;
    constrainedFlag = ok && !constrainedFlagRefused ? 1 : 0;
}

void Mpeg1Encoder::RebuildMatricesFor(char type) {
    const int32_t q = NominalQuantiser(type);
    RebuildIntraMatrix(scaledIntraMatrix, q);
    if (type == 'P' || type == 'B') RebuildNonIntraMatrix(scaledNonIntraMatrix, q);
}

int32_t Mpeg1Encoder::Open(int32_t) {
    if (!SettingsValid()) {
        ReleaseBuffers();
        ctx.mbStats.FreeMbStats();
        ctx.motion.Release();
        sessionOpen_ = false;
        return -1;
    }
    const bool motionReady = ConfigureMotion();
    fCodeChoiceP.Reset();
    fCodeChoiceB.Reset();
    InstallHalfSamplePredictors(ctx.prediction);
    InstallTransforms(ctx.transforms);
    // Enhanced pictures round intra levels low: fewer and smaller levels for
    // a little more error pays on camera footage (0.1 to 0.3 dB at the same rate).
    InstallQuantisers(ctx.quantisers, codingProfile == CodingProfile::kEnhanced ? IntraRounding::kLow
                                                                                : IntraRounding::kNearest);
    ctx.zigzagMask = ZigzagMaskFor(UsableCpuFeatures());
    if (!motionReady || !ctx.mbStats.AllocMbStats(ctx.geometry.paddedWidth, ctx.geometry.paddedHeight) ||
        !AllocateBuffers()) {
        ReleaseBuffers();
        ctx.mbStats.FreeMbStats();
        ctx.motion.Release();
        sessionOpen_ = false;
        return -1;
    }

    coders = PictureCodersFor(codingProfile);
    // The enhanced profile chooses levels by rate and distortion at lambda
    // 0.75 q^2 (camera clips, CBR BD-rate against ffmpeg: -3.7% -> -6.8% at
    // 352x288, -7.6% -> -8.6% at 720x576; q^2 for non-intra blocks, or
    // q^2 / 2 for intra ones, lose up to a point).  With rate-distortion
    // decisions (time for quality) from scale 1 on: still clips that reach
    // scale 1 gain up to 0.5 dB at the same rate there, but scale 1 has
    // the most levels to weigh, and those clips code 35-40% slower; so
    // without them only when the rate plan has bits for finer than scale 1.
    const bool trellis = codingProfile == CodingProfile::kEnhanced && trellisQuantisation;
    trellisLambda16 = trellis ? 12 : 0;
    trellisIntraLambda16 = trellis ? 12 : 0;
    // A match within 256 (one level per sample on average) ends the enhanced
    // search: a moving edge missed by a neighbour's vector costs more.
    ctx.motion.SetStopCostCap(codingProfile == CodingProfile::kEnhanced ? 256 : 0x7fffffff);
    ctx.rate.SetMbQuantiserPolicy(codingProfile == CodingProfile::kEnhanced ? MbQuantiserPolicy::kSteady
                                                                            : MbQuantiserPolicy::kClassic);
    framesSinceGopStart = static_cast<int32_t>(std::strlen(gopPattern));
    bits.Flush();
    bits.bitCount = 0;
    pictureStartMark = 0;

    // Rate control: bit rate, VBV size and the bit_rate field.
    RateController& rc = ctx.rate;
    if (bitRate > 0) {
        bitRate = rc.SetBitRate(bitRate);
        const int32_t* counts = rateControlGopCounts;
        if (counts[0] + counts[1] + counts[2] > 0)
            rc.SequenceStart(frameWidth, frameHeight, pictureRate, counts[0], counts[1], counts[2]);
        else
            rc.SequenceStart(frameWidth, frameHeight, pictureRate, gopPattern);
    } else {
        rc.Deactivate();
    }
    int32_t sizeCode;
    if (codingMode == 2) {
        bitRateField = kVariableBitRateField;
        sizeCode = bitRate / 16384;
    } else {
        const int32_t L = ctx.geometry.lumaSize;
        if (L > 414720) sizeCode = 288;
        else if (L > 221184) sizeCode = 112;
        else if (L > 110592) sizeCode = 40;
        else sizeCode = bitRate > 1856000 ? 112 : 20;
        // bit_rate is an 18-bit field and 0x3FFFF marks variable rate, so the
        // top of the bit-rate range is written as 0x3FFFE.
        bitRateField = rc.IsActive() ? std::min(bitRate / 400, kVariableBitRateField - 1) : kVariableBitRateField;
        // The first picture's vbv_delay (90 kHz ticks, 0xFFFF reserved)
        // must be able to say how long a nearly full buffer takes to fill:
        // at low bit rates the buffer is made smaller until it can.
        if (rc.IsActive()) {
            sizeCode = std::min(sizeCode, LargestDescribableVbvSizeCode(bitRate));
        }
    }
    if (vbvSizeCodeOverride > 0 && codingMode != 2) sizeCode = vbvSizeCodeOverride;
    // vbv_buffer_size is a 10-bit field (a still-picture budget can exceed it).
    vbvSizeCode = std::clamp(sizeCode, 0, 1023);
    rc.SetVbvSize(vbvSizeCode * 16384);
    // A still budget under 16384 bits gives code 0, a buffer no decoder can
    // hold a picture in (and a field checkers refuse): announce the smallest.
    if (vbvSizeCode == 0) vbvSizeCode = 1;
    rc.SetStreamBitPosition(0);

    ChooseSizeSwitches();
    RebuildIntraMatrix(scaledIntraMatrix, NominalQuantiser(currentType));
    ChooseConstrainedFlag();
    gopCount = 0;
    sequenceEnded = false;
    previousType = currentType = 'I';

    const int32_t L = ctx.geometry.lumaSize;
    const bool wide = aspectRatio >= 1.4f;
    if (L == 84480 || L == 337920 || L == 345600) pelAspectCode = wide ? 6 : 12;
    else if (L == 101376 || L == 405504 || L == 414720) pelAspectCode = wide ? 3 : 8;
    else pelAspectCode = 1;
    if (pelAspectCodeOverride > 0) pelAspectCode = pelAspectCodeOverride;

    statisticsSwitch = ctx.statistics.SetUp(statisticsSwitch);
    levelRaiseCounter = 0;
    sessionOpen_ = true;
    return 0;
}

bool Mpeg1Encoder::ConfigureMotion() {
    const FrameGeometry& g = ctx.geometry;
    ctx.motion.SetGeometry(g.paddedWidth, g.paddedHeight, g.activeWidth, g.activeHeight);
    ctx.motion.SetSearchRange(ctx.searchRange, ctx.searchRangeNeg);
    ctx.motion.SetLevel(searchLevel);
    return ctx.motion.Configure();
}

void Mpeg1Encoder::Close() {
    ctx.motion.Release();
    ReleaseBuffers();
    intendedB.clear();
    ctx.mbStats.FreeMbStats();
    if (statisticsSwitch && sessionOpen_) ctx.statistics.Report();
    sessionOpen_ = false;
}

void Mpeg1Encoder::Reconfigure() {
    ConfigureMotion();
    ctx.mbStats.AllocMbStats(ctx.geometry.paddedWidth, ctx.geometry.paddedHeight);
    ChooseSizeSwitches();
    ChooseConstrainedFlag();
}

int32_t Mpeg1Encoder::WriteSequenceHeader(uint8_t* const* output) {
    if (!sessionOpen_ || !output || !*output) return 0;
    bits.base = *output;
    bits.Flush();
    pictureStartMark = 0;
    bits.byteTotal = 0;
    PutSequenceHeader(*this);
    bits.Flush();
    return static_cast<int32_t>(bits.byteTotal);
}

int32_t Mpeg1Encoder::WriteSequenceEnd(uint8_t* const* output) {
    if (!sessionOpen_ || !output || !*output) return 0;
    // A still picture has already ended the sequence; a second end code
    // would stand outside any sequence.
    if (sequenceEnded) return 0;
    const uint32_t start = static_cast<uint32_t>(bits.byteTotal);
    bits.base = *output;
    PutSequenceEndCode(*this);
    bits.Flush();
    bits.bitCount = 0;
    return static_cast<int32_t>(static_cast<uint32_t>(bits.byteTotal) - start);
}

}  // namespace mpeg1enc
