/*
 * Turns YUV pictures into an MPEG-1 video stream, one GOP at a time. Open checks the settings,
 * prepares the encoder and emits the sequence header; AddPicture queues pictures until the pattern
 * is full; CodeQueued then codes them in the order PlanGops gives, and Finish codes what is left
 * and closes the stream. Bytes leave through Emit to the sink, from one output buffer that is
 * reused for headers and pictures. The complexities link the pictures: each coded one updates
 * them, and the next rate share is computed from them.
 */
#include "stream_encoder.h"

#include <algorithm>

namespace mpeg1enc {

StreamEncoder::StreamEncoder() = default;

// Close is called only if Finish has not already done so. Pictures still queued are dropped and no
// sequence end is written, so a complete stream needs Finish first.
StreamEncoder::~StreamEncoder() {
    if (encoder_) {
        if (open_) encoder_->Close();
        delete encoder_;
    }
    FreeFrameBuffer(ownBuffer_);
}

void StreamEncoder::Emit(const uint8_t* p, int32_t n) {
    if (n <= 0) return;
    bytes_ += n;
    if (sink_) sink_(p, static_cast<std::size_t>(n));
}

bool StreamEncoder::Open(const EncodeSettings& s, Sink sink, std::string* error) {
    settings_ = s;
    sink_ = std::move(sink);
    // Planning a single picture tests the pattern before an encoder exists, and also yields the
    // picture count passed to SetGopPictureCount below.
    GopPlan probe;
    GopSettings gs{s.gopPattern, s.repeatCount, s.pictureRate};
    if (!PlanGops(gs, 1, &probe)) {
        *error = "GOP pattern must start with I and hold only I, P and B";
        return false;
    }
    if (s.repeatCount > 0 && s.gopPattern.find('B') != std::string::npos) {
        // A repeated picture shows the newest reference, which a B picture is not.
        *error = "repeated pictures need a pattern without B pictures";
        return false;
    }
    encoder_ = CreateTslMPEG1Encoder();
    if (!encoder_) {
        *error = "out of memory";
        return false;
    }
    encoder_->SetFrameSize(s.width, s.height);
    encoder_->SetFrameRate(s.pictureRate);
    encoder_->SetAspectRatio(s.aspectRatio);
    encoder_->SetBitRate(s.bitRate);
    encoder_->SetQuantiserScales(s.quantiser, s.quantiser, s.quantiser);
    if (encoder_->SetGopPattern(s.gopPattern.c_str()) != 1) {
        *error = "GOP pattern longer than 35 pictures";
        return false;
    }
    encoder_->SetGopPictureCount(probe.gopPictureCount);
    if (encoder_->SetCodingMode(s.codingMode) != 1) {
        *error = "coding mode must be 0, 2 or 10";
        return false;
    }
    encoder_->SetSearchLevel(s.searchLevel);
    if (encoder_->Open(0) != 0) {
        *error = "the encoder refused these settings (size 1..4095, quantiser 1..31, rate 1..64)";
        return false;
    }
    // Set before the remaining allocations, so that the destructor closes the encoder if one of
    // them fails.
    open_ = true;
    analyser_ = std::make_unique<FrameAnalyser>(s.width, s.height);
    ownBuffer_ = AllocateFrameBuffer(s.width, s.height);
    if (!ownBuffer_) {
        *error = "out of memory";
        return false;
    }
    // EncodeFrame receives the address of hostBuffer_, while ownBuffer_ keeps the pointer that the
    // destructor has to free.
    hostBuffer_ = ownBuffer_;
    // Starting complexities of the reference rate-control model.
    complexityI_ = 160.0 * s.bitRate / 115.0;
    complexityP_ = 60.0 * s.bitRate / 115.0;
    complexityB_ = 42.0 * s.bitRate / 115.0;
    output_.resize(static_cast<std::size_t>(
        EncodeFrameOutputBound(s.width, s.height, s.bitRate, s.repeatCount)));
    uint8_t* out = output_.data();
    Emit(out, encoder_->WriteSequenceHeader(&out));
    return true;
}

// True may mean only that the picture was queued. With a pattern of 12, eleven calls just store a
// copy and the twelfth codes the whole GOP, so a coding failure shows up there.
bool StreamEncoder::AddPicture(const YuvPicture& picture) {
    if (!open_ || picture.width != settings_.width || picture.height != settings_.height) return false;
    queue_.push_back(picture);
    if (queue_.size() >= settings_.gopPattern.size()) return CodeQueued();
    return true;
}

float StreamEncoder::ShareFor(char type, int32_t ni, int32_t np, int32_t nb) const {
    // Each remaining picture weighs its type's complexity; B pictures are
    // aimed 1.4 times coarser since nothing is predicted from them.
    constexpr double kB = 1.4;
    const double wi = complexityI_, wp = complexityP_, wb = complexityB_ / kB;
    const double total = ni * wi + np * wp + nb * wb;
    const double w = type == 'I' ? wi : type == 'P' ? wp : wb;
    return total > 0 ? static_cast<float>(std::clamp(w / total, 0.0, 1.0)) : 1.0f;
}

void StreamEncoder::UpdateComplexity(char type, int32_t bytes) {
    int32_t stats[5];
    encoder_->GetQuantiserStatistics(stats);
    // Average quantisers of the GOP so far: the last I, the range of P and B.
    auto mid = [](int32_t high, int32_t low) { return low == 999 ? 0.0 : 0.5 * (high + low); };
    const double bits = 8.0 * bytes;
    double q = 0;
    if (type == 'I') q = stats[0];
    else if (type == 'P') q = mid(stats[1], stats[3]);
    else if (type == 'B') q = mid(stats[2], stats[4]);
    // A low value of 999 gives q = 0, and the earlier complexity then stays. Otherwise 5000 bytes
    // at P quantisers from 6 to 10 give 40000 * 8 = 320000.
    if (q < 1) return;
    double& x = type == 'I' ? complexityI_ : type == 'P' ? complexityP_ : complexityB_;
    x = bits * q;
}

bool StreamEncoder::CodeQueued() {
    if (queue_.empty()) return true;
    GopSettings gs{settings_.gopPattern, settings_.repeatCount, settings_.pictureRate};
    GopPlan plan;
    if (!PlanGops(gs, static_cast<int32_t>(queue_.size()), &plan)) return false;
    const int32_t periods = 1 + settings_.repeatCount;
    // The GOP's budget covers the pictures it really has (the last GOP may be short).
    encoder_->SetGopPictureCount(static_cast<int32_t>(queue_.size()) * periods);
    const bool adaptive = settings_.bitRate > 0 && settings_.codingMode != 2 && !settings_.still;
    int32_t remainingI = 0, remainingP = 0, remainingB = 0;
    for (const PlannedPicture& p : plan.pictures) {
        remainingI += p.type == 'I';
        remainingP += p.type == 'P';
        remainingB += p.type == 'B';
    }
    for (PlannedPicture p : plan.pictures) {
        // The share is taken before the counts drop, so that the picture weighs in its own total.
        if (adaptive) p.rateShare = ShareFor(p.type, remainingI, remainingP, remainingB);
        remainingI -= p.type == 'I';
        remainingP -= p.type == 'P';
        remainingB -= p.type == 'B';
        // Must come before displayBase_ is added: the plan's index counts within this GOP, as
        // queue_ does, and afterwards it counts from the start of the stream.
        const YuvPicture& src = queue_[static_cast<std::size_t>(p.displayIndex)];
        p.displayIndex += displayBase_;
        // Times are in units of 100 ns: picture 30 at 25 per second without repeats gives
        // 12000000, or 1.2 seconds.
        p.presentationTime = static_cast<int64_t>(static_cast<double>(p.displayIndex) * periods * 1e7 /
                                                  static_cast<double>(settings_.pictureRate));
        PictureParams params;
        params.pictureType = p.type;
        params.gopStart = p.gopStart;
        params.temporalReference = p.temporalReference;
        params.forwardReference = p.forwardReference != 0;
        params.backwardReference = p.backwardReference != 0;
        params.still = settings_.still;
        params.rateShare = p.rateShare;
        params.presentationTime = p.presentationTime;
        params.repeatCount = p.repeatCount;
        params.closedGop = p.closedGop != 0;
        // Odd widths round up, so 353 luma samples go with 177 chroma samples.
        const int32_t cw = (src.width + 1) / 2;
        SourcePicture source{src.y.data(), src.u.data(), src.v.data(), src.width, cw, cw};
        analyser_->Fill(hostBuffer_, source, params);
        const int32_t n = encoder_->EncodeFrame(&hostBuffer_, output_.data(), 20, 0.0f);
        if (n <= 0) return false;
        Emit(output_.data(), n);
        if (adaptive) UpdateComplexity(p.type, n);
        ++coded_;
        periods_ += periods;
        if (hook_) hook_(p, n);
    }
    // Advanced only after the loop, which adds the old base to each index, and before the queue is
    // cleared, because its size is needed.
    displayBase_ += static_cast<int32_t>(queue_.size());
    queue_.clear();
    return true;
}

// The stream is ended and closed even if coding the last, possibly short, GOP fails; the result
// reports that failure. A second call returns false.
bool StreamEncoder::Finish() {
    if (!open_) return false;
    bool ok = CodeQueued();
    // Still pictures in mode 0 each end with their own sequence end code.
    if (!(settings_.still && settings_.codingMode != 2)) {
        uint8_t* out = output_.data();
        Emit(out, encoder_->WriteSequenceEnd(&out));
    }
    encoder_->Close();
    open_ = false;
    return ok;
}

}  // namespace mpeg1enc
