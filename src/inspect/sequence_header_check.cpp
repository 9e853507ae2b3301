/*
 * Reads an MPEG-1 sequence header from bytes the host holds and can compare it with a stream
 * format. A request brings the byte count in and, on failure, takes a status out in the same
 * field; on success the count stays. Both request functions parse through a bit reader that takes
 * the fields in stream order. Matching then checks size, aspect code and picture rate, and the
 * first mismatch decides the status.
 */
#include "inspect/sequence_header_check.h"

#include <cmath>

namespace mpeg1enc {

void RingBitReader::Write(const uint8_t* bytes, std::size_t count) {
    if (buffer_.empty()) return;
    for (std::size_t i = 0; i < count; ++i) {
        buffer_[writePos_] = bytes[i];
        writePos_ = (writePos_ + 1) % buffer_.size();
    }
}

// Gathers up to n bits, at most 32, across byte borders. A short read is not padded: with 6 bits
// left, asking for 10 returns those 6 right-aligned.
uint32_t RingBitReader::ReadBits(int n) {
    if (n <= 0 || Empty()) return 0;
    uint32_t value = 0;
    while (n > 0 && !Empty()) {
        if (bitsLeft_ == 0) {
            current_ = buffer_[readPos_];
            readPos_ = (readPos_ + 1) % buffer_.size();
            bitsLeft_ = 8;
        }
        const int m = n < bitsLeft_ ? n : bitsLeft_;
        value = (value << m) | static_cast<uint32_t>(current_ >> (8 - m));
        // Keeps the next unread bit at the top: after 3 bits of 0xA5 the value is 5 and current_
        // is 0x28, with 5 bits left.
        current_ = static_cast<uint8_t>(current_ << m);
        n -= m;
        bitsLeft_ -= m;
    }
    return value;
}

int32_t ParseSequenceHeader(const uint8_t* data, int32_t count, SequenceHeaderInfo* info) {
    // A negative count or missing data cannot hold a header.
    if (!data || count <= 0) return kStatusNoSequenceHeader;
    // Equal positions mean empty, so one slot must stay free; with exactly count slots a full
    // buffer would look empty.
    RingBitReader reader(static_cast<std::size_t>(count) + 1);
    reader.Write(data, static_cast<std::size_t>(count));
    if (reader.ReadBits(32) != 0x000001B3u) return kStatusNoSequenceHeader;
    info->horizontalSize = reader.ReadBits(12);
    info->verticalSize = reader.ReadBits(12);
    info->aspectRatioCode = reader.ReadBits(4);
    info->pictureRateCode = reader.ReadBits(4);
    reader.ReadBits(18);  // bit_rate
    reader.ReadBits(1);   // marker
    reader.ReadBits(10);  // vbv_buffer_size
    reader.ReadBits(1);   // constrained_parameters_flag
    if (reader.ReadBits(1))
        for (int i = 0; i < 64; ++i) reader.ReadBits(8);
    // This flag lies behind the first matrix, so those 64 bytes must be consumed first.
    if (reader.ReadBits(1))
        for (int i = 0; i < 64; ++i) reader.ReadBits(8);
    return 0;
}

// The ratio is not reduced: 8:6 at 720x576 gives -1, which no 4-bit code equals. Sizes outside
// both groups expect 1 whatever the ratio.
int32_t ExpectedAspectCode(int32_t width, int32_t height, int32_t num, int32_t den) {
    const bool is43 = num == 4 && den == 3;
    const bool is169 = num == 16 && den == 9;
    const bool lines525 = (width == 352 && height == 240) || ((width == 704 || width == 720) && height == 480);
    const bool lines625 = (width == 352 && height == 288) || ((width == 704 || width == 720) && height == 576);
    if (lines525) return is43 ? 12 : is169 ? 6 : -1;
    if (lines625) return is43 ? 8 : is169 ? 3 : -1;
    return 1;
}

float ExpectedPictureRate(uint32_t code) {
    switch (code) {
    case 3: return 25.0f;
    case 4: return 29.97f;
    case 5: return 30.0f;
    case 6: return 50.0f;
    case 7: return 59.94f;
    case 8: return 60.0f;
    default: return 0.0f;
    }
}

int32_t ProbeSequenceHeader(SequenceHeaderRequest* request) {
    if (!request) return 0;
    SequenceHeaderInfo info;
    const int32_t status = ParseSequenceHeader(request->data, request->byteCountOrStatus, &info);
    if (status != 0) {
        request->byteCountOrStatus = status;
        return 0;
    }
    return 1;
}

int32_t MatchSequenceHeader(SequenceHeaderRequest* request) {
    if (!request) return 0;
    SequenceHeaderInfo info;
    int32_t status = ParseSequenceHeader(request->data, request->byteCountOrStatus, &info);
    const StreamFormat* f = request->format;
    if (status == 0 && !f) status = kStatusSizeMismatch;  // nothing to compare against
    if (status == 0 && (static_cast<int64_t>(info.horizontalSize) != f->width ||
                        static_cast<int64_t>(info.verticalSize) != f->height))
        status = kStatusSizeMismatch;
    if (status == 0 && static_cast<int64_t>(info.aspectRatioCode) !=
                           ExpectedAspectCode(f->width, f->height, f->aspectNumerator, f->aspectDenominator))
        status = kStatusAspectMismatch;
    if (status == 0) {
        const long double diff = std::fabs(static_cast<long double>(f->pictureRate) -
                                           static_cast<long double>(ExpectedPictureRate(info.pictureRateCode)));
        // 29.97 and 30 lie 0.03 apart and stay distinct, while 25.014 still passes for 25.
        if (diff > static_cast<long double>(0.015f)) status = kStatusRateMismatch;
    }
    if (status != 0) {
        request->byteCountOrStatus = status;
        return 0;
    }
    return 1;
}

}  // namespace mpeg1enc
