// A complete host: takes pictures in display order, plans the GOPs, fills
// frame buffers with their statistics, drives IMpeg1Encoder and hands the
// stream's bytes to a sink.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "frame_analyser.h"
#include "gop_planner.h"
#include "mpeg1enc/mpeg1enc.h"
#include "yuv_picture.h"

namespace mpeg1enc {

struct EncodeSettings {
    int32_t width = 352;
    int32_t height = 288;
    float pictureRate = 25.0f;
    float aspectRatio = 4.0f / 3.0f;
    int32_t bitRate = 1150000;     // 0: fixed quantisers
    int32_t quantiser = 8;         // with bitRate 0; also the starting scale
    std::string gopPattern = "IIIIIIIIIIII";
    int32_t repeatCount = 0;       // skipped pictures after each coded picture
    int32_t codingMode = 0;        // 0, 2 (still pictures) or 10
    int32_t searchLevel = 5;       // the speed/quality preset; 5 searches well at little cost
    bool still = false;            // every picture through the still path
};

class StreamEncoder {
public:
    using Sink = std::function<void(const uint8_t* bytes, std::size_t count)>;
    // Called after each EncodeFrame with the planned picture and its bytes.
    using PictureHook = std::function<void(const PlannedPicture& picture, int32_t bytes)>;

    StreamEncoder();
    ~StreamEncoder();
    StreamEncoder(const StreamEncoder&) = delete;
    StreamEncoder& operator=(const StreamEncoder&) = delete;

    // Creates and opens the encoder and writes the sequence header.
    bool Open(const EncodeSettings& settings, Sink sink, std::string* error);
    // Queues a display-order picture; whole GOPs are coded as they fill.
    bool AddPicture(const YuvPicture& picture);
    // Codes what is queued, writes the sequence end code and closes.
    bool Finish();

    void SetPictureHook(PictureHook hook) { hook_ = std::move(hook); }
    IMpeg1Encoder* encoder() { return encoder_; }
    int64_t bytesWritten() const { return bytes_; }
    int32_t picturesCoded() const { return coded_; }
    int32_t picturePeriods() const { return periods_; }

private:
    bool CodeQueued();
    // Share of the GOP's remaining bits for a picture of this type, given the
    // pictures of each type still to come (this one included): in proportion
    // to the complexities (bits x average quantiser) seen so far, B pictures
    // a little less since they are never predicted from.
    float ShareFor(char type, int32_t remainingI, int32_t remainingP, int32_t remainingB) const;
    void UpdateComplexity(char type, int32_t bytes);
    void Emit(const uint8_t* p, int32_t n);

    EncodeSettings settings_;
    Sink sink_;
    PictureHook hook_;
    IMpeg1Encoder* encoder_ = nullptr;
    std::unique_ptr<FrameAnalyser> analyser_;
    uint8_t* ownBuffer_ = nullptr;  // the one buffer this host allocated
    uint8_t* hostBuffer_ = nullptr; // the buffer the host fills next
    std::vector<uint8_t> output_;
    std::deque<YuvPicture> queue_;
    int32_t displayBase_ = 0;
    int64_t bytes_ = 0;
    int32_t coded_ = 0;
    int32_t periods_ = 0;
    bool open_ = false;
    double complexityI_ = 0, complexityP_ = 0, complexityB_ = 0;
};

}  // namespace mpeg1enc
