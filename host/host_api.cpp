// The C host API (include/mpeg1enc/host.h): a display-order encoder over
// IMpeg1Encoder.  Every picture passes three stages:
//
//   prepare  (the caller's thread, in send): copy and pad the planes into a
//            frame buffer, compare with the previous picture for repeats;
//   analyse  (any thread, pictures in any order): block statistics, the
//            quarter-size luminance and the motion probe against the
//            previous picture's, the predicted macroblock weights;
//   code     (one thread, pictures in order): repeat and scene-cut
//            decisions, the planner, rate shares, EncodeFrame, packets.
//
// A caller may also write pictures straight into a frame buffer it
// borrows (mpeg1enc_get_picture_buffer); prepare then only pads it.
//
// With one thread all three run inside send.  With more, analysis runs on
// worker threads and coding on a thread of its own, so the encoder codes
// one picture while the next ones are read and analysed.  Nothing an
// analysis computes depends on when or where it runs, and everything that
// carries state from picture to picture is in the coding stage, so the
// stream is the same for any thread count.  All state the threads share
// is under one mutex; a frame buffer and its job belong to one stage at a
// time and move between stages only through the mutex-guarded queues.
//
// Packets wait in a queue until the caller takes them.  The newest packet
// is kept back until the next one exists or the stream is flushed, so
// that the sequence end code can go into the last packet.
#include "mpeg1enc/host.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "frame_analyser.h"
#include "host_inspect.h"
#include "interface/extensions.h"
#include "motion_probe.h"
#include "mpeg1enc/mpeg1enc.h"
#include "planner.h"
#include "rate_model.h"
#include "settings.h"
#include "vbv_model.h"

using namespace mpeg1enc;

namespace {

// Threads the automatic setting takes at most: the coder's own work bounds
// what more would give.
constexpr unsigned kAutomaticThreads = 4;

void CopyMessage(const std::string& message, char* error, size_t size) {
    if (!error || size == 0) return;
    std::snprintf(error, size, "%s", message.c_str());
}

struct PacketStore {
    std::vector<uint8_t> bytes;
    Mpeg1encPacket info{};
};

// Where a buffer's statistics go: its trailer, or for pictures too small
// for that, arrays kept per buffer address for the context's lifetime
// (the encoder hands back buffers of its own, and may read a reference
// buffer's arrays at a later call).
struct StatArrays {
    uint16_t* deviations = nullptr;
    uint16_t* complexity = nullptr;
    uint8_t* means = nullptr;
};

struct SideArrays {
    std::vector<uint16_t> deviations, complexity;
    std::vector<uint8_t> means;
};

// A picture's quarter-size luminance, published by the analysis of its
// own picture and read by the next picture's.
struct LowResSlot {
    LowResLuma picture;
    bool ready = false;  // under the context mutex
};

// One frame buffer on its way through the stages.
struct Job {
    uint8_t* buffer = nullptr;
    StatArrays arrays;
    int64_t displayIndex = 0;
    int64_t pts = 0;
    bool extraCopy = false;       // a further copy of a picture shown several times
    bool repeatCandidate = false; // equal to the previous picture
    bool probe = false;           // run the motion probe
    bool measured = false;        // probed against a previous picture
    std::shared_ptr<LowResSlot> low, previousLow;  // previousLow empty: the first picture
    std::vector<uint16_t> bestSad;
    std::vector<uint16_t> predicted;  // weights of a predicted picture; empty: the intra weights
    double meanError = 0;
    bool analysed = false;  // under the context mutex
};

struct HeldPicture {
    uint8_t* buffer = nullptr;
    int64_t displayIndex = 0;
    int64_t pts = 0;
    std::vector<uint16_t> predicted;
};

// The host API's default profile is the one measured better on camera footage.
CodingProfile ProfileOf(int32_t coding) {
    return coding == MPEG1ENC_CODING_CLASSIC ? CodingProfile::kClassic : CodingProfile::kEnhanced;
}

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
    std::unique_ptr<Planner> planner;
    std::unique_ptr<RateModel> rateModel;
    VbvModel vbvModel;  // what a decoder's buffer makes of the packets
    SceneCutDetector sceneCuts;
    bool cutPending = false;  // a scene cut the decoder buffer could not take yet
    int32_t paddedWidth = 0, paddedHeight = 0, mbCount = 0;
    int32_t probeRange = 0;
    bool still = false;
    bool inTrailer = false;

    // The caller's thread only.
    std::vector<uint8_t> previousPlanes;  // for repeat detection
    bool havePrevious = false;
    std::shared_ptr<LowResSlot> lastLow;
    uint8_t* lent = nullptr;  // the buffer the caller writes the next picture into
    PacketStore current;
    std::string lastError;
    int64_t inputCount = 0;
    bool failed = false;

    // The coding stage only.
    std::map<int64_t, HeldPicture> held;
    std::vector<uint8_t> output;
    std::vector<uint8_t> sequenceHeader;
    int64_t nextId = 0;
    int64_t codedCount = 0;
    int64_t codedPeriods = 0;
    int32_t dtsDelay = 0;
    double codingSeconds = 0;  // smoothed coding time per coded period
    std::string codingError;
    CodedPictureObserver observer;  // host_inspect.h

    // Shared, under mutex.
    std::mutex mutex;
    std::condition_variable workReady;    // analysis threads: a job to analyse
    std::condition_variable codeReady;    // coding thread: the oldest job analysed, or the flush due
    std::condition_variable callerReady;  // caller: room for a picture, or the flush done
    std::condition_variable lowReady;     // analysis threads: a quarter-size picture published
    std::vector<uint8_t*> owned;          // buffers this host allocated
    std::vector<uint8_t*> freeBuffers;
    std::map<const uint8_t*, std::unique_ptr<SideArrays>> sideArrays;
    std::deque<std::shared_ptr<Job>> toAnalyse;
    std::deque<std::shared_ptr<Job>> toCode;  // every job sent and not yet coded, in order
    std::deque<PacketStore> packets;
    bool flushRequested = false;
    bool flushed = false;
    bool stopping = false;
    bool coding = false;          // the coding thread is coding a job it took
    int asyncCode = MPEG1ENC_OK;  // a failure on the coding thread
    std::string asyncMessage;

    std::vector<std::thread> threads;  // empty: everything on the caller's thread
    size_t maxWaiting = 0;              // jobs sent ahead of the coding stage

    ~Mpeg1encContext() {
        {
            std::lock_guard<std::mutex> lock(mutex);
            stopping = true;
        }
        workReady.notify_all();
        codeReady.notify_all();
        lowReady.notify_all();
        for (std::thread& t : threads) t.join();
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
    // A failure in the coding stage, which may run on its own thread: the
    // caller's thread picks the message up (lastError is its alone).
    int CodingFail(int code, const char* message) {
        codingError = message;
        return code;
    }

    bool RateControlled() const { return settings.bit_rate > 0 && settings.coding_mode != MPEG1ENC_MODE_STILL; }
    int64_t EndStuffingBytes(int64_t endCodeBits) const;

    int32_t LoadMeasure() const {
        // 20 means coding takes exactly the real-time budget of the pictures;
        // the encoder searches faster above 25 and better below 18.
        const double period = static_cast<double>(checked.rate.codedDen) / checked.rate.codedNum;
        return static_cast<int32_t>(std::lround(std::min(20.0 * codingSeconds / period, 1000.0)));
    }

    int Open();
    void StartThreads();
    int Send(const Mpeg1encPicture* picture);
    int GetBuffer(Mpeg1encPictureBuffer* buffer);
    int SendBuffer(int64_t pts);
    int Finish();

    uint8_t* TakeBuffer();  // a free buffer or a new one; under mutex
    int CheckSendable();
    // Codes the copies of one input picture: from source, or for a single
    // copy the buffer filled (when not null) in place.
    int Submit(const SourcePicture& source, uint8_t* filled, int64_t index, int64_t pts);

    // Stages.
    // defer: leave the copy to Analyse, which then gets the source.
    std::shared_ptr<Job> Prepare(const SourcePicture& source, uint8_t* filled, int64_t displayIndex, int64_t pts,
                                 int32_t copy, bool defer);
    void Analyse(Job& job, const SourcePicture* fill);
    int Decide(Job& job);
    // Whether the decoder buffer can take an I picture at its least when
    // the next picture is coded (always, but for the enhanced coding at a
    // rate far below what the content needs), after the I picture the
    // planner may hold uncoded.
    bool IntraAffordable() const;
    int CodeReady();
    int CodeFlush();

    // Threads.
    void AnalysisLoop();
    void CodingLoop();
    int AsyncFailure();  // under mutex: the coding thread's failure, reported once on the caller's thread
};

int Mpeg1encContext::Open() {
    const Mpeg1encSettings& s = settings;
    paddedWidth = (s.width + 15) & ~15;
    paddedHeight = (s.height + 15) & ~15;
    mbCount = (paddedWidth / 16) * (paddedHeight / 16);
    inTrailer = TrailerHoldsArrays(s.width, s.height);
    encoder = CreateTslMPEG1Encoder();
    if (!encoder) return Fail(MPEG1ENC_ERROR_MEMORY, "out of memory");
    const int32_t bFrames = checked.bFrames;
    still = s.coding_mode == MPEG1ENC_MODE_STILL;
    const int32_t gopLength = still ? 1 : checked.gopLength;
    encoder->SetFrameSize(s.width, s.height);
    encoder->SetFrameRate(checked.rate.codedRate);
    encoder->SetAspectRatio(s.aspect == MPEG1ENC_ASPECT_16_9 ? 16.0f / 9.0f : 4.0f / 3.0f);
    encoder->SetBitRate(s.bit_rate);
    encoder->SetQuantiserScales(s.qscale_i, s.qscale_p, s.qscale_b);
    const std::string pattern = NominalPattern(gopLength, bFrames);
    // The planner starts the GOPs; a pattern longer than the library takes
    // reaches its rate control as counts of each type.
    if (encoder->SetGopPattern(pattern.substr(0, kMaxPatternGop).c_str()) != 1)
        return Fail(MPEG1ENC_ERROR_INVALID, "gop: refused by the encoder");
    if (gopLength > kMaxPatternGop) {
        int32_t counts[3] = {};
        for (char t : pattern) ++counts[t == 'I' ? 0 : t == 'P' ? 1 : 2];
        SetRateControlGopCounts(encoder, counts[0], counts[1], counts[2]);
    }
    encoder->SetGopPictureCount(gopLength * checked.rate.multiple);
    if (encoder->SetCodingMode(s.coding_mode) != 1) return Fail(MPEG1ENC_ERROR_INVALID, "mode: refused by the encoder");
    encoder->SetSearchLevel(s.search_level);
    SetCodingProfile(encoder, ProfileOf(s.coding));
    SetRateDistortionDecisions(encoder, s.rd != 0);
    SetVbvSizeCodeOverride(encoder, checked.vbvSizeCode);
    SetPelAspectCodeOverride(encoder, checked.pelAspectCode);
    SetPictureRateCodeOverride(encoder, checked.rate.rateCode);
    SetLastMacroblockGuard(encoder, s.web_player_safe != 0);
    RefuseConstrainedFlag(encoder, s.bit_rate <= 0 || s.bit_rate > 1856000 || still ||
                                       s.search_level == MPEG1ENC_SEARCH_AUTO);
    if (encoder->Open(0) != 0) return Fail(MPEG1ENC_ERROR_MEMORY, "the encoder could not open (out of memory?)");

    PlannerConfig pc;
    pc.gopLength = gopLength;
    pc.bFrames = bFrames;
    pc.closedGop = s.closed_gop != 0;
    pc.allowRepeats = checked.repeatsUsable;
    // Live streams code each picture as it comes unless a later picture
    // could turn out to repeat it.
    pc.holdNewest = !s.low_delay || (checked.detectRepeats || (checked.repeatsUsable && checked.rate.multiple > 1));
    planner = std::make_unique<Planner>(pc);
    const double bitsPerPicture = s.bit_rate > 0 ? static_cast<double>(s.bit_rate) * checked.rate.codedDen /
                                                       checked.rate.codedNum
                                                 : 46000.0;
    rateModel = std::make_unique<RateModel>(gopLength, bFrames, bitsPerPicture);
    const bool noMotion = s.coding_mode == MPEG1ENC_MODE_ZERO_MOTION || s.search_level == -2;
    probeRange = noMotion ? 0 : 4;
    dtsDelay = bFrames > 0 ? 1 : 0;

    output.resize(static_cast<size_t>(EncodeFrameOutputBound(s.width, s.height, s.bit_rate, 0)));
    uint8_t* out = output.data();
    const int32_t n = encoder->WriteSequenceHeader(&out);
    if (n <= 0) return Fail(MPEG1ENC_ERROR_STATE, "the encoder wrote no sequence header");
    sequenceHeader.assign(output.begin(), output.begin() + n);

    int32_t count = s.threads;
    if (count == 0) count = static_cast<int32_t>(std::clamp(std::thread::hardware_concurrency(), 1u, kAutomaticThreads));
    if (count > 1) {
        StartThreads();
        // The coding thread and the analysis thread count as one: the
        // analysis mostly waits.  The others search motion ahead of the
        // coder.
        SetMotionSearchThreads(encoder, count - 1);
    }
    return MPEG1ENC_OK;
}

void Mpeg1encContext::StartThreads() {
    // One analysis thread keeps up with the coder at every size (it mostly
    // waits); the other threads go to the library's motion search.
    const int32_t analysers = 1;
    // Enough pictures ahead for the anchor that releases a group of B
    // pictures, and one per analysis thread.
    const int32_t copies = checked.repeatsUsable ? 1 : checked.rate.multiple;
    maxWaiting = static_cast<size_t>((checked.bFrames + 2) * copies + analysers);
    try {
        threads.emplace_back([this] { CodingLoop(); });
        for (int32_t i = 0; i < analysers; ++i) threads.emplace_back([this] { AnalysisLoop(); });
    } catch (const std::system_error&) {
        // No threads to be had: what started stops, and everything runs on
        // the caller's thread (the stream is the same).
        {
            std::lock_guard<std::mutex> lock(mutex);
            stopping = true;
        }
        workReady.notify_all();
        codeReady.notify_all();
        for (std::thread& t : threads) t.join();
        threads.clear();
        stopping = false;
    }
}

uint8_t* Mpeg1encContext::TakeBuffer() {
    if (!freeBuffers.empty()) {
        uint8_t* b = freeBuffers.back();
        freeBuffers.pop_back();
        return b;
    }
    uint8_t* b = AllocateFrameBuffer(settings.width, settings.height);
    if (!b) throw std::bad_alloc();
    try {
        owned.push_back(b);
    } catch (...) {
        FreeFrameBuffer(b);
        throw;
    }
    return b;
}

std::shared_ptr<Job> Mpeg1encContext::Prepare(const SourcePicture& source, uint8_t* filled, int64_t displayIndex,
                                              int64_t pts, int32_t copy, bool defer) {
    auto job = std::make_shared<Job>();
    const size_t n = static_cast<size_t>(mbCount);
    {
        std::lock_guard<std::mutex> lock(mutex);
        job->buffer = filled ? filled : TakeBuffer();
        if (inTrailer) {
            uint8_t* base = job->buffer + FrameTrailerOffset(settings.width, settings.height) + kTrailerArrayOffset;
            job->arrays = {reinterpret_cast<uint16_t*>(base), reinterpret_cast<uint16_t*>(base + 12 * n), base + 14 * n};
        } else {
            std::unique_ptr<SideArrays>& side = sideArrays[job->buffer];
            if (!side) {
                side = std::make_unique<SideArrays>();
                side->deviations.resize(6 * n);
                side->complexity.resize(n);
                side->means.resize(6 * n);
            }
            job->arrays = {side->deviations.data(), side->complexity.data(), side->means.data()};
        }
    }
    // From here the buffer belongs to the job; a failure below leaves it
    // out of the free list, which costs nothing but the buffer.
    if (filled) PadPlanes(settings.width, settings.height, job->buffer);
    else if (!defer) FillPlanes(source, settings.width, settings.height, job->buffer);
    job->displayIndex = displayIndex;
    job->pts = pts;
    job->extraCopy = copy > 0;
    if (copy == 0 && checked.detectRepeats) {
        const size_t planeBytes = static_cast<size_t>(paddedWidth) * paddedHeight * 3 / 2;
        job->repeatCandidate = havePrevious && std::memcmp(previousPlanes.data(), job->buffer, planeBytes) == 0;
        if (!job->repeatCandidate) {
            previousPlanes.assign(job->buffer, job->buffer + planeBytes);
            havePrevious = true;
        }
    }
    if (!still && copy == 0) {
        // A picture that turns out to be a repeat is analysed all the same:
        // it equals the picture before it, so the next one compares alike.
        job->probe = true;
        job->low = std::make_shared<LowResSlot>();
        job->low->picture = LowResLuma(paddedWidth, paddedHeight);
        job->previousLow = lastLow;
        job->measured = lastLow != nullptr;
        if (lastLow) {
            job->bestSad.resize(n);
            job->predicted.resize(n);
        }
        lastLow = job->low;
    } else if (copy > 0 && !still) {
        job->predicted.assign(n, 32);
    }
    return job;
}

void Mpeg1encContext::Analyse(Job& job, const SourcePicture* fill) {
    // One pass over the picture: each row of macroblocks copied (when fill
    // is given), measured and reduced while it is in cache.
    std::function<void(int32_t, int32_t)> reduce;
    if (job.probe) reduce = [&job](int32_t begin, int32_t end) { ReduceLumaRows(job.buffer, &job.low->picture, begin, end); };
    FillAndMeasure(fill, settings.width, settings.height, job.buffer, job.arrays.deviations, job.arrays.complexity,
                   job.arrays.means, reduce);
    FrameInfo* info = FrameInfoOf(job.buffer, settings.width, settings.height);
    WritePictureParams(PictureParams{}, info);
    info->blockDeviations = job.arrays.deviations;
    info->mbComplexity = job.arrays.complexity;
    info->blockMeans = job.arrays.means;
    if (!job.probe) return;
    {
        std::lock_guard<std::mutex> lock(mutex);
        job.low->ready = true;
    }
    lowReady.notify_all();
    if (!job.previousLow) return;
    {
        // The previous picture was taken for analysis before this one, so
        // its thread is past every wait and publishes without fail.
        std::unique_lock<std::mutex> lock(mutex);
        lowReady.wait(lock, [&] { return job.previousLow->ready || stopping; });
        if (!job.previousLow->ready) return;
    }
    job.meanError = ProbeAgainst(job.low->picture, job.previousLow->picture, probeRange, &job.bestSad);
    job.previousLow.reset();
    PredictedComplexity(job.bestSad, job.arrays.complexity, job.predicted.data());
}

// The decisions that depend on the pictures before: repeats, scene cuts,
// the planner.  Pictures arrive here in display order.
int Mpeg1encContext::Decide(Job& job) {
    const int32_t multiple = checked.rate.multiple;
    // With the enhanced coding a repeated picture counts in the GOP, so that
    // I pictures come as often as without; the classic coding keeps the
    // GOPs it always made.  The skipped pictures of a rate coded through
    // them never count (their GOP counts the input's pictures).
    if (job.repeatCandidate && planner->Repeat(ProfileOf(settings.coding) == CodingProfile::kEnhanced)) {
        {
            std::lock_guard<std::mutex> lock(mutex);
            freeBuffers.push_back(job.buffer);
        }
        for (int32_t r = 1; r < multiple; ++r) planner->Repeat();
        return MPEG1ENC_OK;
    }
    bool cut = false;
    if (job.measured) cut = sceneCuts.Check(job.meanError) && settings.scene_cut;
    // Far below what the content needs, an I picture's DC coefficients
    // alone can outgrow what the decoder buffer holds so soon after the
    // last one: the cut then waits until the buffer can take it, or until
    // the GOP's own I picture comes.  Taken, the pictures coded before its
    // I picture keep what that needs.
    if (cut || cutPending) {
        const bool affordable = IntraAffordable();
        cutPending = !affordable;
        cut = affordable;
        if (cut) ExpectIntraSoon(encoder);
    }
    HeldPicture h;
    h.buffer = job.buffer;
    h.displayIndex = job.displayIndex;
    h.pts = job.pts;
    h.predicted = std::move(job.predicted);
    const int64_t id = nextId++;
    held.emplace(id, std::move(h));
    planner->Push(id, cut);
    if (planner->SinceIntra() == 1) cutPending = false;
    if (!job.extraCopy && checked.repeatsUsable)
        for (int32_t r = 1; r < multiple; ++r) planner->Repeat();
    return MPEG1ENC_OK;
}

bool Mpeg1encContext::IntraAffordable() const {
    if (!RateControlled()) return true;
    const RateReport r = GetRateReport(encoder, 'I');
    if (r.intraLeastBits <= 0) return true;
    // The buffer before the next picture leaves it, less the margin the
    // rate control keeps, and less the last I picture's least while it may
    // still wait among the pictures held for coding.
    const bool intraHeld = planner->SinceIntra() <= static_cast<int32_t>(held.size());
    const int64_t level = int64_t{r.vbvOccupancy} + r.bitsPerPicture - (intraHeld ? r.intraLeastBits : 0);
    return level >= int64_t{r.intraLeastBits} + r.vbvSize / 16;
}

int Mpeg1encContext::CodeReady() {
    const Mpeg1encSettings& s = settings;
    const double period100ns = 1e7 * checked.rate.codedDen / checked.rate.codedNum;
    PlannedFrame f;
    while (planner->Pop(&f)) {
        auto it = held.find(f.id);
        if (it == held.end()) return CodingFail(MPEG1ENC_ERROR_STATE, "internal: planned picture not held");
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
        FrameInfo* info = FrameInfoOf(h.buffer, s.width, s.height);
        RewritePictureParams(params, info);
        if (f.type != 'I' && !h.predicted.empty())
            std::memcpy(const_cast<uint16_t*>(info->mbComplexity), h.predicted.data(),
                        h.predicted.size() * sizeof(uint16_t));

        const size_t bound =
            static_cast<size_t>(EncodeFrameOutputBound(s.width, s.height, s.bit_rate, f.repeatCount)) + 8;
        if (output.size() < bound) output.resize(bound);
        uint8_t* buffer = h.buffer;
        const auto t0 = std::chrono::steady_clock::now();
        if (s.expected_pictures > 0) {
            const int64_t expected =
                int64_t{s.expected_pictures} * checked.rate.multiple / checked.rate.decimation;
            SetStreamPeriodsLeft(encoder, std::max<int64_t>(expected - codedPeriods, 0));
        }
        const int32_t n = encoder->EncodeFrame(&buffer, output.data(), LoadMeasure(), 0.0f);
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        const int64_t displayIndex = h.displayIndex, pts = h.pts;
        held.erase(it);
        // The encoder keeps our buffer and hands back the one to fill next.
        if (buffer) {
            std::lock_guard<std::mutex> lock(mutex);
            freeBuffers.push_back(buffer);
        }
        if (n <= 0) return CodingFail(MPEG1ENC_ERROR_STATE, "the encoder refused a picture");
        if (observer) {
            CodedPictureView view;
            view.type = f.type;
            view.displayIndex = displayIndex;
            view.repeatCount = f.repeatCount;
            view.planes = DecodedPicturePlanes(encoder);
            view.width = s.width;
            view.height = s.height;
            observer(view);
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
        k.vbv_error = static_cast<int32_t>(vbvModel.Add(p.bytes.data(), p.bytes.size()));
        if (RateControlled()) rateModel->Update(f.type, 8 * static_cast<int64_t>(n), k.average_quantiser);
        {
            std::lock_guard<std::mutex> lock(mutex);
            packets.push_back(std::move(p));
        }
        ++codedCount;
        codedPeriods += periods;
    }
    return MPEG1ENC_OK;
}

// A constant-rate stream whose pictures came out short of their bits (a
// simple or still scene at a generous rate, or one too short for the rate
// control to settle) is brought to its rate x duration by zero bytes ahead
// of the end code, as far as the last picture can take them and still be
// whole in the decoder buffer when it is decoded: the file is as large as
// the rate says.  The classic coding keeps its bytes, and live streams
// have no size to keep.
int64_t Mpeg1encContext::EndStuffingBytes(int64_t endCodeBits) const {
    if (!RateControlled() || ProfileOf(settings.coding) != CodingProfile::kEnhanced || settings.low_delay) return 0;
    const int64_t target = static_cast<int64_t>(static_cast<__int128>(settings.bit_rate) * codedPeriods *
                                                checked.rate.codedDen / checked.rate.codedNum);
    const int64_t shortBy = target - vbvModel.WrittenBits() - endCodeBits;
    return std::max<int64_t>(0, std::min(shortBy, vbvModel.LastPictureSlack())) / 8;
}

// Everything waiting is coded and the end code goes into the last packet.
int Mpeg1encContext::CodeFlush() {
    planner->Flush();
    const int r = CodeReady();
    if (r != MPEG1ENC_OK) return r;
    std::vector<uint8_t> end;
    if (codedCount > 0) {
        uint8_t* out = output.data();
        const int32_t n = encoder->WriteSequenceEnd(&out);
        if (n > 0) end.assign(output.begin(), output.begin() + n);
        end.insert(end.begin(), static_cast<size_t>(EndStuffingBytes(8 * static_cast<int64_t>(end.size()))), 0);
    }
    std::lock_guard<std::mutex> lock(mutex);
    if (settings.low_delay && !end.empty()) {
        // The last picture's packet may be gone already: the end code
        // travels alone.
        PacketStore p;
        p.bytes = std::move(end);
        p.info.type = 'E';
        p.info.display_index = -1;
        p.info.coded_index = codedCount;
        p.info.pts = -1;
        p.info.dts = codedPeriods - dtsDelay;
        p.info.vbv_delay = 0xFFFF;
        packets.push_back(std::move(p));
    } else if (!packets.empty()) {
        packets.back().bytes.insert(packets.back().bytes.end(), end.begin(), end.end());
    }
    flushed = true;
    return MPEG1ENC_OK;
}

void Mpeg1encContext::AnalysisLoop() {
    std::unique_lock<std::mutex> lock(mutex);
    for (;;) {
        workReady.wait(lock, [&] { return stopping || !toAnalyse.empty(); });
        if (stopping) return;
        const std::shared_ptr<Job> job = std::move(toAnalyse.front());
        toAnalyse.pop_front();
        lock.unlock();
        Analyse(*job, nullptr);
        lock.lock();
        job->analysed = true;
        if (!toCode.empty() && job == toCode.front()) codeReady.notify_one();
    }
}

void Mpeg1encContext::CodingLoop() {
    std::unique_lock<std::mutex> lock(mutex);
    auto fail = [&](int code, const std::string& message) {
        asyncCode = code;
        asyncMessage = message;
        callerReady.notify_all();
    };
    for (;;) {
        codeReady.wait(lock, [&] {
            return stopping || (!toCode.empty() && toCode.front()->analysed) ||
                   (flushRequested && toCode.empty() && !flushed);
        });
        if (stopping) return;
        int r = MPEG1ENC_OK;
        if (!toCode.empty()) {
            const std::shared_ptr<Job> job = std::move(toCode.front());
            toCode.pop_front();
            coding = true;
            callerReady.notify_all();
            lock.unlock();
            try {
                r = Decide(*job);
                if (r == MPEG1ENC_OK) r = CodeReady();
            } catch (const std::bad_alloc&) {
                r = CodingFail(MPEG1ENC_ERROR_MEMORY, "out of memory");
            }
            lock.lock();
            coding = false;
            callerReady.notify_all();
            lock.unlock();
        } else {
            lock.unlock();
            try {
                r = CodeFlush();
            } catch (const std::bad_alloc&) {
                r = CodingFail(MPEG1ENC_ERROR_MEMORY, "out of memory");
            }
            callerReady.notify_all();
        }
        lock.lock();
        if (r != MPEG1ENC_OK) {
            fail(r, codingError);
            return;
        }
    }
}

int Mpeg1encContext::AsyncFailure() {
    if (asyncCode == MPEG1ENC_OK) return MPEG1ENC_OK;
    failed = true;
    return Fail(asyncCode, asyncMessage);
}

int Mpeg1encContext::CheckSendable() {
    if (failed) return Fail(MPEG1ENC_ERROR_STATE, "the encoder failed earlier");
    if (!threads.empty()) {
        std::lock_guard<std::mutex> lock(mutex);
        if (const int r = AsyncFailure()) return r;
    }
    if (flushRequested) return Fail(MPEG1ENC_ERROR_STATE, "picture: sent after the flush");
    return MPEG1ENC_OK;
}

int Mpeg1encContext::Send(const Mpeg1encPicture* picture) {
    if (const int r = CheckSendable()) return r;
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
    const SourcePicture source{picture->data[0], picture->data[1], picture->data[2],
                               static_cast<int32_t>(picture->stride[0]), static_cast<int32_t>(picture->stride[1]),
                               static_cast<int32_t>(picture->stride[2])};
    return Submit(source, nullptr, index, picture->pts);
}

int Mpeg1encContext::GetBuffer(Mpeg1encPictureBuffer* buffer) {
    if (const int r = CheckSendable()) return r;
    if (!lent) {
        std::lock_guard<std::mutex> lock(mutex);
        lent = TakeBuffer();
    }
    *buffer = Mpeg1encPictureBuffer{};
    const size_t lumaBytes = static_cast<size_t>(paddedWidth) * paddedHeight;
    buffer->data[0] = lent;
    buffer->data[1] = lent + lumaBytes;
    buffer->data[2] = lent + lumaBytes + lumaBytes / 4;
    buffer->stride[0] = paddedWidth;
    buffer->stride[1] = buffer->stride[2] = paddedWidth / 2;
    return MPEG1ENC_OK;
}

int Mpeg1encContext::SendBuffer(int64_t pts) {
    if (const int r = CheckSendable()) return r;
    if (!lent) return Fail(MPEG1ENC_ERROR_STATE, "picture buffer: sent without being taken");
    const int64_t index = inputCount++;
    if (index % checked.rate.decimation != 0) return MPEG1ENC_OK;  // dropped; the buffer stays lent
    const size_t lumaBytes = static_cast<size_t>(paddedWidth) * paddedHeight;
    const SourcePicture source{lent, lent + lumaBytes, lent + lumaBytes + lumaBytes / 4, paddedWidth, paddedWidth / 2,
                               paddedWidth / 2};
    const int32_t copies = checked.repeatsUsable ? 1 : checked.rate.multiple;
    // A picture shown several times is copied from the lent buffer, which
    // the caller then fills again.
    if (copies > 1) return Submit(source, nullptr, index, pts);
    uint8_t* filled = lent;
    lent = nullptr;
    return Submit(source, filled, index, pts);
}

int Mpeg1encContext::Submit(const SourcePicture& source, uint8_t* filled, int64_t index, int64_t pts) {
    const int32_t copies = checked.repeatsUsable ? 1 : checked.rate.multiple;
    for (int32_t copy = 0; copy < copies; ++copy) {
        uint8_t* const inPlace = copy == 0 ? filled : nullptr;
        if (threads.empty()) {
            // The copy joins the analysis pass unless repeat detection
            // needs the whole picture first.
            const bool defer = !inPlace && !(copy == 0 && checked.detectRepeats);
            const std::shared_ptr<Job> job = Prepare(source, inPlace, index, pts, copy, defer);
            Analyse(*job, defer ? &source : nullptr);
            int r = Decide(*job);
            if (r == MPEG1ENC_OK) r = CodeReady();
            if (r != MPEG1ENC_OK) {
                failed = true;
                return Fail(r, codingError);
            }
            continue;
        }
        {
            std::unique_lock<std::mutex> lock(mutex);
            callerReady.wait(lock, [&] { return toCode.size() < maxWaiting || asyncCode != MPEG1ENC_OK; });
            if (const int r = AsyncFailure()) return r;
        }
        const std::shared_ptr<Job> job = Prepare(source, inPlace, index, pts, copy, false);
        {
            std::lock_guard<std::mutex> lock(mutex);
            toAnalyse.push_back(job);
            toCode.push_back(job);
        }
        workReady.notify_one();
        if (settings.low_delay) {
            // Live callers take the packet as soon as send returns.
            std::unique_lock<std::mutex> lock(mutex);
            callerReady.wait(lock, [&] { return (toCode.empty() && !coding) || asyncCode != MPEG1ENC_OK; });
            if (const int r = AsyncFailure()) return r;
        }
    }
    return MPEG1ENC_OK;
}

int Mpeg1encContext::Finish() {
    std::unique_lock<std::mutex> lock(mutex);
    flushRequested = true;
    if (threads.empty()) {
        lock.unlock();
        const int r = CodeFlush();
        if (r == MPEG1ENC_OK) return r;
        failed = true;
        return Fail(r, codingError);
    }
    codeReady.notify_one();
    callerReady.wait(lock, [&] { return flushed || asyncCode != MPEG1ENC_OK; });
    return AsyncFailure();
}

void mpeg1enc::SetCodedPictureObserver(Mpeg1encContext* context, CodedPictureObserver observer) {
    if (!context) return;
    KeepIntendedBPictures(context->encoder, observer != nullptr);
    context->observer = std::move(observer);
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

int mpeg1enc_get_picture_buffer(Mpeg1encContext* context, Mpeg1encPictureBuffer* buffer) {
    if (!context || !buffer) return MPEG1ENC_ERROR_INVALID;
    try {
        return context->GetBuffer(buffer);
    } catch (const std::bad_alloc&) {
        return context->Fail(MPEG1ENC_ERROR_MEMORY, "out of memory");
    }
}

int mpeg1enc_send_picture_buffer(Mpeg1encContext* context, int64_t pts) {
    if (!context) return MPEG1ENC_ERROR_INVALID;
    try {
        return context->SendBuffer(pts);
    } catch (const std::bad_alloc&) {
        context->failed = true;
        return context->Fail(MPEG1ENC_ERROR_MEMORY, "out of memory");
    }
}

int mpeg1enc_receive_packet(Mpeg1encContext* context, Mpeg1encPacket* packet) {
    if (!context || !packet) return MPEG1ENC_ERROR_INVALID;
    {
        std::lock_guard<std::mutex> lock(context->mutex);
        const size_t waiting = context->settings.low_delay ? 1 : 2;
        if (context->packets.empty() || (!context->flushed && context->packets.size() < waiting))
            return context->flushed ? MPEG1ENC_EOF : MPEG1ENC_AGAIN;
        context->current = std::move(context->packets.front());
        context->packets.pop_front();
    }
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
