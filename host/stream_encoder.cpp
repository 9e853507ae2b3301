#include "stream_encoder.h"

namespace mpeg1enc {

StreamEncoder::StreamEncoder() = default;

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
    open_ = true;
    analyser_ = std::make_unique<FrameAnalyser>(s.width, s.height);
    ownBuffer_ = AllocateFrameBuffer(s.width, s.height);
    if (!ownBuffer_) {
        *error = "out of memory";
        return false;
    }
    hostBuffer_ = ownBuffer_;
    output_.resize(static_cast<std::size_t>(
        EncodeFrameOutputBound(s.width, s.height, s.bitRate, s.repeatCount)));
    uint8_t* out = output_.data();
    Emit(out, encoder_->WriteSequenceHeader(&out));
    return true;
}

bool StreamEncoder::AddPicture(const YuvPicture& picture) {
    if (!open_ || picture.width != settings_.width || picture.height != settings_.height) return false;
    queue_.push_back(picture);
    if (queue_.size() >= settings_.gopPattern.size()) return CodeQueued();
    return true;
}

bool StreamEncoder::CodeQueued() {
    if (queue_.empty()) return true;
    GopSettings gs{settings_.gopPattern, settings_.repeatCount, settings_.pictureRate};
    GopPlan plan;
    if (!PlanGops(gs, static_cast<int32_t>(queue_.size()), &plan)) return false;
    const int32_t periods = 1 + settings_.repeatCount;
    // The GOP's budget covers the pictures it really has (the last GOP may be short).
    encoder_->SetGopPictureCount(static_cast<int32_t>(queue_.size()) * periods);
    for (PlannedPicture p : plan.pictures) {
        const YuvPicture& src = queue_[static_cast<std::size_t>(p.displayIndex)];
        p.displayIndex += displayBase_;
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
        const int32_t cw = (src.width + 1) / 2;
        SourcePicture source{src.y.data(), src.u.data(), src.v.data(), src.width, cw, cw};
        analyser_->Fill(hostBuffer_, source, params);
        const int32_t n = encoder_->EncodeFrame(&hostBuffer_, output_.data(), 20, 0.0f);
        if (n <= 0) return false;
        Emit(output_.data(), n);
        ++coded_;
        periods_ += periods;
        if (hook_) hook_(p, n);
    }
    displayBase_ += static_cast<int32_t>(queue_.size());
    queue_.clear();
    return true;
}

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
