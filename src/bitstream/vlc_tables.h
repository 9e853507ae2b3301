// Variable-length code tables of the MPEG-1 video macroblock and block
// layers, as (code value, code length) pairs.  A length of 0 marks a value
// that has no code.
//
// Codes of signed values come in two forms:
//  - motion_code: one entry per signed value, sign bit included;
//  - run/level (dct_coeff_next): the code value has its last bit clear and
//    the length counts that bit, so a writer ORs in 1 for a negative level.
#pragma once

#include <array>
#include <cstdint>

namespace mpeg1enc {

struct VlcCode {
    uint16_t code = 0;
    uint8_t length = 0;
};

struct RunLevelCode {
    uint8_t run = 0;
    uint8_t level = 0;  // magnitude, 1..40
    VlcCode vlc;        // sign bit free (0) and counted in the length
};

// macroblock_address_increment, index 1..33 ([0] has no code).
inline constexpr int32_t kMaxAddressIncrement = 33;
extern const std::array<VlcCode, 34> kAddressIncrementCodes;
inline constexpr VlcCode kAddressEscape{0b0000'0001'000, 11};    // adds 33
inline constexpr VlcCode kAddressStuffing{0b0000'0001'111, 11};  // never written; part of the code space

// macroblock_type by MbTypeCode (1 intra, 2 forward, 4 backward, 8 pattern,
// 16 quantiser) for I, P and B pictures.
extern const std::array<VlcCode, 32> kIntraMbTypeCodes;
extern const std::array<VlcCode, 32> kPMbTypeCodes;
extern const std::array<VlcCode, 32> kBMbTypeCodes;

// coded_block_pattern 1..63 ([0] has no code); bit 5 is block 0.
extern const std::array<VlcCode, 64> kCodedBlockPatternCodes;

// motion_code -16..16 with its sign bit, index motion_code + 16.
extern const std::array<VlcCode, 33> kMotionCodes;

// dct_dc_size_luminance / dct_dc_size_chrominance, sizes 0..8.
extern const std::array<VlcCode, 9> kDcSizeLumaCodes;
extern const std::array<VlcCode, 9> kDcSizeChromaCodes;

// dct_coeff_next: the run/level pairs that have a code.
inline constexpr int32_t kRunLevelPairCount = 111;
extern const std::array<RunLevelCode, kRunLevelPairCount> kRunLevelCodes;

// The same codes as direct lookup tables.  Runs 0 and 1 have codes up to
// level 40 (index run * 64 + level); runs 2..31 up to level 5 (index
// run * 8 + level).  Pairs outside these ranges, or inside them without a
// code (length 0), take the escape.
inline constexpr int32_t kLowRunMaxLevel = 40;
inline constexpr int32_t kHighRunMaxLevel = 5;
inline constexpr int32_t kMaxCodedRun = 31;
extern const std::array<VlcCode, 128> kRunLevelLowRuns;
extern const std::array<VlcCode, 256> kRunLevelHighRuns;

// Every run 0..31 with every level -64..63 as one ready code, index
// run * 128 + level + 64: (code << 5) | length, the sign bit included; a
// pair without a code of its own holds its 20-bit escape.  Level 0 holds 0.
inline constexpr int32_t kSignedRunLevelRuns = 32;
inline constexpr int32_t kSignedRunLevelBias = 64;
extern const std::array<uint32_t, kSignedRunLevelRuns * 128> kSignedRunLevelCodes;

inline constexpr VlcCode kEndOfBlock{0b10, 2};
inline constexpr VlcCode kDctEscape{0b0000'01, 6};  // then run (6 bits) and level (8 or 16 bits)
// dct_coeff_first for run 0, level +-1 in a non-intra block: "1s".
inline constexpr VlcCode kFirstCoeffRun0Level1{0b10, 2};

}  // namespace mpeg1enc
