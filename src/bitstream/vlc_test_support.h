// Test support for the macroblock and block writers: the code tables typed
// a second time, as bit strings in run/level (not code) order, and a small
// decoder of the block and macroblock syntax built only from them.  The
// library tables are checked against these, and written streams are read
// back with them, so a slip in either typing shows up as a mismatch.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "bitstream/bit_writer.h"

namespace mpeg1enc::testing {

// ---------------------------------------------------------------------------
// Reference codes.  Signed codes are given without their sign bit.

struct RefRunLevel {
    // The run counts the zero coefficients skipped before this one; the level is a magnitude, as
    // the sign is a separate bit after the code.
    int32_t run, level;
    const char* bits;
};

inline const std::vector<RefRunLevel>& RefRunLevels() {
    // Built on the first call and shared by reference afterwards, like the other reference tables
    // here. To get a complete code, append the sign bit: run 0, level 1 is 11, so +1 is written
    // 110 and -1 is written 111.
    static const std::vector<RefRunLevel> k = {
        {0, 1, "11"},               {0, 2, "0100"},             {0, 3, "00101"},
        {0, 4, "0000110"},          {0, 5, "00100110"},         {0, 6, "00100001"},
        {0, 7, "0000001010"},       {0, 8, "000000011101"},     {0, 9, "000000011000"},
        {0, 10, "000000010011"},    {0, 11, "000000010000"},    {0, 12, "0000000011010"},
        {0, 13, "0000000011001"},   {0, 14, "0000000011000"},   {0, 15, "0000000010111"},
        {0, 16, "00000000011111"},  {0, 17, "00000000011110"},  {0, 18, "00000000011101"},
        {0, 19, "00000000011100"},  {0, 20, "00000000011011"},  {0, 21, "00000000011010"},
        {0, 22, "00000000011001"},  {0, 23, "00000000011000"},  {0, 24, "00000000010111"},
        {0, 25, "00000000010110"},  {0, 26, "00000000010101"},  {0, 27, "00000000010100"},
        {0, 28, "00000000010011"},  {0, 29, "00000000010010"},  {0, 30, "00000000010001"},
        {0, 31, "00000000010000"},  {0, 32, "000000000011000"}, {0, 33, "000000000010111"},
        {0, 34, "000000000010110"}, {0, 35, "000000000010101"}, {0, 36, "000000000010100"},
        {0, 37, "000000000010011"}, {0, 38, "000000000010010"}, {0, 39, "000000000010001"},
        {0, 40, "000000000010000"},
        {1, 1, "011"},              {1, 2, "000110"},           {1, 3, "00100101"},
        {1, 4, "0000001100"},       {1, 5, "000000011011"},     {1, 6, "0000000010110"},
        {1, 7, "0000000010101"},    {1, 8, "000000000011111"},  {1, 9, "000000000011110"},
        {1, 10, "000000000011101"}, {1, 11, "000000000011100"}, {1, 12, "000000000011011"},
        {1, 13, "000000000011010"}, {1, 14, "000000000011001"}, {1, 15, "0000000000010011"},
        {1, 16, "0000000000010010"}, {1, 17, "0000000000010001"}, {1, 18, "0000000000010000"},
        {2, 1, "0101"},             {2, 2, "0000100"},          {2, 3, "0000001011"},
        {2, 4, "000000010100"},     {2, 5, "0000000010100"},
        {3, 1, "00111"},            {3, 2, "00100100"},         {3, 3, "000000011100"},
        {3, 4, "0000000010011"},
        {4, 1, "00110"},            {4, 2, "0000001111"},       {4, 3, "000000010010"},
        {5, 1, "000111"},           {5, 2, "0000001001"},       {5, 3, "0000000010010"},
        {6, 1, "000101"},           {6, 2, "000000011110"},     {6, 3, "0000000000010100"},
        {7, 1, "000100"},           {7, 2, "000000010101"},
        {8, 1, "0000111"},          {8, 2, "000000010001"},
        {9, 1, "0000101"},          {9, 2, "0000000010001"},
        {10, 1, "00100111"},        {10, 2, "0000000010000"},
        {11, 1, "00100011"},        {11, 2, "0000000000011010"},
        {12, 1, "00100010"},        {12, 2, "0000000000011001"},
        {13, 1, "00100000"},        {13, 2, "0000000000011000"},
        {14, 1, "0000001110"},      {14, 2, "0000000000010111"},
        {15, 1, "0000001101"},      {15, 2, "0000000000010110"},
        {16, 1, "0000001000"},      {16, 2, "0000000000010101"},
        {17, 1, "000000011111"},    {18, 1, "000000011010"},    {19, 1, "000000011001"},
        {20, 1, "000000010111"},    {21, 1, "000000010110"},    {22, 1, "0000000011111"},
        {23, 1, "0000000011110"},   {24, 1, "0000000011101"},   {25, 1, "0000000011100"},
        {26, 1, "0000000011011"},   {27, 1, "0000000000011111"}, {28, 1, "0000000000011110"},
        {29, 1, "0000000000011101"}, {30, 1, "0000000000011100"}, {31, 1, "0000000000011011"},
    };
    return k;
}

inline constexpr const char* kRefEndOfBlock = "10";
inline constexpr const char* kRefEscape = "000001";

// Index = increment 1..33.
inline const std::vector<std::string>& RefAddressIncrements() {
    // Entry 0 is an empty placeholder that makes the index equal the increment. Loops over this
    // table start at 1, because an empty string is not a code.
    static const std::vector<std::string> k = {
        "",            "1",           "011",         "010",         "0011",        "0010",
        "00011",       "00010",       "0000111",     "0000110",     "00001011",    "00001010",
        "00001001",    "00001000",    "00000111",    "00000110",    "0000010111",  "0000010110",
        "0000010101",  "0000010100",  "0000010011",  "0000010010",  "00000100011", "00000100010",
        "00000100001", "00000100000", "00000011111", "00000011110", "00000011101", "00000011100",
        "00000011011", "00000011010", "00000011001", "00000011000"};
    return k;
}
inline constexpr const char* kRefAddressEscape = "00000001000";
inline constexpr const char* kRefAddressStuffing = "00000001111";

// Index = cbp 0..63 ("" for 0).
inline const std::vector<std::string>& RefCodedBlockPatterns() {
    static const std::vector<std::string> k = {
        "",          "01011",     "01001",     "001101",    "1101",      "0010111",
        "0010011",   "00011111",  "1100",      "0010110",   "0010010",   "00011110",
        "10011",     "00011011",  "00010111",  "00010011",  "1011",      "0010101",
        "0010001",   "00011101",  "10001",     "00011001",  "00010101",  "00010001",
        "001111",    "00001111",  "00001101",  "000000011", "01111",     "00001011",
        "00000111",  "000000111", "1010",      "0010100",   "0010000",   "00011100",
        "001110",    "00001110",  "00001100",  "000000010", "10000",     "00011000",
        "00010100",  "00010000",  "01110",     "00001010",  "00000110",  "000000110",
        "10010",     "00011010",  "00010110",  "00010010",  "01101",     "00001001",
        "00000101",  "000000101", "01100",     "00001000",  "00000100",  "000000100",
        "111",       "01010",     "01000",     "001100"};
    return k;
}

// motion_code magnitudes 0..16; nonzero ones are followed by a sign bit
// (1 = negative).
inline const std::vector<std::string>& RefMotionMagnitudes() {
    // Entry 0 is a complete code, while the others need their sign bit: magnitude 1 is 01, giving
    // 010 for +1 and 011 for -1.
    static const std::vector<std::string> k = {
        "1",          "01",         "001",        "0001",       "000011",     "0000101",
        "0000100",    "0000011",    "000001011",  "000001010",  "000001001",  "0000010001",
        "0000010000", "0000001111", "0000001110", "0000001101", "0000001100"};
    return k;
}

inline const std::vector<std::string>& RefDcSizeLuma() {
    // The index is the number of bits that follow the code and carry the DC difference.
    static const std::vector<std::string> k = {"100",   "00",     "01",      "101",    "110",
                                               "1110",  "11110",  "111110",  "1111110"};
    return k;
}
inline const std::vector<std::string>& RefDcSizeChroma() {
    static const std::vector<std::string> k = {"00",     "01",      "10",       "110",     "1110",
                                               "11110",  "111110",  "1111110",  "11111110"};
    return k;
}

// Maps a scan position to a raster index, row * 8 + column: position 2 maps to 8, which is row 1,
// column 0.
inline constexpr int32_t kRefZigzag[64] = {
    0,  1,  8,  16, 9,  2,  3,  10, 17, 24, 32, 25, 18, 11, 4,  5,  12, 19, 26, 33, 40, 48,
    41, 34, 27, 20, 13, 6,  7,  14, 21, 28, 35, 42, 49, 56, 57, 50, 43, 36, 29, 22, 15, 23,
    30, 37, 44, 51, 58, 59, 52, 45, 38, 31, 39, 46, 53, 60, 61, 54, 47, 55, 62, 63};

// ---------------------------------------------------------------------------
// Writing into a string of '0'/'1'.

inline std::string Strip(const std::string& s) {
    // Drops everything but the digits, so codes may be typed in groups: "0001 1" becomes "00011".
    std::string out;
    for (char c : s)
        if (c == '0' || c == '1') out += c;
    return out;
}

inline std::string WrittenBits(const std::function<void(BitWriter&)>& write) {
    // Holds 65536 bytes, or 524288 bits, and the callback's output must fit, since the writer
    // below is given a start address and no size. The 0xAA fill makes bytes that were never
    // written differ from zeros.
    std::vector<uint8_t> buffer(1 << 16, 0xAA);
    BitWriter bw;
    bw.base = buffer.data();
    write(bw);
    // Read before Flush, so the result has exactly the number of bits counted when the callback
    // returned.
    const int32_t bits = bw.bitCount;
    bw.Flush();
    std::string out;
    out.reserve(static_cast<size_t>(bits));
    // Bits are taken from the top of each byte down: bit 10 is in byte 1 (10 >> 3) and is shifted
    // right by 5 (7 - 2).
    for (int32_t i = 0; i < bits; ++i) out += ((buffer[i >> 3] >> (7 - (i & 7))) & 1) ? '1' : '0';
    return out;
}

// VlcCode as the string of its bits.
inline std::string CodeBits(uint32_t code, int32_t length) {
    // Goes from the highest bit of the length to the lowest, which keeps leading zeros: code 2
    // with length 3 gives "010". A length of 0 gives an empty string, and code bits above the
    // length are ignored.
    std::string s;
    for (int32_t i = length - 1; i >= 0; --i) s += ((code >> i) & 1) ? '1' : '0';
    return s;
}

// ---------------------------------------------------------------------------
// Reading back.

struct DecodeError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// A forward cursor over an owned string of bits. Reading past the end throws DecodeError, so a
// truncated stream ends the decoding instead of yielding made-up bits.
class BitStringReader {
public:
    explicit BitStringReader(std::string bits) : bits_(std::move(bits)) {}
    int32_t Bit() {
        if (pos_ >= bits_.size()) throw DecodeError("read past the end");
        return bits_[pos_++] == '1' ? 1 : 0;
    }
    // The first bit read becomes the highest, so 1, 0, 1 gives 5. With n = 0 nothing is consumed
    // and the result is 0; n must not exceed 32, or the first bits are shifted out.
    uint32_t Bits(int32_t n) {
        uint32_t v = 0;
        for (int32_t i = 0; i < n; ++i) v = (v << 1) | static_cast<uint32_t>(Bit());
        return v;
    }
    // Does not move the cursor. At the end of the string it returns 0, just as for a 0 bit, and
    // the next real read is what throws.
    int32_t Peek() const { return pos_ < bits_.size() && bits_[pos_] == '1' ? 1 : 0; }
    bool AtEnd() const { return pos_ == bits_.size(); }
    size_t Position() const { return pos_; }

private:
    std::string bits_;
    size_t pos_ = 0;
};

// Reads bits until they match a code of the map.
template <typename T>
T DecodeVlc(BitStringReader& r, const std::map<std::string, T>& codes) {
    // Returning at the first match is right only because no key is a prefix of another. The keys
    // used in this header have at most 16 bits, so 17 bits without a match mean an invalid code.
    std::string prefix;
    while (prefix.size() < 17) {
        prefix += r.Bit() ? '1' : '0';
        auto it = codes.find(prefix);
        if (it != codes.end()) return it->second;
    }
    throw DecodeError("no code matches " + prefix);
}

struct RunLevelSymbol {
    enum Kind { kPair, kEndOfBlock, kEscape } kind;
    int32_t run = 0, level = 0;  // level magnitude for kPair
};

// The keys leave out the sign bit, which the caller reads after a pair. The short
// first-coefficient code is not here either, because its 10 would clash with end of block;
// DecodeInterBlock handles it before using this map.
inline const std::map<std::string, RunLevelSymbol>& RunLevelDecodeMap() {
    static const std::map<std::string, RunLevelSymbol> k = [] {
        std::map<std::string, RunLevelSymbol> m;
        for (const RefRunLevel& e : RefRunLevels()) m[e.bits] = {RunLevelSymbol::kPair, e.run, e.level};
        m[kRefEndOfBlock] = {RunLevelSymbol::kEndOfBlock};
        m[kRefEscape] = {RunLevelSymbol::kEscape};
        return m;
    }();
    return k;
}

// Reads dct_coeff_next codes up to end_of_block, placing levels from scan
// position `pos` (the position of the next coefficient) onwards.
inline void DecodeCoefficients(BitStringReader& r, int32_t pos, int16_t* levels) {
    for (;;) {
        const RunLevelSymbol s = DecodeVlc(r, RunLevelDecodeMap());
        if (s.kind == RunLevelSymbol::kEndOfBlock) return;
        int32_t run, level;
        if (s.kind == RunLevelSymbol::kEscape) {
            // After the escape come 6 bits of run and 8 bits of level. The first byte selects the
            // form: 1..127 is the level itself, 129..255 stands for -127..-1, and 0 or 128
            // announces a second byte for a larger positive or negative level.
            run = static_cast<int32_t>(r.Bits(6));
            const int32_t first = static_cast<int32_t>(r.Bits(8));
            if (first == 0) {
                level = static_cast<int32_t>(r.Bits(8));
                // A level that fits in one byte must not use two. This also refuses a level of 0,
                // since 0 followed by 0 ends up here.
                if (level < 128) throw DecodeError("long escape for a short level");
            } else if (first == 128) {
                // A second byte of 128 gives -128, which is accepted, while 129 gives -127, which
                // the short form can hold, and throws.
                level = static_cast<int32_t>(r.Bits(8)) - 256;
                if (level > -128) throw DecodeError("long escape for a short level");
            } else {
                level = first < 128 ? first : first - 256;
            }
        } else {
            run = s.run;
            level = r.Bit() ? -s.level : s.level;
        }
        pos += run;
        // Must come before the table access, because a run of up to 63 can push the position well
        // past the 64 entries. End of block is still accepted after position 63 has been filled,
        // as it returns before this check.
        if (pos > 63) throw DecodeError("coefficients past position 63");
        levels[kRefZigzag[pos]] = static_cast<int16_t>(level);
        ++pos;
    }
}

// Reads the size code, then that many bits of difference. Luma and chroma need separate maps
// because the same bits mean different sizes: 00 is size 1 for luma and 0 for chroma.
inline int32_t DecodeDcDifference(BitStringReader& r, bool luma) {
    static const std::map<std::string, int32_t> kLuma = [] {
        std::map<std::string, int32_t> m;
        for (int32_t i = 0; i < 9; ++i) m[RefDcSizeLuma()[i]] = i;
        return m;
    }();
    static const std::map<std::string, int32_t> kChroma = [] {
        std::map<std::string, int32_t> m;
        for (int32_t i = 0; i < 9; ++i) m[RefDcSizeChroma()[i]] = i;
        return m;
    }();
    const int32_t size = DecodeVlc(r, luma ? kLuma : kChroma);
    // Size 0 has no further bits, and the shift by size - 1 below would be invalid.
    if (size == 0) return 0;
    const int32_t v = static_cast<int32_t>(r.Bits(size));
    // A leading 1 marks a positive value, a leading 0 a negative one. With size 3, 101 is 5, while
    // 011 is 3 + 1 - 8 = -4, so the size covers -7..-4 and 4..7.
    return (v >> (size - 1)) ? v : v + 1 - (1 << size);
}

// Intra block: DC difference against *predictor (updated), then the AC codes.
inline void DecodeIntraBlock(BitStringReader& r, bool luma, int32_t* predictor, int16_t* levels) {
    for (int32_t i = 0; i < 64; ++i) levels[i] = 0;
    *predictor += DecodeDcDifference(r, luma);
    // Stores the reconstructed DC value, not the difference. The caller keeps the predictor
    // between blocks and resets it where the syntax demands.
    levels[0] = static_cast<int16_t>(*predictor);
    // Scanning starts at 1 because the DC holds position 0; end of block may follow at once,
    // leaving the AC levels zero.
    DecodeCoefficients(r, 1, levels);
}

// Non-intra block: the first coefficient has the short form 1s for run 0,
// level +-1, and end_of_block cannot come first.
inline void DecodeInterBlock(BitStringReader& r, int16_t* levels) {
    for (int32_t i = 0; i < 64; ++i) levels[i] = 0;
    // One bit is enough to decide: 11 and end of block are the only regular codes that start with
    // 1, and neither applies to a first coefficient. So 10 is read as +1 and 11 as -1, and the
    // scan goes on at position 1.
    if (r.Peek()) {
        r.Bit();
        levels[0] = static_cast<int16_t>(r.Bit() ? -1 : 1);
        DecodeCoefficients(r, 1, levels);
        return;
    }
    const size_t start = r.Position();
    DecodeCoefficients(r, 0, levels);
    bool any = false;
    for (int32_t i = 0; i < 64; ++i) any = any || levels[i] != 0;
    if (!any) throw DecodeError("non-intra block without coefficients at bit " + std::to_string(start));
}

// macroblock_address_increment, escapes included.
inline int32_t DecodeAddressIncrement(BitStringReader& r) {
    // Escape and stuffing get negative values, which cannot collide with the increments 1..33.
    static const std::map<std::string, int32_t> k = [] {
        std::map<std::string, int32_t> m;
        for (int32_t i = 1; i <= 33; ++i) m[RefAddressIncrements()[i]] = i;
        m[kRefAddressEscape] = -1;
        m[kRefAddressStuffing] = -2;
        return m;
    }();
    // Each escape adds 33 and the loop goes on until a real increment ends it: one escape followed
    // by 011 gives 33 + 2 = 35.
    int32_t total = 0;
    for (;;) {
        const int32_t v = DecodeVlc(r, k);
        if (v == -1) {
            total += 33;
        } else if (v == -2) {
            throw DecodeError("stuffing");
        } else {
            return total + v;
        }
    }
}

inline int32_t DecodeCodedBlockPattern(BitStringReader& r) {
    static const std::map<std::string, int32_t> k = [] {
        std::map<std::string, int32_t> m;
        // Pattern 0 is left out because it has no code.
        for (int32_t i = 1; i < 64; ++i) m[RefCodedBlockPatterns()[i]] = i;
        return m;
    }();
    return DecodeVlc(r, k);
}

// One motion vector component as a decoder reconstructs it from its
// predictor: motion_code, motion_r, then the complement form of the
// residual and the wrap into [-16f, 16f - 1].
inline int32_t DecodeMotionComponent(BitStringReader& r, int32_t fCode, int32_t predictor) {
    static const std::map<std::string, int32_t> k = [] {
        std::map<std::string, int32_t> m;
        for (int32_t i = 0; i <= 16; ++i) m[RefMotionMagnitudes()[i]] = i;
        return m;
    }();
    // Needs fCode of at least 1. With fCode 1 the scale f is 1 and there are no residual bits.
    const int32_t rSize = fCode - 1;
    const int32_t f = 1 << rSize;
    int32_t code = DecodeVlc(r, k);
    // The test for zero must come first, since code 0 has no sign bit and reading one would eat
    // into the next symbol.
    if (code != 0 && r.Bit()) code = -code;
    int32_t motionR = 0;
    if (f != 1 && code != 0) motionR = static_cast<int32_t>(r.Bits(rSize));
    // The residual is sent as its complement. With fCode 3 (f = 4), code 2 and motionR 1, the
    // complement is 4 - 1 - 1 = 2 and the difference 2 * 4 - 2 = 6.
    const int32_t complementR = (f == 1 || code == 0) ? 0 : f - 1 - motionR;
    int32_t little = code * f;
    int32_t big = 0;
    if (little > 0) {
        little -= complementR;
        big = little - 32 * f;
    } else if (little < 0) {
        little += complementR;
        big = little + 32 * f;
    }
    // Both differences are 32f apart, so the second is used when the first leaves the range. With
    // f = 4 the range is -64..63: predictor 60 and difference 6 give 66, so the result is 60 + (6
    // - 128) = -62. For code 0 both are 0 and the predictor is returned.
    const int32_t candidate = predictor + little;
    if (candidate <= 16 * f - 1 && candidate >= -16 * f) return candidate;
    return predictor + big;
}

}  // namespace mpeg1enc::testing
