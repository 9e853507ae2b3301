#include "bitstream/macroblock_writer.h"

#include <array>

#include "bitstream/vlc_tables.h"
#include "transform/scan_order.h"

namespace mpeg1enc {
namespace {

constexpr int32_t kMbTypeMask = 31;
constexpr int32_t kIntraQuantType = 17;

// dct_dc_size code and dct_dc_differential as one code: x itself when
// positive, x + 2^s - 1 (the one's complement of |x| in s bits) when
// negative.  Size 0 adds no differential bits.
inline void PutDcDifference(BitWriter& bw, int32_t x, const uint8_t* dcSizeTable,
                            const std::array<VlcCode, 9>& sizeCodes) {
    const int32_t magnitude = x < 0 ? -x : x;
    const int32_t s = dcSizeTable[magnitude];
    const VlcCode c = sizeCodes[s];
    const int32_t differential = x < 0 ? x + (1 << s) - 1 : x;
    bw.PutBits((static_cast<uint32_t>(c.code) << s) | static_cast<uint32_t>(differential), c.length + s);
}

// Escape, run and level as one code: 20 bits for |level| <= 127, else 28
// bits with a 0x00 (positive) or 0x80 (negative) byte before the low byte.
inline void PutEscapedRunLevel(BitWriter& bw, int32_t run, int32_t level) {
    const uint32_t low = static_cast<uint32_t>(level) & 0xFF;
    const uint32_t r = static_cast<uint32_t>(run);
    if (level >= -127 && level <= 127) {
        bw.PutBits((uint32_t{kDctEscape.code} << 14) | (r << 8) | low, 20);
    } else {
        const uint32_t marker = level < 0 ? 0x80u : 0u;
        bw.PutBits((uint32_t{kDctEscape.code} << 22) | (r << 16) | (marker << 8) | low, 28);
    }
}

// One dct_coeff_next code or the escape; the body of PutRunLevel, inlined
// into the block loops.
inline void PutRunLevelInline(BitWriter& bw, int32_t run, int32_t level) {
    const uint32_t sign = static_cast<uint32_t>(level) >> 31;
    const int32_t magnitude = level < 0 ? -level : level;
    VlcCode c;
    if (run <= 1) {
        if (magnitude <= kLowRunMaxLevel) c = kRunLevelLowRuns[run * 64 + magnitude];
    } else if (run <= kMaxCodedRun && magnitude <= kHighRunMaxLevel) {
        c = kRunLevelHighRuns[run * 8 + magnitude];
    }
    if (c.length != 0) {
        bw.PutBits(c.code | sign, c.length);
    } else {
        PutEscapedRunLevel(bw, run, level);
    }
}

// The codes of one block gathered MSB-first in a 64-bit word and handed to
// the bit writer 32 bits at a time, so that a block costs the bit writer a
// call or two instead of one per code.
class CodeBatch {
public:
    explicit CodeBatch(BitWriter& bw) : bw_(bw) {}

    // length 1..32, code < 2^length.
    [[gnu::always_inline]] void Put(uint32_t code, int32_t length) {
        if (used_ + length > 64) {
            used_ -= 32;
            bw_.PutBits(static_cast<uint32_t>(bits_ >> used_), 32);
        }
        // Bits above used_ are stale but never passed on: every hand-over
        // takes the bits just below used_.
        bits_ = (bits_ << length) | code;
        used_ += length;
    }

    void Finish() {
        if (used_ > 32) {
            used_ -= 32;
            bw_.PutBits(static_cast<uint32_t>(bits_ >> used_), 32);
        }
        if (used_ > 0) bw_.PutBits(static_cast<uint32_t>(bits_) & (~uint32_t{0} >> (32 - used_)), used_);
        used_ = 0;
    }

private:
    BitWriter& bw_;
    uint64_t bits_ = 0;
    int32_t used_ = 0;  // pending bits, 0..64
};

// The same calls as CodeBatch, counting the bits instead of writing them.
class BitCount {
public:
    [[gnu::always_inline]] void Put(uint32_t /*code*/, int32_t length) { bits_ += length; }
    void Finish() {}
    int32_t bits() const { return bits_; }

private:
    int32_t bits_ = 0;
};

// One dct_coeff_next code or the escape: run 0..63, level -255..255, not 0.
template <typename Out>
[[gnu::always_inline]] inline void PutRunLevelCode(Out& out, int32_t run, int32_t level) {
    const uint32_t biased = static_cast<uint32_t>(level + kSignedRunLevelBias);
    if (static_cast<uint32_t>(run) < kSignedRunLevelRuns && biased < 128) {
        const uint32_t e = kSignedRunLevelCodes[static_cast<uint32_t>(run) * 128 + biased];
        out.Put(e >> 5, static_cast<int32_t>(e & 31));
        return;
    }
    const uint32_t low = static_cast<uint32_t>(level) & 0xFF;
    const uint32_t r = static_cast<uint32_t>(run);
    if (level >= -127 && level <= 127) {
        out.Put((uint32_t{kDctEscape.code} << 14) | (r << 8) | low, 20);
    } else {
        const uint32_t marker = level < 0 ? 0x80u : 0u;
        out.Put((uint32_t{kDctEscape.code} << 22) | (r << 16) | (marker << 8) | low, 28);
    }
}

// Scan positions from..63 in zigzag order, writing each nonzero level with
// its preceding run of zeros, and stop once `coded` reaches `count`.  The
// nonzero mask supplies the positions, so zeros cost nothing, and it bounds
// an overstated count to the block.
// Inlined into each block writer so that the batch stays in registers.
template <typename Out>
[[gnu::always_inline]] inline void PutScan(Out& out, const int16_t* levels, uint64_t nonzero, int32_t from, int32_t coded,
                    int32_t count) {
    uint64_t rest = nonzero & (~uint64_t{0} << from);
    int32_t next = from;  // scan position after the last level written
    // The count, known on entry, ends the loop: its last test resolves at
    // once, not after the mask has been computed.  An overstated count ends
    // at the mask's last level instead (rarely taken).
    for (; coded < count; ++coded) {
        if (rest == 0) break;
        const int32_t k = __builtin_ctzll(rest);
        rest &= rest - 1;
        PutRunLevelCode(out, k - next, levels[kZigzag[k]]);
        next = k + 1;
    }
    out.Put(kEndOfBlock.code, kEndOfBlock.length);
    out.Finish();
}

// dct_dc_size and dct_dc_differential as one code (see PutDcDifference).
template <typename Out>
inline void PutDcDifferenceCode(Out& out, int32_t x, const uint8_t* dcSizeTable,
                                const std::array<VlcCode, 9>& sizeCodes) {
    const int32_t magnitude = x < 0 ? -x : x;
    const int32_t s = dcSizeTable[magnitude];
    const VlcCode c = sizeCodes[s];
    const int32_t differential = x < 0 ? x + (1 << s) - 1 : x;
    out.Put((static_cast<uint32_t>(c.code) << s) | static_cast<uint32_t>(differential), c.length + s);
}

}  // namespace

const MotionBitsTable kMotionBits = [] {
    MotionBitsTable t{};
    int32_t at = 0;
    for (int32_t c = 1; c <= MotionBitsTable::kMaxFCode; ++c) {
        const VectorCodeParams p = VectorCodeParams::FromFCode(c, 0);
        t.offset[c] = at;
        for (int32_t d = -32 * p.f; d < 32 * p.f; ++d) {
            const MotionCode m = MotionCodeOf(d, p);
            t.bits[at++] = static_cast<uint8_t>(kMotionCodes[m.index].length + m.rBits);
        }
    }
    return t;
}();

void FillDcSizeTable(uint8_t* table256) {
    for (int32_t v = 0; v < 256; ++v) {
        int32_t bits = 0;
        while ((v >> bits) != 0) ++bits;
        table256[v] = static_cast<uint8_t>(bits);
    }
}

void PutAddressIncrement(BitWriter& bw, int32_t increment) {
    while (increment > kMaxAddressIncrement) {
        bw.PutBits(kAddressEscape.code, kAddressEscape.length);
        increment -= kMaxAddressIncrement;
    }
    const VlcCode c = kAddressIncrementCodes[increment];  // [0] has length 0
    bw.PutBits(c.code, c.length);
}

int32_t AddressIncrementBits(int32_t increment) {
    int32_t bits = 0;
    for (; increment > kMaxAddressIncrement; increment -= kMaxAddressIncrement) bits += kAddressEscape.length;
    return bits + kAddressIncrementCodes[increment].length;
}

int32_t PMbTypeBits(int32_t mbType) { return kPMbTypeCodes[mbType & kMbTypeMask].length; }

int32_t BMbTypeBits(int32_t mbType) { return kBMbTypeCodes[mbType & kMbTypeMask].length; }

int32_t CodedBlockPatternBits(int32_t cbp) { return kCodedBlockPatternCodes[cbp].length; }

void PutMacroblockStuffing(BitWriter& bw) { bw.PutBits(kAddressStuffing.code, kAddressStuffing.length); }

void PutIntraMbType(BitWriter& bw, int32_t mbType, int32_t quantiserScale) {
    const int32_t t = mbType & kMbTypeMask;
    const VlcCode c = kIntraMbTypeCodes[t];
    if (t == kIntraQuantType) {
        bw.PutBits((uint32_t{c.code} << 5) | static_cast<uint32_t>(quantiserScale), c.length + 5);
    } else {
        bw.PutBits(c.code, c.length);
    }
}

void PutPMbType(BitWriter& bw, int32_t mbType) {
    const VlcCode c = kPMbTypeCodes[mbType & kMbTypeMask];
    bw.PutBits(c.code, c.length);
}

void PutBMbType(BitWriter& bw, int32_t mbType) {
    const VlcCode c = kBMbTypeCodes[mbType & kMbTypeMask];
    bw.PutBits(c.code, c.length);
}

void PutMotionComponent(BitWriter& bw, int32_t difference, const VectorCodeParams& params) {
    const MotionCode m = MotionCodeOf(difference, params);
    const VlcCode c = kMotionCodes[m.index];
    bw.PutBits((uint32_t{c.code} << m.rBits) | m.r, c.length + m.rBits);
}

void PutCodedBlockPattern(BitWriter& bw, int32_t cbp) {
    const VlcCode c = kCodedBlockPatternCodes[cbp];
    bw.PutBits(c.code, c.length);
}

void PutLumaDcDifference(BitWriter& bw, int32_t difference, const uint8_t* dcSizeTable) {
    PutDcDifference(bw, difference, dcSizeTable, kDcSizeLumaCodes);
}

void PutChromaDcDifference(BitWriter& bw, int32_t difference, const uint8_t* dcSizeTable) {
    PutDcDifference(bw, difference, dcSizeTable, kDcSizeChromaCodes);
}

void PutRunLevel(BitWriter& bw, int32_t run, int32_t level) { PutRunLevelInline(bw, run, level); }

namespace {

template <typename Out>
void IntraBlockTo(Out& out, const int16_t* levels, int32_t blockIndex, int32_t levelCount, DcPredictors& dc,
                  const uint8_t* dcSizeTable, ZigzagMaskFn zigzagMask) {
    const uint64_t nonzero = zigzagMask(levels);
    const int32_t dcLevel = levels[0];
    if (blockIndex < 4) {
        PutDcDifferenceCode(out, dcLevel - dc.y, dcSizeTable, kDcSizeLumaCodes);
        dc.y = dcLevel;
    } else {
        int32_t& predictor = blockIndex == 4 ? dc.cb : dc.cr;
        PutDcDifferenceCode(out, dcLevel - predictor, dcSizeTable, kDcSizeChromaCodes);
        predictor = dcLevel;
    }
    PutScan(out, levels, nonzero, 1, dcLevel != 0 ? 1 : 0, levelCount & 255);
}

template <typename Out>
void InterBlockTo(Out& out, const int16_t* levels, int32_t levelCount, ZigzagMaskFn zigzagMask) {
    const int32_t first = levels[0];
    const uint64_t nonzero = zigzagMask(levels);
    if (first == 1 || first == -1) {
        // dct_coeff_first has a short form for run 0, level +-1.
        out.Put(kFirstCoeffRun0Level1.code | (first < 0 ? 1u : 0u), kFirstCoeffRun0Level1.length);
        PutScan(out, levels, nonzero, 1, 1, levelCount & 255);
    } else {
        PutScan(out, levels, nonzero, 0, 0, levelCount & 255);
    }
}

}  // namespace

void PutIntraBlock(BitWriter& bw, const int16_t* levels, int32_t blockIndex, int32_t levelCount,
                   DcPredictors& dc, const uint8_t* dcSizeTable, ZigzagMaskFn zigzagMask) {
    CodeBatch out(bw);
    IntraBlockTo(out, levels, blockIndex, levelCount, dc, dcSizeTable, zigzagMask);
}

int64_t DcOnlyIntraBits(const uint8_t* dcLevels, int32_t mbCount, const uint8_t* dcSizeTable,
                        int32_t* perMacroblock) {
    BitCount out;
    DcPredictors dc;
    for (int32_t i = 0; i < mbCount; ++i) {
        const int64_t before = out.bits();
        // Address increment 1 and the intra type without a quantiser: a bit each.
        out.Put(3, 2);
        for (int b = 0; b < 6; ++b) {
            const int32_t level = dcLevels[6 * i + b];
            int32_t& predictor = b < 4 ? dc.y : b == 4 ? dc.cb : dc.cr;
            PutDcDifferenceCode(out, level - predictor, dcSizeTable, b < 4 ? kDcSizeLumaCodes : kDcSizeChromaCodes);
            predictor = level;
            out.Put(kEndOfBlock.code, kEndOfBlock.length);
        }
        if (perMacroblock) perMacroblock[i] = static_cast<int32_t>(out.bits() - before);
    }
    return out.bits();
}

void PutInterBlock(BitWriter& bw, const int16_t* levels, int32_t levelCount, ZigzagMaskFn zigzagMask) {
    CodeBatch out(bw);
    InterBlockTo(out, levels, levelCount, zigzagMask);
}

int32_t IntraBlockBits(const int16_t* levels, int32_t blockIndex, int32_t levelCount, DcPredictors& dc,
                       const uint8_t* dcSizeTable, ZigzagMaskFn zigzagMask) {
    BitCount out;
    IntraBlockTo(out, levels, blockIndex, levelCount, dc, dcSizeTable, zigzagMask);
    return out.bits();
}

int32_t InterBlockBits(const int16_t* levels, int32_t levelCount, ZigzagMaskFn zigzagMask) {
    BitCount out;
    InterBlockTo(out, levels, levelCount, zigzagMask);
    return out.bits();
}

}  // namespace mpeg1enc
