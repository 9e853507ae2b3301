// An encoder driven frame by frame, as a host would, for tests that look at
// single calls of EncodeFrame.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "frame_analyser.h"
#include "support/bit_reader.h"
#include "interface/encoder.h"

namespace mpeg1enc::testing {

class EncoderHarness {
public:
    // Configure through e() before Start().
    EncoderHarness(int32_t width = 352, int32_t height = 288);
    ~EncoderHarness();

    Mpeg1Encoder& e() { return *encoder_; }
    bool Start();  // Open and the first sequence header
    // A frame of one value in every plane (or a custom fill), as the next
    // host buffer; EncodeFrame's result is the return value, the bytes are in out().
    int32_t Encode(const PictureParams& params, uint8_t luma = 128, uint8_t chroma = 128);
    int32_t EncodePlanes(const PictureParams& params, const std::vector<uint8_t>& y, const std::vector<uint8_t>& u,
                         const std::vector<uint8_t>& v);
    // The bytes of the last call.
    const std::vector<uint8_t>& out() const { return last_; }
    std::vector<uint8_t> header() const { return header_; }
    uint8_t* hostBuffer() { return host_; }
    uint8_t* ownBuffer() { return own_; }
    FrameAnalyser& analyser() { return analyser_; }

private:
    int32_t width_, height_;
    std::unique_ptr<Mpeg1Encoder> encoder_;
    FrameAnalyser analyser_;
    uint8_t* own_ = nullptr;
    uint8_t* host_ = nullptr;
    std::vector<uint8_t> output_, last_, header_;
};

// A reader positioned after the first slice header's extra_bit_slice, with
// the slice's quantiser_scale; an empty reader when there is no slice.
BitReader AfterSliceHeader(const std::vector<uint8_t>& stream, uint32_t* quantiser);

// Byte offsets of every start code (00 00 01 xx) in a stream, with xx.
std::vector<std::pair<std::size_t, uint8_t>> StartCodes(const std::vector<uint8_t>& bytes);

}  // namespace mpeg1enc::testing
