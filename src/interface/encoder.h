// The encoder object behind IMpeg1Encoder.
//
// Everything the original design kept module-wide (geometry, search window,
// rate controller, performance counters, operation tables) lives in the
// EncoderContext each object owns, so several encoders can coexist in one
// process, even on different threads.  Internal operations are free
// functions on the object, grouped by subsystem.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <vector>

#include "bitstream/bit_writer.h"
#include "bitstream/macroblock_writer.h"
#include "interface/geometry.h"
#include "interface/presets.h"
#include "interface/statistics.h"
#include "motion/fcode_chooser.h"
#include "motion/motion_analysis.h"
#include "motion/motion_search.h"
#include "motion/prediction.h"
#include "mpeg1enc/mpeg1enc.h"
#include "picture/mb_stats.h"
#include "picture/picture_coders.h"
#include "picture/prepared_macroblock.h"
#include "ratecontrol/rate_controller.h"
#include "transform/dct.h"
#include "transform/quantise.h"

namespace mpeg1enc {

// One picture role: a frame buffer and the vector array that goes with it.
struct PictureSlot {
    uint8_t* buffer = nullptr;
    int32_t* vectors = nullptr;  // N (x, y) pairs
};

struct EncoderContext {
    FrameGeometry geometry;
    int32_t searchRange = 127;
    int32_t searchRangeNeg = -128;
    RateController rate;
    PerformanceStatistics statistics;
    // Operation tables of the inner loops, filled at Open.
    TransformTable transforms;
    QuantiserTable quantisers;
    PredictionOps prediction;
    MbStatsTable mbStats;
    ZigzagMaskFn zigzagMask = ZigzagNonzeroMaskReference;  // the block writers' scan
    MotionEstimator motion;
};

// The per-macroblock work record over the session's work areas.
struct MbWorkRecord {
    int16_t* spatial = nullptr;   // 6 blocks: source samples or residuals
    int16_t* coef = nullptr;      // 6 blocks: coefficients, then levels in place
    int16_t* dequant = nullptr;   // 6 blocks: dequantised, then decoded in place
    int32_t levelCount[6] = {};
    uint8_t* currentLuma = nullptr;     // 4 packed blocks (predicted macroblocks)
    uint8_t* lumaPrediction = nullptr;  // 4 packed blocks
    uint8_t* chromaPrediction = nullptr;  // 2 packed blocks (Cb, Cr)
    // The backward half of an interpolated B macroblock before the two are
    // averaged into lumaPrediction; a region of its own, since both are live.
    uint8_t* backwardPrediction = nullptr;  // 4 packed blocks
    int16_t* Spatial(int b) const { return spatial + 64 * b; }
    int16_t* Coef(int b) const { return coef + 64 * b; }
    int16_t* Dequant(int b) const { return dequant + 64 * b; }
};

class Mpeg1Encoder final : public IMpeg1Encoder {
public:
    Mpeg1Encoder();
    ~Mpeg1Encoder() override;

    // Interface slots 1..37.
    int32_t QueryCapability(uint32_t code) override;
    int32_t QueryCapability2(uint32_t code) override;
    int32_t Open(int32_t unused) override;
    void Close() override;
    int32_t EncodeFrame(uint8_t** frame, uint8_t* output, int32_t loadMeasure, float gopRateArgument) override;
    int32_t WriteSequenceHeader(uint8_t* const* output) override;
    int32_t WriteSequenceEnd(uint8_t* const* output) override;
    int32_t SetGopPattern(const char* pattern) override;
    void GetGopPattern(char* destination) override;
    float SetFrameRate(float rate) override;
    float SetAspectRatio(float ratio) override;
    void SetBitRate(int32_t bitsPerSecond) override;
    void SetQuantiserScales(int32_t i, int32_t p, int32_t b) override;
    int32_t SetFrameSize(int32_t width, int32_t height) override;
    int32_t SetActiveSize(int32_t width, int32_t height) override;
    int32_t GetPaddedSize(int32_t* width, int32_t* height) override;
    void SetSearchLevel(int32_t level) override;
    int32_t GetSearchLevel() override;
    int32_t ReservedQuery(int32_t unused) override;
    int32_t SetCodingMode(int32_t mode) override;
    int64_t SetReserved64(int64_t value) override;
    void SetGopPictureCount(int32_t count) override;
    void SetOptionFlag(uint8_t flag) override;
    uint32_t GetOptionFlag() override;
    void SetOptionValue(int32_t value) override;
    int32_t ForceCodeEveryBlock() override;
    int32_t ReleaseCodeEveryBlock() override;
    int32_t* GetQuantiserStatistics(int32_t* out5) override;
    void CountFrame() override;
    void NoOp30(int32_t) override;
    void NoOp31(int32_t) override;
    void NoOp32(int32_t) override;
    void NoOp33(int32_t) override;
    void NoOp34(int32_t) override;
    int32_t MatchSequenceHeader(SequenceHeaderRequest* request) override;
    int32_t ProbeSequenceHeader(SequenceHeaderRequest* request) override;
    void NoOp37(int32_t) override;

    // Internal: repeat the level-dependent part of Open after a level change.
    void Reconfigure();
    bool SessionOpen() const { return sessionOpen_; }

    // --- State (read and written by the subsystems' operations) ---
    EncoderContext ctx;
    BitWriter bits;

    int32_t frameWidth = 352;
    int32_t frameHeight = 288;
    float pictureRate = 29.97f;
    int32_t integerRate = 30;
    float aspectRatio = 4.0f / 3.0f;
    int32_t pelAspectCode = 1;
    int32_t bitRate = 0;
    int32_t bitRateField = 0x3FFFF;
    int32_t vbvSizeCode = 20;
    uint8_t constrainedFlag = 0;
    char gopPattern[36] = {};
    int32_t framesSinceGopStart = 0;
    int32_t gopCount = 0;
    char previousType = 'I';
    char currentType = 'I';
    int32_t temporalReference = 0;
    int32_t vbvDelay = 0xFFFF;
    VectorCodeParams forward;
    VectorCodeParams backward;
    int32_t quantiserScaleI = 8;
    int32_t quantiserScaleP = 8;
    int32_t quantiserScaleB = 8;
    int32_t searchLevel = 1;
    uint8_t automaticLevel = 0;
    uint32_t lastGopTick = 0;
    int32_t levelRaiseCounter = 0;
    int32_t codingMode = 0;
    int32_t gopPictureCount = 0;  // unset until the host calls SetGopPictureCount
    uint8_t optionFlag = 0;
    uint8_t forceCodeEveryBlockFlag = 0;
    // Host overrides read by Open (interface/extensions.h); 0: derived.
    int32_t vbvSizeCodeOverride = 0;
    int32_t pelAspectCodeOverride = 0;
    int32_t pictureRateCodeOverride = 0;
    int32_t rateControlGopCounts[3] = {};  // I, P, B; all 0: the GOP pattern's
    bool constrainedFlagRefused = false;
    CodingProfile codingProfile = CodingProfile::kClassic;
    bool rdDecisions = false;  // enhanced B pictures: choices by rate and distortion
    // The enhanced profile's f_code choice (motion/fcode_chooser.h), for P
    // pictures and for B pictures; reset by Open.
    FCodeChooser fCodeChoiceP, fCodeChoiceB;
    bool lastMacroblockGuard = false;  // host switch (interface/extensions.h)
    bool trellisQuantisation = true;  // host switch, read by Open (enhanced profile only)
    // Set by Open.  Above 0: levels chosen by rate and distortion at this
    // lambda (transform/trellis_quantiser.h), from quantiser_scale 2 on, or
    // from 1 with rate-distortion decisions or bits to spare (session.cpp
    // says why).
    int32_t trellisLambda16 = 0;
    int32_t trellisIntraLambda16 = 0;  // intra blocks; 0: their quantiser's levels
    // The lambda a block's levels are chosen at, at quantiser_scale q; 0:
    // the quantiser's own levels.  When the rate plan lies below scale 1,
    // scale 1 weighs bits as that finer scale would (lambda x q^2), so that
    // the bits buy levels nearer the coefficients instead of stuffing
    // (camera clips at 720x576 that reach scale 1: +0.2 to +0.8 dB).
    int32_t TrellisLambda16(bool intra, int32_t q) const {
        const int32_t lambda16 = intra ? trellisIntraLambda16 : trellisLambda16;
        const double surplus = q == 1 && lambda16 > 0 ? ctx.rate.SurplusQuantiser() : 0.0;
        if (surplus > 0) return std::max(1, static_cast<int32_t>(lambda16 * surplus * surplus + 0.5));
        return q >= (rdDecisions ? 1 : 2) ? lambda16 : 0;
    }
    PictureCoders coders;  // of codingProfile, installed by Open

    // Search-level preset values.
    int32_t skipSadThreshold = 64;
    uint8_t codeEveryBlock = 0;
    uint8_t interpolationSwitch = 0;
    int32_t minBlockCoefficientsP = 4;
    int32_t minBlockCoefficientsB = 3;
    int32_t halfSampleSadMin = 0;
    int32_t halfSampleSadMax = 0;

    // Per-size switches chosen by Open and Reconfigure.
    uint8_t adaptiveIntraThreshold = 0;
    uint8_t adaptiveInterThreshold = 0;
    uint8_t reducedTransformSwitch = 0;
    uint8_t flatBlockSwitch = 0;

    int32_t statisticsSwitch = 0;
    int32_t pictureStartMark = 0;
    // A still picture ended the sequence: the next picture must open a new one.
    bool sequenceEnded = false;
    bool lastPictureStill = false;  // the last EncodeFrame took the still path

    // Block coding state.
    alignas(16) uint16_t scaledIntraMatrix[64] = {};
    alignas(16) uint16_t scaledNonIntraMatrix[64] = {};
    int32_t truncationCount = 0;
    DcPredictors dc;
    uint8_t dcSizeTable[256] = {};
    CurrentMbStats currentStats = {};
    MbWorkRecord work;
    // Motion search ahead of the coder on worker threads (off unless a host
    // asks for threads).
    MotionAnalyser analyser;
    // What its threads prepare of each macroblock for the coder.
    std::vector<PreparedMacroblock> prepared;
    std::vector<int32_t> dcOnlyBits;  // an I picture's macroblocks at DC coefficients only (SetIntraFloor)
    std::vector<PreparedSatds> preparedSatds;  // two a macroblock (forward, backward)
    std::vector<IntraAhead> intraAhead;        // one a macroblock
    int64_t intraAheadTaken = 0;               // blocks coded from them
    // The planes a B picture should decode to, formed only when a host asks
    // (KeepIntendedBPictures); empty until the first such B picture.
    bool keepIntendedB = false;
    std::vector<uint8_t> intendedB;

    // Scaled matrices for the nominal quantiser of a picture type.
    int32_t NominalQuantiser(char type) const {
        return type == 'P' ? quantiserScaleP : type == 'B' ? quantiserScaleB : quantiserScaleI;
    }
    void RebuildMatricesFor(char type);

    // Buffers owned by the session (Open .. Close).
    uint8_t* frameBuffers[4] = {};
    int32_t* vectorArea = nullptr;
    uint8_t* mbWorkArea = nullptr;
    int16_t* dequantArea = nullptr;
    int16_t* coefArea = nullptr;
    uint32_t* mbFlagTable = nullptr;
    PictureSlot forwardSlot;
    PictureSlot backwardSlot;
    PictureSlot currentSlot;
    uint8_t* spareBuffer = nullptr;

    // Working vector fields of the motion search (arrays 3 and 4 of the vector area).
    int32_t* ForwardVectorField() const { return vectorArea + 3 * 2 * ctx.geometry.mbCount; }
    int32_t* BackwardVectorField() const { return vectorArea + 4 * 2 * ctx.geometry.mbCount; }

    // Frame buffer accessors for a buffer of the current geometry.
    uint8_t* PlaneY(uint8_t* buffer) const { return buffer; }
    uint8_t* PlaneU(uint8_t* buffer) const { return buffer + ctx.geometry.lumaSize; }
    uint8_t* PlaneV(uint8_t* buffer) const { return buffer + 5 * ctx.geometry.lumaSize / 4; }
    FrameInfo* Info(uint8_t* buffer) const {
        return reinterpret_cast<FrameInfo*>(buffer + 3 * ctx.geometry.lumaSize / 2);
    }

private:
    void ApplyPreset(const SearchPreset& p);
    void ChooseSizeSwitches();
    void ChooseConstrainedFlag();
    void ReleaseBuffers();
    bool ConfigureMotion();
    bool AllocateBuffers();
    bool SettingsValid() const;

    bool sessionOpen_ = false;
};

}  // namespace mpeg1enc
