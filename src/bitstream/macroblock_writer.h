// Macroblock- and block-layer writers: address increment, macroblock type,
// motion vector components, coded block pattern and the coefficients of
// intra and non-intra blocks.
//
// No writer checks its arguments; the ranges below are the callers' part.
#pragma once

#include <cstdint>

#include "bitstream/bit_writer.h"
#include "bitstream/block_scan.h"
#include "bitstream/vector_code.h"
#include "bitstream/vlc_tables.h"

namespace mpeg1enc {

// Last intra DC level coded per component in the current slice.  The
// picture coders reset them at every slice start and wherever a non-intra
// or skipped macroblock breaks the chain of intra macroblocks.
struct DcPredictors {
    int32_t y = 128, cb = 128, cr = 128;
    void Reset() { y = cb = cr = 128; }
};

// table256[v] = number of significant bits of v (0 for 0, 8 for 128..255):
// the dct_dc_size of a DC difference of magnitude v.
void FillDcSizeTable(uint8_t* table256);

// increment >= 0; 0 writes nothing, every 33 above 33 is one escape.
void PutAddressIncrement(BitWriter& bw, int32_t increment);
// The bits PutAddressIncrement and PutPMbType write.
int32_t AddressIncrementBits(int32_t increment);
int32_t PMbTypeBits(int32_t mbType);
// The bits PutBMbType and PutCodedBlockPattern write.
int32_t BMbTypeBits(int32_t mbType);
int32_t CodedBlockPatternBits(int32_t cbp);
// macroblock_stuffing: 11 bits a decoder skips ahead of an address increment.
void PutMacroblockStuffing(BitWriter& bw);

// The type writers read the low 5 bits of mbType (MbTypeCode flags: 1 intra,
// 2 forward, 4 backward, 8 coded pattern, 16 quantiser) and write nothing
// for a type the picture type does not have.
// I pictures: 1, or 17 followed by quantiserScale (1..31) in 5 bits.
void PutIntraMbType(BitWriter& bw, int32_t mbType, int32_t quantiserScale);
// P and B pictures: the caller writes quantiser_scale after a type with 16.
void PutPMbType(BitWriter& bw, int32_t mbType);
void PutBMbType(BitWriter& bw, int32_t mbType);

// One component of a vector difference (vector - predictor) in the units of
// the direction's full_pel flag.  The difference of two vectors in
// [-16f, 16f - 1] is wrapped into that range; |difference| < 32f.
void PutMotionComponent(BitWriter& bw, int32_t difference, const VectorCodeParams& params);

// A vector difference's motion_code (as an index into kMotionCodes) and
// motion_r: the difference wrapped into [-16f, 16f - 1], then
// motion_code = sign(d) * ceil(|d| / f) and motion_r = (|d| - 1) mod f,
// which exists only when f > 1 (and not for a zero difference).
struct MotionCode {
    int32_t index;
    uint32_t r;
    int32_t rBits;
};
inline MotionCode MotionCodeOf(int32_t difference, const VectorCodeParams& params) {
    const int32_t f = params.f;
    int32_t d = difference;
    if (d >= 16 * f) {
        d -= 32 * f;
    } else if (d < -16 * f) {
        d += 32 * f;
    }
    if (d == 0) return {16, 0, 0};
    const int32_t magnitude = d < 0 ? -d : d;
    const int32_t motionCode = (magnitude + f - 1) >> params.rSize;
    return {16 + (d < 0 ? -motionCode : motionCode), static_cast<uint32_t>((magnitude + f - 1) & params.fMinus1),
            params.rSize};
}

// The bits of every difference -32f + 1 .. 32f - 1 of f_codes 1..7, at
// offset[f_code] + difference + 32f, filled from MotionCodeOf.
struct MotionBitsTable {
    static constexpr int32_t kMaxFCode = 7;
    int32_t offset[kMaxFCode + 1];
    uint8_t bits[64 * ((1 << kMaxFCode) - 1)];
};
extern const MotionBitsTable kMotionBits;

// The bits PutMotionComponent writes for that difference (inline, and from
// the table: the vector choices weigh many candidates by it).
inline int32_t MotionComponentBits(int32_t difference, const VectorCodeParams& params) {
    const uint32_t i = static_cast<uint32_t>(difference + 32 * params.f);
    if (params.fCode <= MotionBitsTable::kMaxFCode && i < static_cast<uint32_t>(64 * params.f))
        return kMotionBits.bits[kMotionBits.offset[params.fCode] + static_cast<int32_t>(i)];
    const MotionCode m = MotionCodeOf(difference, params);
    return kMotionCodes[m.index].length + m.rBits;
}

// cbp 1..63, value 32 = block 0 ... value 1 = block 5.
void PutCodedBlockPattern(BitWriter& bw, int32_t cbp);

// dct_dc_size and dct_dc_differential for a difference in -255..255.
void PutLumaDcDifference(BitWriter& bw, int32_t difference, const uint8_t* dcSizeTable);
void PutChromaDcDifference(BitWriter& bw, int32_t difference, const uint8_t* dcSizeTable);
// The bits of an I picture's macroblocks (one slice) coded with their DC
// coefficients only, the least an I picture can be coded with: dcLevels
// holds each macroblock's six DC levels (blocks 0..5, the block means);
// perMacroblock, when not null, gets each macroblock's share.
int64_t DcOnlyIntraBits(const uint8_t* dcLevels, int32_t mbCount, const uint8_t* dcSizeTable,
                        int32_t* perMacroblock = nullptr);

// One dct_coeff_next code, or the escape (20 bits, 28 for |level| > 127).
// run 0..63, level -255..255 and not 0.
void PutRunLevel(BitWriter& bw, int32_t run, int32_t level);
// The bits of a run/level pair: dct_coeff_first (run 0, level +-1 in a
// non-intra block: 2 bits) when first, else what PutRunLevel writes.
inline int32_t RunLevelBits(int32_t run, int32_t level, bool first) {
    const int32_t m = level < 0 ? -level : level;
    if (first && run == 0 && m == 1) return kFirstCoeffRun0Level1.length;
    if (run < kSignedRunLevelRuns && m < kSignedRunLevelBias)
        return static_cast<int32_t>(kSignedRunLevelCodes[run * 128 + m + kSignedRunLevelBias] & 31);
    return m <= 127 ? 20 : 28;
}

// levels: 64 quantised levels in natural order.  levelCount is the
// quantiser's result: the number of nonzero levels, plus 256 when a
// low-frequency level is set; the scan stops after the last nonzero level.
// blockIndex 0..3 luminance, 4 Cb, 5 Cr selects the DC predictor, which
// becomes levels[0].  levels are 16-byte aligned; zigzagMask finds the
// nonzero levels (any version gives the same bits).
void PutIntraBlock(BitWriter& bw, const int16_t* levels, int32_t blockIndex, int32_t levelCount,
                   DcPredictors& dc, const uint8_t* dcSizeTable,
                   ZigzagMaskFn zigzagMask = ZigzagNonzeroMaskReference);
// A non-intra block needs at least one nonzero level: its pattern bit is
// set only then.
void PutInterBlock(BitWriter& bw, const int16_t* levels, int32_t levelCount,
                   ZigzagMaskFn zigzagMask = ZigzagNonzeroMaskReference);
// The bits the two write, counted without writing (the rate-distortion
// choices cost many candidates by them); dc is updated as PutIntraBlock
// updates it.
int32_t IntraBlockBits(const int16_t* levels, int32_t blockIndex, int32_t levelCount, DcPredictors& dc,
                       const uint8_t* dcSizeTable, ZigzagMaskFn zigzagMask = ZigzagNonzeroMaskReference);
int32_t InterBlockBits(const int16_t* levels, int32_t levelCount,
                       ZigzagMaskFn zigzagMask = ZigzagNonzeroMaskReference);

}  // namespace mpeg1enc
