/*
 * Drives one encoder a picture at a time and keeps the bytes of the latest call. Start() must
 * succeed before the first Encode, because it opens the encoder and sizes the output buffer that
 * later calls write into. Encode builds flat planes and hands them to EncodePlanes, which fills
 * the host buffer, codes it and copies the result out. StartCodes and AfterSliceHeader then locate
 * syntax in such bytes.
 */
#include "support/encoder_fixture.h"

namespace mpeg1enc::testing {

EncoderHarness::EncoderHarness(int32_t width, int32_t height)
    : width_(width), height_(height), encoder_(std::make_unique<Mpeg1Encoder>()), analyser_(width, height) {
    encoder_->SetFrameSize(width, height);
    encoder_->SetGopPictureCount(12);
    own_ = AllocateFrameBuffer(width, height);
    // EncodeFrame receives the address of host_ and so can repoint it; own_ keeps the allocation
    // for the destructor to free.
    host_ = own_;
}

EncoderHarness::~EncoderHarness() {
    encoder_->Close();
    encoder_.reset();
    FreeFrameBuffer(own_);
}

bool EncoderHarness::Start() {
    if (encoder_->Open(0) != 0) return false;
    // The bound depends on bitRate, so it is computed after Open.
    output_.assign(static_cast<std::size_t>(EncodeFrameOutputBound(width_, height_, encoder_->bitRate, 8)), 0);
    uint8_t* p = output_.data();
    const int32_t n = encoder_->WriteSequenceHeader(&p);
    header_.assign(output_.begin(), output_.begin() + n);
    // Twelve bytes is the length of an MPEG-1 sequence header that carries no quantiser matrices.
    return n == 12;
}

int32_t EncoderHarness::Encode(const PictureParams& params, uint8_t luma, uint8_t chroma) {
    const int32_t cw = (width_ + 1) / 2, ch = (height_ + 1) / 2;
    return EncodePlanes(params, std::vector<uint8_t>(static_cast<std::size_t>(width_) * height_, luma),
                        std::vector<uint8_t>(static_cast<std::size_t>(cw) * ch, chroma),
                        std::vector<uint8_t>(static_cast<std::size_t>(cw) * ch, chroma));
}

int32_t EncoderHarness::EncodePlanes(const PictureParams& params, const std::vector<uint8_t>& y,
                                     const std::vector<uint8_t>& u, const std::vector<uint8_t>& v) {
    const int32_t cw = (width_ + 1) / 2;
    SourcePicture src{y.data(), u.data(), v.data(), width_, cw, cw};
    analyser_.Fill(host_, src, params);
    const int32_t n = encoder_->EncodeFrame(&host_, output_.data(), 20, 0.0f);
    // A zero or negative result leaves last_ empty.
    last_.assign(output_.begin(), output_.begin() + (n > 0 ? n : 0));
    return n;
}

// The reader points into out, which must outlive it. Without a slice, *quantiser is left
// untouched.
BitReader AfterSliceHeader(const std::vector<uint8_t>& out, uint32_t* quantiser) {
    for (auto [pos, code] : StartCodes(out))
        if (code == 0x01) {
            BitReader r(out.data() + pos + 4, out.size() - pos - 4);
            *quantiser = r.Read(5);
            r.Read(1);
            return r;
        }
    return BitReader(out.data(), 0);
}

std::vector<std::pair<std::size_t, uint8_t>> StartCodes(const std::vector<uint8_t>& b) {
    std::vector<std::pair<std::size_t, uint8_t>> codes;
    // Adding to i keeps the test right for vectors under four bytes, where size() - 3 would wrap
    // around. A prefix with no code byte after it is not reported.
    for (std::size_t i = 0; i + 3 < b.size(); ++i)
        if (b[i] == 0 && b[i + 1] == 0 && b[i + 2] == 1) codes.emplace_back(i, b[i + 3]);
    return codes;
}

}  // namespace mpeg1enc::testing
