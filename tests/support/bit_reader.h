// MSB-first bit reader for checking encoder output in tests.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace mpeg1enc::testing {

// Reads bits from a borrowed byte array, most significant bit first, through one cursor that the
// methods share. The cursor may pass the end: reads there yield zero bits and still advance, so
// Position() can exceed the size while Remaining() stays 0.
class BitReader {
public:
    BitReader(const uint8_t* data, std::size_t bytes) : data_(data), bits_(bytes * 8) {}
    explicit BitReader(const std::vector<uint8_t>& v) : BitReader(v.data(), v.size()) {}

    uint32_t Read(int n) {
        uint32_t v = 0;
        for (int i = 0; i < n; ++i) {
            const uint32_t bit = pos_ < bits_ ? (data_[pos_ / 8] >> (7 - pos_ % 8)) & 1u : 0u;
            v = (v << 1) | bit;
            ++pos_;
        }
        return v;
    }
    void Skip(std::size_t n) { pos_ += n; }
    std::size_t Position() const { return pos_; }
    std::size_t Remaining() const { return pos_ < bits_ ? bits_ - pos_ : 0; }
    // Rounds up, so an aligned cursor stays put: 8 stays 8, 9 becomes 16.
    void AlignToByte() { pos_ = (pos_ + 7) / 8 * 8; }

private:
    const uint8_t* data_;
    std::size_t bits_;
    std::size_t pos_ = 0;
};

}  // namespace mpeg1enc::testing
