// The C host API (include/mpeg1enc/host.h): a display-order encoder over
// IMpeg1Encoder.  Pictures are padded and measured as they arrive, held
// until the planner puts them in coded order, then coded; packets wait in
// a queue until the caller takes them.  The newest packet is kept back
// until the next one exists or the stream is flushed, so that the sequence
// end code can go into the last packet.
#include "mpeg1enc/host.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "frame_analyser.h"
#include "interface/extensions.h"
#include "motion_probe.h"
#include "mpeg1enc/mpeg1enc.h"
#include "planner.h"
#include "rate_model.h"
#include "settings.h"

using namespace mpeg1enc;

namespace {

void CopyMessage(const std::string& message, char* error, size_t size) {
    if (!error || size == 0) return;
    std::snprintf(error, size, "%s", message.c_str());
}

struct PacketStore {
    std::vector<uint8_t> bytes;
    Mpeg1encPacket info{};
};

struct HeldPicture {
    uint8_t* buffer = nullptr;
    int64_t displayIndex = 0;
    int64_t pts = 0;
    std::vector<uint16_t> predictedComplexity;  // empty: use the intra weights
};

// The picture type's nominal pattern for rate control: "IBBPBBPBBPBB".
std::string NominalPattern(int32_t gopLength, int32_t bFrames) {
    std::string p;
    for (int32_t i = 0; i < gopLength; ++i) p += i == 0 ? 'I' : i % (bFrames + 1) == 0 ? 'P' : 'B';
    return p;
}

// vbv_delay of the first picture header in a packet, 0xFFFF when none.
int32_t FindVbvDelay(const uint8_t* p, size_t n) {
    for (size_t i = 0; i + 8 <= n; ++i) {
        if (p[i] == 0 && p[i + 1] == 0 && p[i + 2] == 1 && p[i + 3] == 0) {
            const uint32_t w = (static_cast<uint32_t>(p[i + 4]) << 24) | (static_cast<uint32_t>(p[i + 5]) << 16) |
                               (static_cast<uint32_t>(p[i + 6]) << 8) | p[i + 7];
            return static_cast<int32_t>((w >> 3) & 0xFFFF);
        }
    }
    return 0xFFFF;
}

}  // namespace

struct Mpeg1encContext {
    Mpeg1encSettings settings{};
    CheckedSettings checked;
    IMpeg1Encoder* encoder = nullptr;
    std::unique_ptr<FrameAnalyser> analyser;
    std::unique_ptr<Planner> planner;
    std::unique_ptr<RateModel> rateModel;
    std::unique_ptr<MotionProbe> probe;
    SceneCutDetector sceneCuts;
    int32_t paddedWidth = 0, paddedHeight = 0, mbCount = 0;

    std::vector<uint8_t*> owned;      // buffers this host allocated
    std::vector<uint8_t*> freeBuffers;
    std::map<int64_t, HeldPicture> held;
    std::vector<uint8_t> previousPlanes;  // for repeat detection
    bool havePrevious = false;

    std::vector<uint8_t> output;
    std::vector<uint8_t> sequenceHeader;
    std::deque<PacketStore> packets;
    PacketStore current;

    std::string lastError;
    int64_t inputCount = 0;
    int64_t nextId = 0;
    int64_t codedCount = 0;
    int64_t codedPeriods = 0;
    int32_t dtsDelay = 0;
    double codingSeconds = 0;  // smoothed coding time per coded period
    bool flushed = false;
    bool failed = false;

    ~Mpeg1encContext() {
        if (encoder) {
            encoder->Close();
            delete encoder;
        }
        for (uint8_t* b : owned) FreeFrameBuffer(b);
    }

    int Fail(int code, const std::string& message) {
        lastError = message;
        return code;
    }

    uint8_t* TakeBuffer() {
        if (!freeBuffers.empty()) {
            uint8_t* b = freeBuffers.back();
            freeBuffers.pop_back();
            return b;
        }
        uint8_t* b = AllocateFrameBuffer(settings.width, settings.height);
        if (b) owned.push_back(b);
        return b;
    }

    bool RateControlled() const { return settings.bit_rate > 0 && settings.coding_mode != MPEG1ENC_MODE_STILL; }

    int32_t LoadMeasure() const {
        // 20 means coding takes exactly the real-time budget of the pictures;
        // the encoder searches faster above 25 and better below 18.
        const double period = static_cast<double>(checked.rate.codedDen) / checked.rate.codedNum;
        return static_cast<int32_t>(std::lround(std::min(20.0 * codingSeconds / period, 1000.0)));
    }

    int Open();
    int Send(const Mpeg1encPicture* picture);
    int AddPicture(const Mpeg1encPicture& picture, int64_t displayIndex);
    int CodeReady();
    int Finish();
};

int Mpeg1encContext::Open() {
    const Mpeg1encSettings& s = settings;
    paddedWidth = (s.width + 15) & ~15;
    paddedHeight = (s.height + 15) & ~15;
    mbCount = (paddedWidth / 16) * (paddedHeight / 16);
    encoder = CreateTslMPEG1Encoder();
    if (!encoder) return Fail(MPEG1ENC_ERROR_MEMORY, "out of memory");
    const int32_t bFrames = checked.bFrames;
    const bool still = s.coding_mode == MPEG1ENC_MODE_STILL;
    const int32_t gopLength = still ? 1 : s.gop_length;
    encoder->SetFrameSize(s.width, s.height);
    encoder->SetFrameRate(checked.rate.codedRate);
    encoder->SetAspectRatio(s.aspect == MPEG1ENC_ASPECT_16_9 ? 16.0f / 9.0f : 4.0f / 3.0f);
    encoder->SetBitRate(s.bit_rate);
    encoder->SetQuantiserScales(s.qscale_i, s.qscale_p, s.qscale_b);
    const std::string pattern = NominalPattern(gopLength, bFrames);
    if (encoder->SetGopPattern(pattern.c_str()) != 1) return Fail(MPEG1ENC_ERROR_INVALID, "gop: refused by the encoder");
    encoder->SetGopPictureCount(gopLength * checked.rate.multiple);
    if (encoder->SetCodingMode(s.coding_mode) != 1) return Fail(MPEG1ENC_ERROR_INVALID, "mode: refused by the encoder");
    encoder->SetSearchLevel(s.search_level);
    SetVbvSizeCodeOverride(encoder, checked.vbvSizeCode);
    SetPelAspectCodeOverride(encoder, checked.pelAspectCode);
    RefuseConstrainedFlag(encoder, s.bit_rate <= 0 || s.bit_rate > 1856000 || still ||
                                       s.search_level == MPEG1ENC_SEARCH_AUTO);
    if (encoder->Open(0) != 0) return Fail(MPEG1ENC_ERROR_MEMORY, "the encoder could not open (out of memory?)");

    analyser = std::make_unique<FrameAnalyser>(s.width, s.height);
    PlannerConfig pc;
    pc.gopLength = gopLength;
    pc.bFrames = bFrames;
    pc.closedGop = s.closed_gop != 0;
    pc.allowRepeats = checked.repeatsUsable;
    planner = std::make_unique<Planner>(pc);
    const double bitsPerPicture = s.bit_rate > 0 ? static_cast<double>(s.bit_rate) * checked.rate.codedDen /
                                                       checked.rate.codedNum
                                                 : 46000.0;
    rateModel = std::make_unique<RateModel>(gopLength, bFrames, bitsPerPicture);
    const bool noMotion = s.coding_mode == MPEG1ENC_MODE_ZERO_MOTION || s.search_level == -2;
    if (!still) probe = std::make_unique<MotionProbe>(paddedWidth, paddedHeight, noMotion ? 0 : 4);
    dtsDelay = bFrames > 0 ? 1 : 0;

    output.resize(static_cast<size_t>(EncodeFrameOutputBound(s.width, s.height, s.bit_rate, 0)));
    uint8_t* out = output.data();
    const int32_t n = encoder->WriteSequenceHeader(&out);
    if (n <= 0) return Fail(MPEG1ENC_ERROR_STATE, "the encoder wrote no sequence header");
    sequenceHeader.assign(output.begin(), output.begin() + n);
    return MPEG1ENC_OK;
}

int Mpeg1encContext::AddPicture(const Mpeg1encPicture& picture, int64_t displayIndex) {
    const Mpeg1encSettings& s = settings;
    const bool still = s.coding_mode == MPEG1ENC_MODE_STILL;
    SourcePicture source{picture.data[0], picture.data[1], picture.data[2], static_cast<int32_t>(picture.stride[0]),
                         static_cast<int32_t>(picture.stride[1]), static_cast<int32_t>(picture.stride[2])};
    const int32_t copies = checked.repeatsUsable ? 1 : checked.rate.multiple;
    const size_t planeBytes = static_cast<size_t>(paddedWidth) * paddedHeight * 3 / 2;
    for (int32_t copy = 0; copy < copies; ++copy) {
        uint8_t* buffer = TakeBuffer();
        if (!buffer) return Fail(MPEG1ENC_ERROR_MEMORY, "out of memory");
        PictureParams params;
        if (!analyser->Fill(buffer, source, params)) {
            freeBuffers.push_back(buffer);
            return Fail(MPEG1ENC_ERROR_INVALID, "picture: a plane is missing");
        }
        if (copy == 0 && s.detect_repeats && checked.repeatsUsable && havePrevious &&
            std::memcmp(previousPlanes.data(), buffer, planeBytes) == 0 && planner->Repeat()) {
            freeBuffers.push_back(buffer);
            for (int32_t r = 1; r < checked.rate.multiple; ++r) planner->Repeat();
            return CodeReady();
        }
        if (copy == 0 && s.detect_repeats && checked.repeatsUsable) {
            previousPlanes.assign(buffer, buffer + planeBytes);
            havePrevious = true;
        }
        HeldPicture h;
        h.buffer = buffer;
        h.displayIndex = displayIndex;
        h.pts = picture.pts;
        bool cut = false;
        if (!still && copy == 0) {
            probe->Analyse(buffer);
            if (probe->HasPrevious()) {
                cut = sceneCuts.Check(probe->MeanError()) && s.scene_cut;
                const FrameInfo* info = FrameInfoOf(buffer, s.width, s.height);
                h.predictedComplexity.resize(static_cast<size_t>(mbCount));
                PredictedComplexity(probe->BestSad(), info->mbComplexity, h.predictedComplexity.data());
            }
        } else if (copy > 0 && !still) {
            h.predictedComplexity.assign(static_cast<size_t>(mbCount), 32);
        }
        const int64_t id = nextId++;
        held.emplace(id, std::move(h));
        planner->Push(id, cut);
        if (copy == 0 && checked.repeatsUsable)
            for (int32_t r = 1; r < checked.rate.multiple; ++r) planner->Repeat();
    }
    return CodeReady();
}

int Mpeg1encContext::CodeReady() {
    const Mpeg1encSettings& s = settings;
    const double period100ns = 1e7 * checked.rate.codedDen / checked.rate.codedNum;
    PlannedFrame f;
    while (planner->Pop(&f)) {
        auto it = held.find(f.id);
        if (it == held.end()) return Fail(MPEG1ENC_ERROR_STATE, "internal: planned picture not held");
        HeldPicture& h = it->second;
        if (f.gopStart) rateModel->GopStart();
        PictureParams params;
        params.pictureType = f.type;
        params.gopStart = f.gopStart ? 1 : 0;
        params.temporalReference = f.temporalReference;
        params.forwardReference = f.forwardReference;
        params.backwardReference = f.backwardReference;
        params.rateShare = RateControlled() ? rateModel->ShareFor(f.type) : 1.0f;
        params.presentationTime =
            static_cast<int64_t>(std::llround(static_cast<double>(f.gopStart ? f.gopFirstPeriod : f.period) * period100ns));
        params.repeatCount = static_cast<uint16_t>(f.repeatCount);
        params.closedGop = f.closedGop;
        analyser->SetParams(h.buffer, params);
        FrameInfo* info = FrameInfoOf(h.buffer, s.width, s.height);
        if (f.type != 'I' && !h.predictedComplexity.empty())
            std::memcpy(const_cast<uint16_t*>(info->mbComplexity), h.predictedComplexity.data(),
                        h.predictedComplexity.size() * sizeof(uint16_t));

        const size_t bound =
            static_cast<size_t>(EncodeFrameOutputBound(s.width, s.height, s.bit_rate, f.repeatCount)) + 8;
        if (output.size() < bound) output.resize(bound);
        uint8_t* buffer = h.buffer;
        const auto t0 = std::chrono::steady_clock::now();
        const int32_t n = encoder->EncodeFrame(&buffer, output.data(), LoadMeasure(), 0.0f);
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        const int64_t displayIndex = h.displayIndex, pts = h.pts;
        held.erase(it);
        // The encoder keeps our buffer and hands back the one to fill next.
        if (buffer) freeBuffers.push_back(buffer);
        if (n <= 0) {
            failed = true;
            return Fail(MPEG1ENC_ERROR_STATE, "the encoder refused a picture");
        }
        const int32_t periods = 1 + f.repeatCount;
        codingSeconds = codedCount == 0 ? seconds / periods : 0.9 * codingSeconds + 0.1 * seconds / periods;

        PacketStore p;
        if (codedCount == 0) p.bytes = sequenceHeader;
        p.bytes.insert(p.bytes.end(), output.begin(), output.begin() + n);
        Mpeg1encPacket& k = p.info;
        k.type = f.type;
        k.temporal_reference = f.temporalReference;
        k.display_index = displayIndex;
        k.coded_index = codedCount;
        k.pts = pts;
        k.dts = codedPeriods - dtsDelay;
        k.repeat_count = f.repeatCount;
        const RateReport report = GetRateReport(encoder, f.type);
        const float q = f.type == 'I' ? static_cast<float>(s.qscale_i)
                        : f.type == 'P' ? static_cast<float>(s.qscale_p) : static_cast<float>(s.qscale_b);
        k.average_quantiser = s.bit_rate > 0 && report.averageQuantiser > 0 ? report.averageQuantiser : q;
        k.vbv_delay = FindVbvDelay(output.data(), static_cast<size_t>(n));
        k.vbv_fullness = report.vbvSize > 0 ? static_cast<double>(report.vbvOccupancy) / report.vbvSize : 0.0;
        if (RateControlled()) rateModel->Update(f.type, 8 * static_cast<int64_t>(n), k.average_quantiser);
        packets.push_back(std::move(p));
        ++codedCount;
        codedPeriods += periods;
    }
    return MPEG1ENC_OK;
}

int Mpeg1encContext::Send(const Mpeg1encPicture* picture) {
    if (failed) return Fail(MPEG1ENC_ERROR_STATE, "the encoder failed earlier");
    if (flushed) return Fail(MPEG1ENC_ERROR_STATE, "picture: sent after the flush");
    if (!picture) return Finish();
    for (int i = 0; i < 3; ++i) {
        const int32_t w = i == 0 ? settings.width : (settings.width + 1) / 2;
        if (!picture->data[i]) return Fail(MPEG1ENC_ERROR_INVALID, "picture: a plane pointer is null");
        const ptrdiff_t st = picture->stride[i];
        if ((st < 0 ? -st : st) < w || st > INT32_MAX || st < -INT32_MAX)
            return Fail(MPEG1ENC_ERROR_INVALID, "picture: a stride is smaller than its plane's width");
    }
    const int64_t index = inputCount++;
    if (index % checked.rate.decimation != 0) return MPEG1ENC_OK;  // dropped: coded at half rate
    const int r = AddPicture(*picture, index);
    if (r != MPEG1ENC_OK) failed = true;
    return r;
}

int Mpeg1encContext::Finish() {
    planner->Flush();
    const int r = CodeReady();
    if (r != MPEG1ENC_OK) return r;
    flushed = true;
    if (!packets.empty()) {
        uint8_t* out = output.data();
        const int32_t n = encoder->WriteSequenceEnd(&out);
        if (n > 0) packets.back().bytes.insert(packets.back().bytes.end(), output.begin(), output.begin() + n);
    }
    return MPEG1ENC_OK;
}

extern "C" {

const char* mpeg1enc_version(void) { return "mpeg1enc 0.1.0"; }

void mpeg1enc_default_settings(Mpeg1encSettings* settings) {
    if (settings) DefaultSettings(settings);
}

int mpeg1enc_apply_preset(Mpeg1encSettings* settings, const char* name) {
    if (!settings || !name) return MPEG1ENC_ERROR_INVALID;
    return ApplyPreset(settings, name) ? MPEG1ENC_OK : MPEG1ENC_ERROR_INVALID;
}

int mpeg1enc_parse_setting(Mpeg1encSettings* settings, const char* key, const char* value, char* error,
                           size_t error_size) {
    if (!settings || !key || !value) {
        CopyMessage("settings, key and value must not be null", error, error_size);
        return MPEG1ENC_ERROR_INVALID;
    }
    std::string why;
    if (!ParseSetting(settings, key, value, &why)) {
        CopyMessage(why, error, error_size);
        return MPEG1ENC_ERROR_INVALID;
    }
    return MPEG1ENC_OK;
}

int mpeg1enc_open(Mpeg1encContext** context, const Mpeg1encSettings* settings, char* error, size_t error_size) {
    if (!context || !settings) {
        CopyMessage("context and settings must not be null", error, error_size);
        return MPEG1ENC_ERROR_INVALID;
    }
    *context = nullptr;
    CheckedSettings checked;
    std::string why;
    if (!CheckSettings(*settings, &checked, &why)) {
        CopyMessage(why, error, error_size);
        return MPEG1ENC_ERROR_INVALID;
    }
    std::unique_ptr<Mpeg1encContext> c(new (std::nothrow) Mpeg1encContext);
    if (!c) {
        CopyMessage("out of memory", error, error_size);
        return MPEG1ENC_ERROR_MEMORY;
    }
    c->settings = *settings;
    c->checked = checked;
    int r;
    try {
        r = c->Open();
    } catch (const std::bad_alloc&) {
        r = c->Fail(MPEG1ENC_ERROR_MEMORY, "out of memory");
    }
    if (r != MPEG1ENC_OK) {
        CopyMessage(c->lastError, error, error_size);
        return r;
    }
    *context = c.release();
    return MPEG1ENC_OK;
}

int mpeg1enc_send_picture(Mpeg1encContext* context, const Mpeg1encPicture* picture) {
    if (!context) return MPEG1ENC_ERROR_INVALID;
    try {
        return context->Send(picture);
    } catch (const std::bad_alloc&) {
        context->failed = true;
        return context->Fail(MPEG1ENC_ERROR_MEMORY, "out of memory");
    }
}

int mpeg1enc_receive_packet(Mpeg1encContext* context, Mpeg1encPacket* packet) {
    if (!context || !packet) return MPEG1ENC_ERROR_INVALID;
    if (context->packets.empty() || (!context->flushed && context->packets.size() < 2))
        return context->flushed ? MPEG1ENC_EOF : MPEG1ENC_AGAIN;
    context->current = std::move(context->packets.front());
    context->packets.pop_front();
    *packet = context->current.info;
    packet->data = context->current.bytes.data();
    packet->size = context->current.bytes.size();
    return MPEG1ENC_OK;
}

const char* mpeg1enc_last_error(const Mpeg1encContext* context) {
    return context ? context->lastError.c_str() : "no context";
}

void mpeg1enc_close(Mpeg1encContext** context) {
    if (!context || !*context) return;
    delete *context;
    *context = nullptr;
}

}  // extern "C"
