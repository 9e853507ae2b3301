/*
 * Checks the bit packer's stored bytes and public counters against hand-worked values, then
 * against a bit-by-bit model. The fixture aims a fresh writer at a 64-byte buffer before each test
 * body runs. Pending bits reach memory only when a word fills or on ByteAlign or Flush, so tests
 * with a partial word call one of these before reading the buffer.
 */
#include "bitstream/bit_writer.h"

#include <gtest/gtest.h>

#include <vector>

namespace mpeg1enc {
namespace {

class BitWriterTest : public ::testing::Test {
protected:
    void SetUp() override {
        // 0xEE differs from the zero bytes ByteAlign stores as filler, so an untouched byte can be
        // told from a written one.
        out.assign(64, 0xEE);
        // Init leaves bitCount alone; it starts at 0 because gtest builds a new fixture for each
        // test.
        bw.Init();
        bw.base = out.data();
    }
    std::vector<uint8_t> out;
    BitWriter bw;
};

TEST_F(BitWriterTest, PacksMsbFirstAndAlignsWithZeros) {
    bw.PutBits(1, 1);
    bw.PutBits(2, 3);
    // Bits 1 and 010 leave freeBits at 28, so 28 & 7 = 4 zeros complete 0xA0.
    EXPECT_EQ(bw.ByteAlign(), 4);
    EXPECT_EQ(out[0], 0xA0);
    EXPECT_EQ(bw.byteCount, 1);
    EXPECT_EQ(bw.bitCount, 8);
}

TEST_F(BitWriterTest, ZeroWidthPutChangesNothing) {
    bw.PutBits(0, 0);
    EXPECT_EQ(bw.freeBits, 32);
    EXPECT_EQ(bw.accumulator, 0u);
    EXPECT_EQ(bw.bitCount, 0);
    EXPECT_EQ(bw.byteCount, 0);
}

TEST_F(BitWriterTest, FullWordOnEmptyAccumulatorStoresFourBytes) {
    bw.PutBits(0x12345678u, 32);
    EXPECT_EQ(bw.byteCount, 4);
    EXPECT_EQ(bw.freeBits, 32);
    EXPECT_EQ(out[0], 0x12);
    EXPECT_EQ(out[3], 0x78);
    EXPECT_EQ(out[4], 0xEE);
}

TEST_F(BitWriterTest, CodeThatExactlyFillsTheAccumulator) {
    bw.PutBits(0x5, 3);
    // Here n equals freeBits, so the word is stored at once: 0xA0000000 + 0x1FFFFFFF = 0xBFFFFFFF.
    bw.PutBits(0x1FFFFFFF, 29);
    EXPECT_EQ(bw.freeBits, 32);
    EXPECT_EQ(bw.accumulator, 0u);
    EXPECT_EQ(bw.byteCount, 4);
    EXPECT_EQ(out[0], 0xBF);
    EXPECT_EQ(out[3], 0xFF);
}

TEST_F(BitWriterTest, CodeStraddlingTwoWords) {
    bw.PutBits(0, 22);  // 10 bits free
    const uint32_t code = 0xABCDEF5;  // 28 bits
    bw.PutBits(code, 28);
    EXPECT_EQ(bw.byteCount, 4);
    // The stored word ends with the code's top 10 bits.
    const uint32_t word = (uint32_t(out[0]) << 24) | (out[1] << 16) | (out[2] << 8) | out[3];
    EXPECT_EQ(word & 0x3FF, code >> 18);
    // The low 18 bits sit at the top of the new accumulator.
    EXPECT_EQ(bw.freeBits, 14);
    EXPECT_EQ(bw.accumulator, (code & 0x3FFFF) << 14);
}

TEST_F(BitWriterTest, AlignOnEmptyAccumulatorStoresNothing) {
    EXPECT_EQ(bw.ByteAlign(), 0);
    EXPECT_EQ(bw.byteCount, 0);
    EXPECT_EQ(out[0], 0xEE);
}

TEST_F(BitWriterTest, AlignWithThirteenPendingBits) {
    bw.PutBits(0x1FFF, 13);
    // The store writes FF F8 00 00, then byteCount steps back from 4 to 2 so the next store
    // overwrites the zeros.
    EXPECT_EQ(bw.ByteAlign(), 3);
    EXPECT_EQ(bw.byteCount, 2);
    EXPECT_EQ(bw.bitCount, 16);
    EXPECT_EQ(out[0], 0xFF);
    EXPECT_EQ(out[1], 0xF8);
    // The next code continues in the third byte.
    bw.PutBits(0xC3, 8);
    bw.ByteAlign();
    EXPECT_EQ(out[2], 0xC3);
    EXPECT_EQ(bw.byteCount, 3);
}

TEST_F(BitWriterTest, FlushAccumulatesByteTotalAndRestartsAtTheBufferStart) {
    bw.PutBits(0xABC, 12);
    EXPECT_EQ(bw.Flush(), 4);
    EXPECT_EQ(bw.byteTotal, 2u);
    EXPECT_EQ(bw.byteCount, 0);
    // With nothing pending and byteCount already 0, a repeated Flush adds nothing.
    EXPECT_EQ(bw.Flush(), 0);
    EXPECT_EQ(bw.byteTotal, 2u);
    bw.PutBits(0x77, 8);
    bw.Flush();
    EXPECT_EQ(out[0], 0x77);  // the next call's output starts at base
    EXPECT_EQ(bw.byteTotal, 3u);
}

TEST_F(BitWriterTest, LongRandomSequenceMatchesABitByBitModel) {
    std::vector<uint8_t> big(4096, 0);
    bw.base = big.data();
    std::vector<int> model;
    uint32_t seed = 12345;
    for (int i = 0; i < 2000; ++i) {
        seed = seed * 1664525u + 1013904223u;
        const int n = static_cast<int>(seed >> 27);  // 0..31
        seed = seed * 1664525u + 1013904223u;
        // The top n bits are below 2^n, as PutBits requires; n = 0 is split off because shifting
        // by 32 is undefined.
        const uint32_t v = n == 0 ? 0 : (seed >> (32 - n));
        bw.PutBits(v, n);
        for (int b = n - 1; b >= 0; --b) model.push_back((v >> b) & 1);
    }
    bw.Flush();
    ASSERT_EQ(bw.byteTotal, (model.size() + 7) / 8);
    for (std::size_t i = 0; i < model.size(); ++i)
        ASSERT_EQ((big[i / 8] >> (7 - i % 8)) & 1, model[i]) << "bit " << i;
}

}  // namespace
}  // namespace mpeg1enc
