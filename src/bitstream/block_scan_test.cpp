/*
 * Checks that the SIMD versions of the zigzag nonzero mask agree with the plain reference, which
 * is itself first checked on a hand-made block. One shared set of blocks feeds both comparisons:
 * the masks directly, then the bit strings the intra and inter block writers produce from them.
 * The last test also ties the bit-counting functions to the writers, so a count that drifts from
 * the written length, or a DC predictor updated differently, fails here.
 */
#include "bitstream/block_scan.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "bitstream/macroblock_writer.h"
#include "bitstream/vlc_test_support.h"

namespace mpeg1enc {
namespace {

// The block writers require 16-byte aligned levels. A new block is all zeros, so a test sets just
// the positions it needs.
struct alignas(16) Block {
    int16_t v[64] = {};
};

struct Version {
    const char* name;
    ZigzagMaskFn fn;
};

// Lists just what the running CPU can execute. On a CPU with neither feature the list is empty and
// the comparison loops pass without comparing anything.
std::vector<Version> SimdVersions() {
    std::vector<Version> list;
    if (DetectedCpuFeatures().ssse3) list.push_back({"ssse3", ZigzagNonzeroMaskSsse3});
    if (DetectedCpuFeatures().avx2) list.push_back({"avx2", ZigzagNonzeroMaskAvx2});
    return list;
}

// Blocks that exercise every scan position and value: empty, full, each
// single position, extreme values and random patterns of every density.
std::vector<Block> Blocks() {
    std::vector<Block> blocks(2);
    for (int16_t& x : blocks[1].v) x = -1;
    for (int32_t j = 0; j < 64; ++j) {
        Block b;
        // INT16_MIN is 0x8000: its low byte is zero, so a mask that looked at low bytes alone
        // would miss it.
        b.v[j] = j % 2 ? INT16_MIN : INT16_MAX;
        blocks.push_back(b);
    }
    // The fixed seed keeps the block index in a failure message reproducible.
    std::mt19937 rng(99);
    for (int32_t n = 0; n < 5000; ++n) {
        Block b;
        // The density is drawn once per block: 0 leaves it empty, 100 gives every position a
        // random value.
        const int32_t chance = static_cast<int32_t>(rng() % 101);
        for (int16_t& x : b.v)
            if (static_cast<int32_t>(rng() % 100) < chance) x = static_cast<int16_t>(rng());
        blocks.push_back(b);
    }
    return blocks;
}

TEST(ZigzagMask, ReferenceFollowsTheScanOrder) {
    Block b;
    b.v[testing::kRefZigzag[0]] = 5;
    b.v[testing::kRefZigzag[3]] = -2;
    b.v[testing::kRefZigzag[63]] = 1;
    // Bit k stands for scan position k, so positions 0, 3 and 63 give 1, 8 and 2^63, whatever the
    // sign or size of the level.
    EXPECT_EQ(ZigzagNonzeroMaskReference(b.v), (uint64_t{1} << 63) | 8u | 1u);
}

TEST(ZigzagMask, SimdVersionsMatchTheReference) {
    const std::vector<Block> blocks = Blocks();
    for (const Version& v : SimdVersions()) {
        for (size_t i = 0; i < blocks.size(); ++i)
            ASSERT_EQ(v.fn(blocks[i].v), ZigzagNonzeroMaskReference(blocks[i].v)) << v.name << " block " << i;
    }
}

// The block writers give the same bits with any version, also when the
// level count stops the scan early, and the bit counts are those bits.
TEST(ZigzagMask, BlockWritersGiveTheSameBitsWithEveryVersion) {
    std::vector<Block> blocks = Blocks();
    std::array<uint8_t, 256> dcSizes{};
    FillDcSizeTable(dcSizes.data());
    for (Block& b : blocks) {
        // The remainder keeps the sign: 32767 becomes 255, but -32768 becomes 0, so some blocks
        // turn empty here.
        for (int16_t& x : b.v) x = static_cast<int16_t>(x % 256);  // the writers' level range
        b.v[0] = static_cast<int16_t>(b.v[0] & 0xFF);                // and an intra DC level
    }
    for (const Version& v : SimdVersions()) {
        SCOPED_TRACE(v.name);
        for (size_t i = 0; i < blocks.size(); ++i) {
            const int16_t* levels = blocks[i].v;
            int32_t nonzero = 0;
            for (int32_t j = 0; j < 64; ++j) nonzero += levels[j] != 0;
            // A non-intra block must have at least one nonzero level.
            if (nonzero == 0) continue;
            // The writers use the count's low 8 bits. With 10 nonzero levels these are the exact
            // count, 6 (stops early), 266 (reduced to 10) and 255, where the mask ends the scan
            // instead.
            for (int32_t count : {nonzero, nonzero / 2 + 1, 256 + nonzero, 255}) {
                auto inter = [&](ZigzagMaskFn fn) {
                    return testing::WrittenBits([&](BitWriter& w) { PutInterBlock(w, levels, count, fn); });
                };
                auto intra = [&](ZigzagMaskFn fn) {
                    return testing::WrittenBits([&](BitWriter& w) {
                        DcPredictors dc;
                        PutIntraBlock(w, levels, static_cast<int32_t>(i % 6), count, dc, dcSizes.data(), fn);
                    });
                };
                const std::string written[2] = {inter(ZigzagNonzeroMaskReference), intra(ZigzagNonzeroMaskReference)};
                ASSERT_EQ(inter(v.fn), written[0]) << "block " << i << " count " << count;
                ASSERT_EQ(intra(v.fn), written[1]) << "block " << i << " count " << count;
                // The counts the rate-distortion choices take are the bits written.
                ASSERT_EQ(InterBlockBits(levels, count, v.fn), static_cast<int32_t>(written[0].size()))
                    << "block " << i << " count " << count;
                // Counting and writing each update their own predictors, so both sets must start
                // equal. The writer below uses the default reference mask.
                DcPredictors dc, dcWritten;
                dc.y = dcWritten.y = 100;
                dc.cb = dcWritten.cb = 50;
                const int32_t b = static_cast<int32_t>(i % 6);
                ASSERT_EQ(IntraBlockBits(levels, b, count, dc, dcSizes.data(), v.fn),
                          static_cast<int32_t>(testing::WrittenBits([&](BitWriter& w) {
                                                   PutIntraBlock(w, levels, b, count, dcWritten, dcSizes.data());
                                               }).size()))
                    << "block " << i << " count " << count;
                ASSERT_TRUE(dc.y == dcWritten.y && dc.cb == dcWritten.cb && dc.cr == dcWritten.cr);
            }
        }
    }
}

}  // namespace
}  // namespace mpeg1enc
