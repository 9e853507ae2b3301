// Parsing of a host-held sequence header and comparison with a format.
#pragma once

#include <cstdint>
#include <vector>

#include "mpeg1enc/mpeg1enc.h"

namespace mpeg1enc {

// Byte FIFO with an MSB-first bit cursor.  Reads past the end yield the
// bits that were available, and 0 once the reader is empty.
class RingBitReader {
public:
    explicit RingBitReader(std::size_t capacity) : buffer_(capacity) {}
    void Write(const uint8_t* bytes, std::size_t count);
    uint32_t ReadBits(int n);
    bool Empty() const { return readPos_ == writePos_ && bitsLeft_ == 0; }

private:
    std::vector<uint8_t> buffer_;
    std::size_t writePos_ = 0;
    std::size_t readPos_ = 0;
    uint8_t current_ = 0;
    int bitsLeft_ = 0;
};

struct SequenceHeaderInfo {
    uint32_t horizontalSize = 0;
    uint32_t verticalSize = 0;
    uint32_t aspectRatioCode = 0;
    uint32_t pictureRateCode = 0;
};

enum SequenceHeaderStatus : int32_t {
    kStatusNoSequenceHeader = 1,
    kStatusSizeMismatch = 2,
    kStatusRateMismatch = 3,
    kStatusAspectMismatch = 4,
};

// Returns 0 on success or a status code.
int32_t ParseSequenceHeader(const uint8_t* data, int32_t count, SequenceHeaderInfo* info);
// Expected aspect_ratio_information for a format; -1 when no code can match.
int32_t ExpectedAspectCode(int32_t width, int32_t height, int32_t numerator, int32_t denominator);
// Picture rate of a picture_rate code as the check knows it (0 for others).
float ExpectedPictureRate(uint32_t code);

int32_t MatchSequenceHeader(SequenceHeaderRequest* request);
int32_t ProbeSequenceHeader(SequenceHeaderRequest* request);

}  // namespace mpeg1enc
