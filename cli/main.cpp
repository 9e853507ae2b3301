// mpeg1enc: encodes 4:2:0 video (Y4M, raw I420, or a built-in moving test
// pattern) into an MPEG-1 video elementary stream through the host API.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "mpeg1enc/host.h"
#include "options.h"
#include "picture_rate.h"
#include "output_file.h"
#include "stream_plot.h"
#include "audio_frames.h"
#include "live_stream.h"
#include "ps_muxer.h"
#include "ts_muxer.h"
#include "test_pattern.h"
#include "y4m_reader.h"

namespace {

// Draws picture `index` of the built-in pattern, in bands of rows on up to
// `threads` threads (the pictures are the same however they are drawn).
void DrawPattern(mpeg1enc::PatternKind kind, int32_t index, int32_t width, int32_t height, int32_t threads,
                 uint8_t* y, uint8_t* u, uint8_t* v) {
    // At most one band for each 32 rows, so that small pictures do not start threads for little
    // work: 240 rows allow up to 8.
    const int32_t bands = std::min(threads, (height + 31) / 32);
    if (bands <= 1) {
        mpeg1enc::RenderTestPattern(kind, index, width, height, y, u, v);
        return;
    }
    // Rounded up twice, first to cover the height, then to an even number. 50 rows in 2 bands give
    // 25, then 26: rows 0 to 25 and the rest. The last band's end, 52 here, can lie past the
    // height, which RenderTestPatternRows has to allow for.
    const int32_t step = ((height + bands - 1) / bands + 1) & ~1;  // even: a band owns its chrominance rows
    std::vector<std::thread> helpers;
    try {
        // Starts at band 1, because the calling thread draws band 0 itself after the helpers have
        // started.
        for (int32_t b = 1; b * step < height; ++b)
            helpers.emplace_back(mpeg1enc::RenderTestPatternRows, kind, index, width, height, b * step,
                                 (b + 1) * step, y, u, v);
    } catch (const std::system_error&) {
        // No thread to be had: the rest is drawn here.
        const int32_t from = static_cast<int32_t>(helpers.size() + 1) * step;
        // The helpers that did start own bands 1 to helpers.size(), so this thread takes
        // everything below them.
        mpeg1enc::RenderTestPatternRows(kind, index, width, height, from, height, y, u, v);
    }
    mpeg1enc::RenderTestPatternRows(kind, index, width, height, 0, step, y, u, v);
    // The threads write into the caller's planes, so they must finish before the return.
    // Destroying a std::thread that has not been joined would also end the program.
    for (std::thread& t : helpers) t.join();
}

using namespace mpeg1enc::cli;
using Clock = std::chrono::steady_clock;

constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;

void Error(const std::string& message) { std::fprintf(stderr, "mpeg1enc: %s\n", message.c_str()); }
void Warning(const std::string& message) { std::fprintf(stderr, "mpeg1enc: warning: %s\n", message.c_str()); }
void Note(const std::string& message) { std::fprintf(stderr, "mpeg1enc: %s\n", message.c_str()); }

// Only s is lowered, so tail must be given in lower case: "OUT.TS" ends with ".ts". The cast to
// unsigned char keeps tolower defined for bytes above 127.
bool EndsWith(const std::string& s, const char* tail) {
    const std::size_t n = std::strlen(tail);
    if (s.size() < n) return false;
    for (std::size_t i = 0; i < n; ++i)
        if (std::tolower(static_cast<unsigned char>(s[s.size() - n + i])) != tail[i]) return false;
    return true;
}

double Seconds(Clock::time_point since) { return std::chrono::duration<double>(Clock::now() - since).count(); }

// Rounds to the nearest second: 59.6 gives 1:00 and 3661.2 gives 1:01:01.
std::string Hms(double seconds) {
    const long s = static_cast<long>(seconds + 0.5);
    char text[32];
    if (s >= 3600) std::snprintf(text, sizeof text, "%ld:%02ld:%02ld", s / 3600, s / 60 % 60, s % 60);
    else std::snprintf(text, sizeof text, "%ld:%02ld", s / 60, s % 60);
    return text;
}

std::string RateText(int32_t num, int32_t den) {
    char text[48];
    if (den == 1) std::snprintf(text, sizeof text, "%d", num);
    else if (den == 1001 && num % 1000 == 0) std::snprintf(text, sizeof text, "%.3g", num / 1001.0);
    else std::snprintf(text, sizeof text, "%d/%d", num, den);
    return text;
}

// Picture counts, bytes and the progress line.
class Progress {
public:
    // A negative total means that the number of pictures is not known.
    Progress(bool show, int64_t total, double rate) : show_(show), total_(total), rate_(rate) {}

    void Add(const Mpeg1encPacket& p) {
        if (p.type == 'E') {  // the end code alone
            bytes_ += static_cast<int64_t>(p.size);
            return;
        }
        ++coded_;
        // Counts the time a packet covers, not pictures: a repeat_count of 2 adds three periods.
        // Kbps and the video length in Summary rest on this, so repeats do not inflate the bit
        // rate.
        periods_ += 1 + p.repeat_count;
        repeats_ += p.repeat_count;
        bytes_ += static_cast<int64_t>(p.size);
        if (p.type == 'I') ++i_;
        else if (p.type == 'P') ++p_;
        else if (p.type == 'B') ++b_;
    }
    void Tick(int64_t read, bool force = false) {
        if (!show_) return;
        const auto now = Clock::now();
        // At most four updates a second, unless forced.
        if (!force && now - last_ < std::chrono::milliseconds(250)) return;
        last_ = now;
        const double elapsed = Seconds(start_);
        const double pps = elapsed > 0 ? static_cast<double>(coded_) / elapsed : 0;
        // The carriage return redraws the line in place. The spaces added at its end cover what is
        // left of a slightly longer previous line.
        std::string line = "\r" + std::to_string(coded_) + (total_ >= 0 ? "/" + std::to_string(total_) : "") +
                           " pictures";
        char more[128];
        std::snprintf(more, sizeof more, ", %.1f pictures/s, %.0f kbit/s", pps, Kbps());
        line += more;
        // Remaining pictures divided by the average speed so far. It is left out when the total is
        // unknown or more pictures were read than expected.
        if (total_ > 0 && pps > 0 && read <= total_)
            line += ", " + Hms(static_cast<double>(total_ - coded_) / pps) + " left";
        if (!extra_.empty()) line += ", " + extra_;
        line += "   ";
        std::fputs(line.c_str(), stderr);
        shown_ = true;
    }
    // Time the caller's thread spent reading or drawing pictures, which the
    // summary names apart from the whole so the coding speed can be read off.
    void AddInputSeconds(double seconds) { input_ += seconds; }
    void SetInputKind(const char* kind) { inputKind_ = kind; }
    // More for the progress line (a live stream's viewers).
    void SetExtra(std::string text) { extra_ = std::move(text); }
    // The constant bit rate aimed at, for the summary (0: fixed quantisers).
    void SetTarget(int64_t bitRate) { target_ = static_cast<double>(bitRate); }
    // Erases the progress line so that the next message starts on a clean one. Nothing is printed
    // when no line was shown, which keeps escape codes out of redirected output.
    void Clear() {
        if (shown_) std::fputs("\r\033[K", stderr);
        shown_ = false;
    }
    // Average rate over the displayed time: 144000 bytes in 25 periods at 25 periods/s is 1152
    // kbit/s. Gives 0 before the first picture or when the rate is unknown.
    double Kbps() const {
        return periods_ > 0 && rate_ > 0 ? static_cast<double>(bytes_) * 8.0 * rate_ / static_cast<double>(periods_) / 1000.0
                                         : 0.0;
    }
    std::string Summary(const std::string& name) const {
        const double elapsed = Seconds(start_);
        char text[512];
        std::snprintf(text, sizeof text,
                      "%s: %lld pictures (%lld I, %lld P, %lld B, %lld repeated), %lld bytes, %.1f kbit/s",
                      name.c_str(), static_cast<long long>(coded_), static_cast<long long>(i_),
                      static_cast<long long>(p_), static_cast<long long>(b_), static_cast<long long>(repeats_),
                      static_cast<long long>(bytes_), Kbps());
        std::string summary = text;
        if (target_ > 0) {
            std::snprintf(text, sizeof text, " (target %.0f kbit/s)", target_ / 1000.0);
            summary += text;
        }
        std::snprintf(text, sizeof text, ", %.2f s of video; %.2f s, %.1f pictures/s",
                      rate_ > 0 ? static_cast<double>(periods_) / rate_ : 0.0, elapsed,
                      elapsed > 0 ? static_cast<double>(coded_) / elapsed : 0.0);
        summary += text;
        // Input time is mentioned from a tenth of the whole upwards; below that it hardly changes
        // the speed shown.
        if (elapsed > 0 && input_ >= 0.1 * elapsed) {
            std::snprintf(text, sizeof text, " (%.2f s of it %s)", input_, inputKind_);
            summary += text;
        }
        return summary;
    }

private:
    bool show_;
    int64_t total_;
    double rate_;
    Clock::time_point start_ = Clock::now();
    Clock::time_point last_{};
    bool shown_ = false;
    int64_t coded_ = 0, periods_ = 0, repeats_ = 0, bytes_ = 0, i_ = 0, p_ = 0, b_ = 0;
    double target_ = 0;
    double input_ = 0;
    const char* inputKind_ = "reading the input";
    std::string extra_;
};

// The open input, either the built-in pattern or a descriptor with its reader. The reader is given
// a plain pointer to source, so source is declared first and destroyed after it.
struct Input {
    bool pattern = false;
    mpeg1enc::PatternKind kind = mpeg1enc::PatternKind::kDemo;
    int fd = -1;
    std::unique_ptr<FileSource> source;
    PictureReader reader;
    std::string name;
    ~Input() {
        // Leaves alone -1, for no file, and descriptor 0, since standard input was not opened
        // here.
        if (fd > STDIN_FILENO) close(fd);
    }
};

bool ApplySetting(Mpeg1encSettings* s, const std::string& key, const std::string& value, std::string* error) {
    // Starts out empty, so an empty text after a failure shows that the parser gave no reason and
    // a general message is used.
    char why[256] = {};
    if (mpeg1enc_parse_setting(s, key.c_str(), value.c_str(), why, sizeof why) == MPEG1ENC_OK) return true;
    *error = why[0] ? why : "bad value '" + value + "' for " + key;
    return false;
}

// Settings in their order of precedence: defaults, presets, what the input
// says, then the command line.
bool ReadWholeFile(const std::string& path, std::vector<uint8_t>* bytes, std::string* error) {
    FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) {
        *error = std::strerror(errno);
        return false;
    }
    // Read in 64 KiB pieces and appended, so the size need not be known and a pipe works too.
    // *bytes is not emptied first.
    uint8_t buffer[1 << 16];
    std::size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0) bytes->insert(bytes->end(), buffer, buffer + n);
    // Has to be asked before fclose, after which f may not be used.
    const bool failed = std::ferror(f) != 0;
    std::fclose(f);
    if (failed) *error = "cannot be read";
    return !failed;
}

// Starts from the defaults on every call, so Run can call it again with a Video CD preset and keep
// nothing from the first call. Later steps overwrite earlier ones, and values that depend on
// others, such as the pel aspect code and the bit rate, are worked out once the command line has
// been applied.
bool BuildSettings(const Options& o, const Input& in, const char* vcdPreset, Mpeg1encSettings* s,
                   std::string* error) {
    mpeg1enc_default_settings(s);
    // Live streams have the web player's structure; options may change it.
    if (o.live) mpeg1enc_apply_preset(s, "jsmpeg");
    for (const std::string& p : o.presets)
        if (mpeg1enc_apply_preset(s, p.c_str()) != MPEG1ENC_OK) {
            *error = "unknown preset '" + p + "' (vcd-pal, vcd-ntsc, jsmpeg, fast, best)";
            return false;
        }
    // Applied after the presets from the command line, so it wins where both set a field.
    if (vcdPreset && mpeg1enc_apply_preset(s, vcdPreset) != MPEG1ENC_OK) {
        *error = std::string("the encoder has no ") + vcdPreset + " preset";
        return false;
    }
    // The pattern has no header: it takes its size, rate and aspect from the defaults, presets and
    // options.
    if (!in.pattern) {
        const Y4mHeader& h = in.reader.header();
        if (!ApplySetting(s, "size", std::to_string(h.width) + "x" + std::to_string(h.height), error)) return false;
        // A rateNum of 0 means the input names no rate. The rate set so far then stays, and a
        // warning follows further down unless --fps was given.
        if (h.rateNum > 0 &&
            !ApplySetting(s, "fps", std::to_string(h.rateNum) + "/" + std::to_string(h.rateDen), error)) {
            *error = in.name + ": picture rate " + std::to_string(h.rateNum) + ":" + std::to_string(h.rateDen) +
                     ": " + *error + " (set one with --fps)";
            return false;
        }
        switch (AspectFromPixelAspect(h.width, h.height, h.pixelNum, h.pixelDen)) {
        case InputAspect::kSquare: s->aspect = MPEG1ENC_ASPECT_SQUARE; break;
        case InputAspect::k4x3: s->aspect = MPEG1ENC_ASPECT_4_3; break;
        case InputAspect::k16x9: s->aspect = MPEG1ENC_ASPECT_16_9; break;
        case InputAspect::kUnknown: break;
        }
    }
    // Note which values the command line set itself, so that the steps below fill in the others
    // without overriding a choice.
    bool bFramesGiven = false, rateGiven = false, bitRateGiven = false, vbvGiven = false;
    for (const Options::Setting& setting : o.settings) {
        if (!ApplySetting(s, setting.key, setting.value, error)) {
            *error = setting.option + " " + setting.value + ": " + *error;
            return false;
        }
        bFramesGiven |= setting.key == "bframes";
        rateGiven |= setting.key == "fps";
        bitRateGiven |= setting.key == "bitrate";
        vbvGiven |= setting.key == "vbv";
    }
    // The encoder gives its standard sizes their pel aspect codes and others
    // square samples; a display aspect asked for on another size takes the
    // nearest code, or is refused when none comes close.
    if (o.aspectGiven && s->aspect != MPEG1ENC_ASPECT_SQUARE) {
        // Products of the sizes 352x240, 704x480, 720x480, 352x288, 704x576 and 720x576, in the
        // order compared. The test is on the area, not on width and height.
        const int64_t area = static_cast<int64_t>(s->width) * s->height;
        const bool standard = area == 84480 || area == 337920 || area == 345600 || area == 101376 ||
                              area == 405504 || area == 414720;
        if (!standard) {
            // Indexed by code. Entry 0 would divide by zero in shown(), so the search starts at 1.
            static const double kPelAspect[15] = {0,      1.0,    0.6735, 0.7031, 0.7615, 0.8055, 0.8437, 0.8935,
                                                  0.9157, 0.9815, 1.0255, 1.0695, 1.0950, 1.1575, 1.2015};
            const double want = s->aspect == MPEG1ENC_ASPECT_16_9 ? 16.0 / 9.0 : 4.0 / 3.0;
            // Picks the code whose displayed shape is nearest to the one wanted. For 640x480 at
            // 16:9, code 4 shows 640 / (480 x 0.7615) = 1.751 against 1.778, about 1.5% off, which
            // is accepted.
            int best = 1;
            auto shown = [&](int code) { return s->width / (s->height * kPelAspect[code]); };
            for (int code = 2; code <= 14; ++code)
                if (std::fabs(shown(code) - want) < std::fabs(shown(best) - want)) best = code;
            // More than 3% off is refused. 1920x800 at 4:3 gets no nearer than 2.4 / 1.2015 = 2.0
            // against 1.33.
            if (std::fabs(shown(best) / want - 1) > 0.03) {
                char text[256];
                std::snprintf(text, sizeof text,
                              "--aspect %s: MPEG-1 cannot show %dx%d at that aspect (its nearest is %.2f:1, "
                              "pel_aspect_ratio %d); scale the picture, or give --aspect square (%.2f:1)",
                              s->aspect == MPEG1ENC_ASPECT_16_9 ? "16:9" : "4:3", s->width, s->height, shown(best),
                              best, shown(1));
                *error = text;
                return false;
            }
            s->pel_aspect_code = best;
        }
    }
    // The host's default rate, 1.15 Mbit/s, is for 352x288 at 25 pictures/s;
    // other sizes and rates get as many bits a sample (presets keep theirs).
    if (!bitRateGiven && o.presets.empty() && !vcdPreset && s->coding_mode != MPEG1ENC_MODE_STILL &&
        s->bit_rate > 0 && s->rate_den > 0) {
        double pictureRate = static_cast<double>(s->rate_num) / s->rate_den;
        // Decimation drops every other picture, so 60 pictures/s are budgeted as the 30 that are
        // coded.
        if (s->rate_policy == MPEG1ENC_RATE_DECIMATE && pictureRate > 30.5) pictureRate /= 2;
        const double perSample = 1150000.0 / (352.0 * 288.0 * 25.0);
        // 704x576 at 25 pictures/s has four times the samples of 352x288, so it gets 4600000
        // bit/s. Rates above 30 add nothing, and the result is rounded to whole kbit/s and kept
        // within 64 kbit/s to 40 Mbit/s.
        const double derived = perSample * s->width * s->height * std::min(pictureRate, 30.0);
        s->bit_rate = static_cast<int32_t>(std::clamp(std::round(derived / 1000.0) * 1000.0, 64000.0, 40000000.0));
    }
    // F0:0 says the rate is unknown, and raw input carries none; the stream
    // must signal one.
    if (!in.pattern && in.reader.header().rateNum == 0 && !rateGiven) {
        // The warning names the rate that is used instead, since a wrong guess would play the
        // stream at the wrong speed.
        const std::string why = in.reader.isY4m() ? "the Y4M header gives no picture rate (F0:0)"
                                                  : "raw input carries no picture rate";
        Warning(in.name + ": " + why + ": coded at " + RateText(s->rate_num, s->rate_den) +
                " pictures/s; choose another with --fps");
    }
    // A short GOP asked for on its own (-g 1: intra pictures only) takes as
    // many B pictures as fit, as in ffmpeg.
    if (!bFramesGiven && s->gop_length != MPEG1ENC_GOP_AUTO && s->b_frames >= s->gop_length)
        s->b_frames = s->gop_length - 1;
    if (o.repeat > 0) s->detect_repeats = 1;
    s->threads = o.threads;
    if (o.live) {
        // Checked after all settings are in, so B pictures are caught whether a preset, the
        // defaults or an option left them on.
        if (s->b_frames > 0) {
            *error = "live streams have no B pictures (JSMpeg shows none): leave --bframes out";
            return false;
        }
        s->low_delay = 1;
        // A buffer of 0.4 s: the first picture is shown that soon.
        if (!vbvGiven && s->bit_rate > 0 && s->coding_mode != MPEG1ENC_MODE_STILL)
            s->vbv_buffer_size = static_cast<int32_t>((static_cast<int64_t>(s->bit_rate) * 2 / 5 + 16383) / 16384 * 16384);
    }
    return true;
}

// Chooses between pattern, standard input and file. On failure a descriptor already opened stays
// in *in, whose destructor closes it.
bool OpenInput(const Options& o, Input* in, std::string* error) {
    if (o.input.empty()) {
        in->pattern = true;
        in->name = "test pattern";
        if (!mpeg1enc::ParsePatternKind(o.pattern.c_str(), &in->kind)) {
            *error = "unknown test pattern '" + o.pattern + "' (demo, gradient, bars, object, noise)";
            return false;
        }
        return true;
    }
    if (o.input == "-") {
        in->fd = STDIN_FILENO;
        in->name = "standard input";
    } else {
        in->name = o.input;
        in->fd = open(o.input.c_str(), O_RDONLY | O_CLOEXEC);
        if (in->fd < 0) {
            *error = "cannot open " + o.input + ": " + std::strerror(errno);
            return false;
        }
    }
    in->source = std::make_unique<FileSource>(in->fd);
    // The name decides when it ends in .yuv or .y4m. Anything else, "-" included, is left to the
    // reader to detect.
    const auto format = EndsWith(o.input, ".yuv")   ? PictureReader::Format::kRaw
                        : EndsWith(o.input, ".y4m") ? PictureReader::Format::kY4m
                                                    : PictureReader::Format::kAuto;
    if (!in->reader.Open(in->source.get(), in->name, format, o.width, o.height, error)) return false;
    const Y4mHeader& h = in->reader.header();
    // For raw input --size supplies the dimensions, but a Y4M header has its own, so there the
    // option may only agree with it.
    if (in->reader.isY4m() && o.width && (o.width != h.width || o.height != h.height)) {
        *error = "--size " + std::to_string(o.width) + "x" + std::to_string(o.height) + " does not match " +
                 in->name + " (" + std::to_string(h.width) + "x" + std::to_string(h.height) +
                 "); scale the input instead, e.g. ffmpeg -vf scale=W:H";
        return false;
    }
    return true;
}

// Does the whole job and returns the exit status. It checks the request, opens the input, settles
// the settings, then opens the encoder and the outputs, so most mistakes show up before any
// coding. The main loop gets a picture, sends it and calls drain, which passes finished packets to
// deliver and so to the server, a muxer or the file. A null picture then flushes the encoder, and
// the files are committed only if everything succeeded.
int Run(int argc, char** argv) {
    Options o;
    std::string error;
    if (!ParseCommandLine(argc, argv, &o, &error)) {
        Error(error);
        return kExitUsage;
    }
    if (o.action == Options::Action::kHelp) {
        PrintUsage(stdout);
        return 0;
    }
    if (o.action == Options::Action::kVersion) {
        std::printf("%s\n", mpeg1enc_version());
        return 0;
    }
    // Installed before any output file is opened.
    InstallOutputSignalHandlers();
    // Live: what can be carried live, where it is served, and whether a
    // file is written too (--serve writes none unless -o says so).
    std::string serveAddress;
    uint16_t servePort = 0;
    if (o.live) {
        // Matches both vcd-pal and vcd-ntsc by their common start.
        const bool vcdPreset = std::any_of(o.presets.begin(), o.presets.end(),
                                           [](const std::string& p) { return p.rfind("vcd", 0) == 0; });
        if (o.vcd || vcdPreset) {
            Error("a Video CD stream is not a live stream: leave out --vcd or --live/--serve");
            return kExitUsage;
        }
        if (!o.audioPath.empty()) {
            Error("--audio is not carried live; mux it into a file instead (-o out.ts --audio FILE.mp2)");
            return kExitUsage;
        }
        if (o.format == "ps" || (o.format.empty() && (EndsWith(o.output, ".mpg") || EndsWith(o.output, ".mpeg")))) {
            Error("a live stream is recorded as .ts or .m1v, not as an MPEG-1 system stream");
            return kExitUsage;
        }
        // Parsed here so that a bad address is reported before the input is opened. The server
        // itself starts much later.
        if (!o.serve.empty() && !mpeg1enc::serve::ParseServeAddress(o.serve, &serveAddress, &servePort, &error)) {
            Error("--serve " + o.serve + ": " + error);
            return kExitUsage;
        }
    }
    // False only for --serve without -o. Without a file, the output checks, the muxers and the
    // commit below are skipped.
    const bool toFile = o.serve.empty() || o.outputGiven;

    Input in;
    if (!OpenInput(o, &in, &error)) {
        Error(error);
        return kExitFailure;
    }
    // "-" is exempt, because as input and as output it names two different streams.
    if (toFile && !in.pattern && o.input != "-" && o.output != "-" && o.input == o.output) {
        Error("the output " + o.output + " is the input");
        return kExitUsage;
    }

    Mpeg1encSettings s;
    const char* vcdPreset = nullptr;
    // First pass, without a Video CD preset, to learn the size and rate that the PAL and NTSC
    // tests need.
    if (!BuildSettings(o, in, nullptr, &s, &error)) {
        Error(error);
        return kExitUsage;
    }
    // Cross-multiplied in 64 bits, so equal rates match however they are written: 25/1 and
    // 25000/1000 are both PAL.
    const bool pal = s.width == 352 && s.height == 288 && static_cast<int64_t>(s.rate_num) == 25LL * s.rate_den;
    const bool ntsc =
        s.width == 352 && s.height == 240 && static_cast<int64_t>(s.rate_num) * 1001 == 30000LL * s.rate_den;
    // A Video CD preset implies its size and rate: a player takes nothing else.
    for (const std::string& p : o.presets) {
        if ((p == "vcd-pal" && !pal) || (p == "vcd-ntsc" && !ntsc)) {
            Error("--preset " + p + " needs " + (p == "vcd-pal" ? "352x288 at 25" : "352x240 at 29.97") +
                  " pictures/s; " + in.name + " is " + std::to_string(s.width) + "x" + std::to_string(s.height) +
                  " at " + RateText(s.rate_num, s.rate_den) + ".  Convert it first (ffmpeg -vf scale=" +
                  (p == "vcd-pal" ? "352:288 -r 25" : "352:240 -r 30000/1001") +
                  "), or use --vcd, which takes PAL or NTSC from the input");
            return kExitUsage;
        }
    }
    if (o.vcd) {
        if (!pal && !ntsc) {
            Error("--vcd needs 352x288 at 25 pictures/s (PAL) or 352x240 at 29.97 (NTSC); " + in.name + " is " +
                  std::to_string(s.width) + "x" + std::to_string(s.height) + " at " + RateText(s.rate_num, s.rate_den) +
                  ".  Convert it first, e.g. ffmpeg -i IN -vf scale=352:288 -r 25 -pix_fmt yuv420p -f yuv4mpegpipe - "
                  "| mpeg1enc --vcd - -o out.m1v");
            return kExitUsage;
        }
        // The input has been shown to fit one of the two formats, so PAL or NTSC follows from it.
        // The settings are then rebuilt from the defaults with that preset in place.
        vcdPreset = pal ? "vcd-pal" : "vcd-ntsc";
        if (!BuildSettings(o, in, vcdPreset, &s, &error)) {
            Error(error);
            return kExitUsage;
        }
    }
    // --format decides when given; otherwise the file name does. This flag and the next cannot
    // both be true, and with neither the bare video stream is written.
    const bool transport = o.format == "ts" || (o.format.empty() && (EndsWith(o.output, ".ts") ||
                                                                     EndsWith(o.output, ".m2ts")));
    const bool system = o.format == "ps" || (o.format.empty() && (EndsWith(o.output, ".mpg") ||
                                                                  EndsWith(o.output, ".mpeg")));
    // Transport streams mostly go to web pages, whose player (JSMpeg) shows
    // I and P pictures only: unless the command line says otherwise, they
    // get the web player's structure, and the user is told.
    const bool structureGiven = !o.presets.empty() || o.vcd ||
                                std::any_of(o.settings.begin(), o.settings.end(),
                                            [](const Options::Setting& k) { return k.key == "bframes"; });
    // A preset, --vcd or --bframes counts as a choice of structure and is kept. Live streams are
    // left out because BuildSettings has already refused B pictures for them.
    if (transport && !structureGiven && !o.live && s.coding_mode != MPEG1ENC_MODE_STILL) {
        s.b_frames = 0;
        s.web_player_safe = 1;
        if (!o.quiet)
            Note(o.output + ": coded for web players (JSMpeg): no B pictures; --bframes 2 codes them for players "
                            "that show them");
    }
    // The host codes a rate the sequence header cannot carry through repeated
    // or dropped pictures; say so, since the stream then differs from the input.
    const mpeg1enc::PictureRatePlan ratePlan = mpeg1enc::PlanPictureRate(s.rate_num, s.rate_den, s.rate_policy);
    const std::string inputRate = RateText(s.rate_num, s.rate_den) + " pictures/s";
    const std::string codedRate = RateText(ratePlan.codedNum, ratePlan.codedDen) + " pictures/s";
    // These warnings need a valid plan. If the rate cannot be planned at all, opening the encoder
    // fails below with advice to use --fps.
    if (ratePlan.ok && ratePlan.multiple > 1)
        Warning(inputRate + " cannot be signalled in MPEG-1: coded at " + codedRate + ", every picture shown " +
                std::to_string(ratePlan.multiple) + " times");
    if (ratePlan.ok && ratePlan.decimation > 1)
        Warning(inputRate + " cannot be signalled in MPEG-1: coded at " + codedRate +
                ", every other picture dropped (--rate-policy decimate)");

    // The live pattern runs until stopped.
    const int64_t limit = o.frames >= 0 ? o.frames : in.pattern && !o.live ? 250 : -1;
    // A regular file's size says how many pictures it holds: the time left,
    // and the length the rate control plans the stream's end for.
    int64_t expected = limit;
    struct stat inputStat{};
    // The size is trusted for regular files alone, since a pipe or terminal reports nothing that
    // can be turned into a picture count.
    const bool regularInput = !in.pattern && fstat(in.fd, &inputStat) == 0 && S_ISREG(inputStat.st_mode);
    if (regularInput) {
        const int64_t inFile =
            PicturesInFile(static_cast<int64_t>(inputStat.st_size), s.width, s.height, in.reader.isY4m());
        // Takes the smaller count: --frames 500 on a file holding 300 pictures expects 300. A
        // negative inFile means no estimate.
        if (inFile >= 0 && (expected < 0 || inFile < expected)) expected = inFile;
    }
    // Left unset for live streams, which may be stopped at any moment, and for counts that do not
    // fit the field. A value already in the settings is kept.
    if (s.expected_pictures == 0 && !o.live && expected > 0 && expected <= INT32_MAX)
        s.expected_pictures = static_cast<int32_t>(expected);

    Mpeg1encContext* encoder = nullptr;
    char why[512] = {};
    if (mpeg1enc_open(&encoder, &s, why, sizeof why) != MPEG1ENC_OK) {
        std::string message = std::string("cannot encode ") + in.name + " with these settings: " + why;
        if (!ratePlan.ok)
            message += ".  Retime the pictures with --fps (e.g. --fps 25)";
        Error(message);
        return kExitUsage;
    }
    // Closes the encoder on every return from here on. It holds the address of the pointer because
    // that is what mpeg1enc_close takes.
    struct Closer {
        Mpeg1encContext** c;
        ~Closer() { mpeg1enc_close(c); }
    } closer{&encoder};

    // Checked before the output is opened, so a terminal is not filled with binary data.
    if (toFile && o.output == "-" && isatty(STDOUT_FILENO)) {
        Error("not writing a binary stream to a terminal; give -o FILE or redirect standard output");
        return kExitUsage;
    }
    OutputFile out;
    if (toFile && !out.Open(o.output, &error)) {
        Error(error);
        return kExitFailure;
    }
    // The plot is drawn at the end; its file is opened now, so that a path
    // it cannot be written to fails before any coding.
    OutputFile plot;
    if (!o.plotPath.empty() && !plot.Open(o.plotPath, &error)) {
        Error(error);
        return kExitFailure;
    }
    OutputFile stats;
    if (!o.statsPath.empty()) {
        if (!stats.Open(o.statsPath, &error)) {
            Error(error);
            return kExitFailure;
        }
        static const char kHeader[] = "display_index,coded_index,type,bytes,average_quantiser,vbv_fullness\n";
        // One less than the array size leaves out the terminating zero.
        stats.Write(kHeader, sizeof kHeader - 1);
    }

    // Picture periods are counted at the coded rate (repeats included).
    const double rate = ratePlan.ok && ratePlan.codedDen > 0
                            ? static_cast<double>(ratePlan.codedNum) / ratePlan.codedDen
                            : s.rate_den > 0 ? static_cast<double>(s.rate_num) / s.rate_den : 0;
    // The line redraws itself with control characters, so it is shown on a terminal and not when
    // standard error goes to a log.
    Progress progress(!o.quiet && isatty(STDERR_FILENO), expected, rate);
    if (s.coding_mode != MPEG1ENC_MODE_STILL) progress.SetTarget(s.bit_rate);

    // An output named for a format this tool does not write is refused
    // rather than filled with something else.
    if (o.format.empty() && toFile) {
        const std::size_t slash = o.output.rfind('/');
        // The extension is looked for in the last path component alone, so a dot in a folder name
        // does not count: "out.d/clip" has none. A leading dot, as in ".ts", does not start an
        // extension either.
        const std::string base = o.output.substr(slash == std::string::npos ? 0 : slash + 1);
        const std::size_t dot = base.rfind('.');
        std::string ext = dot == std::string::npos || dot == 0 ? "" : base.substr(dot + 1);
        for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        // The empty entry accepts names without an extension.
        static const char* const kKnown[] = {"", "m1v", "mpv", "m2v", "es", "bin", "ts", "m2ts", "mts", "mpg", "mpeg"};
        if (std::find_if(std::begin(kKnown), std::end(kKnown), [&](const char* k) { return ext == k; }) ==
            std::end(kKnown)) {
            Error(o.output + ": mpeg1enc writes .m1v (the video stream), .ts (MPEG transport stream) or .mpg "
                             "(MPEG-1 system stream), not ." + ext + "; name the output so, or give --format");
            out.Discard();
            return kExitUsage;
        }
    }
    // A container around the video, or the video alone.
    auto writer = [&out](const uint8_t* data, std::size_t size) { return out.Write(data, size); };
    // Video CD sectors for a Video CD stream, however it was asked for.
    const bool vcdLayout = system && (vcdPreset || std::find(o.presets.begin(), o.presets.end(), "vcd-pal") !=
                                                       o.presets.end() ||
                                      std::find(o.presets.begin(), o.presets.end(), "vcd-ntsc") != o.presets.end());
    // At most one of the two is created. With both null, deliver writes the video packets as they
    // are.
    std::unique_ptr<mpeg1enc::mux::TsMuxer> ts;
    std::unique_ptr<mpeg1enc::mux::PsMuxer> ps;
    mpeg1enc::mux::AudioStream audio;
    if (!o.audioPath.empty()) {
        // A bare video stream has nowhere to put audio. The output is already open at this point,
        // so each refusal in this block discards it.
        if (!transport && !system) {
            Error("--audio needs a container for the audio to go in: -o OUT.ts or OUT.mpg, or --format ts or ps");
            out.Discard();
            return kExitUsage;
        }
        std::vector<uint8_t> bytes;
        // The bytes are moved into the parser because nothing here needs them afterwards. If
        // reading fails, the parser is not called and the read error is reported.
        if (!ReadWholeFile(o.audioPath, &bytes, &error) || !mpeg1enc::mux::ParseLayer2(std::move(bytes), &audio, &error)) {
            Error(o.audioPath + ": " + error);
            out.Discard();
            return kExitUsage;
        }
        // A Video CD's 75 sectors a second carry about 2300 bytes of either
        // stream each: 1150 kbit/s of video and 224 of audio take 74.7.
        constexpr double kSectorPayload = 2300.0;
        const double sectors = (s.bit_rate + audio.bitRate) / 8.0 / kSectorPayload;
        // 1150 kbit/s of video with 256 of audio is 1406000 / 8 / 2300 = 76.4 sectors a second,
        // too many. Audio at another format that still fits gets a warning instead.
        if (vcdLayout && sectors > 75.0) {
            Error(o.audioPath + ": " + std::to_string(audio.bitRate / 1000) + " kbit/s of audio and " +
                  std::to_string(s.bit_rate / 1000) + " kbit/s of video need " + std::to_string(sectors).substr(0, 4) +
                  " of a Video CD's 75 sectors a second; use 224 kbit/s audio");
            out.Discard();
            return kExitUsage;
        }
        if (vcdLayout && (audio.sampleRate != 44100 || audio.bitRate != 224000 || audio.channels != 2))
            Warning(o.audioPath + " is " + std::to_string(audio.sampleRate) + " Hz, " +
                    std::to_string(audio.bitRate / 1000) + " kbit/s, " + (audio.channels == 2 ? "stereo" : "mono") +
                    "; Video CD players expect 44100 Hz stereo at 224 kbit/s");
    }
    // For --serve without a file no muxer is made here, since LiveBroadcast has its own.
    if (transport && toFile) {
        ts = std::make_unique<mpeg1enc::mux::TsMuxer>(writer);
        ts->SetTablesAtRandomAccess(o.live);  // a recording of the live stream has its bytes
    }
    if (system && toFile) ps = std::make_unique<mpeg1enc::mux::PsMuxer>(writer, vcdLayout);
    // The muxers get the address of audio, not the frames, so it must not be moved or changed
    // while packets are added.
    if (!audio.frames.empty()) {
        if (ts) ts->SetAudio(&audio);
        if (ps) ps->SetAudio(&audio);
    }
    // The live stream and its server.
    std::unique_ptr<LiveBroadcast> broadcast;
    if (!o.serve.empty()) {
        mpeg1enc::serve::ServerConfig config;
        config.address = serveAddress;
        config.port = servePort;
        config.maxClients = o.maxClients;
        // Allows more connections than viewers: 100 viewers allow 400, and few viewers still leave
        // room for 256.
        config.maxConnections = std::max(256, 4 * o.maxClients);
        // A viewer may fall a second behind (256 KiB at least) before it is
        // skipped forward.
        config.maxBacklogBytes = std::max<std::size_t>(256 << 10, static_cast<std::size_t>(std::max(s.bit_rate, 0)) / 8);
        // Half a second of stream in the kernel for each viewer.
        config.socketBufferBytes = std::clamp<std::size_t>(static_cast<std::size_t>(std::max(s.bit_rate, 0)) / 16,
                                                           64 << 10, 1 << 20);
        config.webDir = WebDirectory();
        broadcast = std::make_unique<LiveBroadcast>();
        // Started before the first picture is coded, so an address that cannot be opened ends the
        // run early. The output file is already open and has to be discarded.
        if (!broadcast->Start(config, &error)) {
            Error(error);
            out.Discard();
            return kExitFailure;
        }
        // An IPv6 address contains colons, so a URL needs brackets to set off the port, as in
        // [::1]:8080.
        const std::string host = serveAddress.find(':') != std::string::npos ? "[" + serveAddress + "]" : serveAddress;
        Note("serving http://" + host + ":" + std::to_string(broadcast->port()) + "/ (" +
             (serveAddress == "127.0.0.1" || serveAddress == "::1" ? "this machine only" : "every network this machine is on") +
             "); the stream is ws://" + host + ":" + std::to_string(broadcast->port()) + "/stream; Ctrl-C stops");
        std::fflush(stderr);
    }
    // Installed after the output handlers, so for SIGINT and SIGTERM these are the ones in force.
    // The loop below then ends normally and the stream is finished and committed, not abandoned.
    if (o.live) InstallLiveStopHandlers();
    std::unique_ptr<LivePacer> pacer;
    // The pattern and regular files can be read faster than real time, so they are held back. A
    // pipe or device sets its own pace.
    if (o.live && s.rate_den > 0 && (in.pattern || regularInput))
        pacer = std::make_unique<LivePacer>(static_cast<double>(s.rate_num) / s.rate_den);

    // Hands one packet to the viewers first and then to the file. On false, error holds the
    // message, or is empty when writing the file failed; the cleanup after the loop fetches that
    // message from the file.
    auto deliver = [&](const Mpeg1encPacket& p) -> bool {
        if (broadcast && !broadcast->Add(p, &error)) return false;
        if (!toFile) return true;
        if (!ts && !ps) return out.Write(p.data, p.size);
        if (ts ? ts->Add(ToVideoPacket(p), &error) : ps->Add(ToVideoPacket(p), &error)) return true;
        if (out.failed()) error.clear();  // the write's own message follows
        return false;
    };

    std::string vbvFault;  // the first VBV failure the host reported
    std::vector<PlotRow> plotRows;
    // Takes packets until the encoder has no more for now. One picture sent may yield none or
    // several, because B pictures wait for a later reference, so this runs after every send and
    // once more after the flush.
    auto drain = [&]() -> bool {
        Mpeg1encPacket p;
        for (;;) {
            const int r = mpeg1enc_receive_packet(encoder, &p);
            if (r == MPEG1ENC_AGAIN || r == MPEG1ENC_EOF) return true;
            if (r != MPEG1ENC_OK) {
                error = std::string("encoding failed: ") + mpeg1enc_last_error(encoder);
                return false;
            }
            if (!deliver(p)) return false;
            // The first fault is remembered while coding goes on. It is turned into a failure
            // after the stream is complete.
            if (p.vbv_error != 0 && vbvFault.empty()) {
                vbvFault = std::string("the stream breaks its own VBV: the decoder buffer ") +
                           (p.vbv_error == MPEG1ENC_VBV_UNDERFLOW ? "runs dry" : "overflows") + " at picture " +
                           std::to_string(p.coded_index) + " (coded order, " + p.type +
                           "); a larger --vbv-size or another bit rate avoids it";
            }
            progress.Add(p);
            // The end code has been delivered and its bytes counted, but it is no picture, so it
            // gets no row in the plot or the statistics.
            if (p.type == 'E') continue;  // the end code alone
            if (!o.plotPath.empty())
                plotRows.push_back({p.display_index, p.coded_index, p.type, static_cast<int64_t>(p.size),
                                    static_cast<double>(p.average_quantiser), p.vbv_fullness, p.vbv_error != 0});
            if (!o.statsPath.empty()) {
                char row[160];
                const int n = std::snprintf(row, sizeof row, "%lld,%lld,%c,%zu,%.2f,%.4f\n",
                                            static_cast<long long>(p.display_index),
                                            static_cast<long long>(p.coded_index), p.type, p.size,
                                            static_cast<double>(p.average_quantiser), p.vbv_fullness);
                stats.Write(row, static_cast<std::size_t>(n));
            }
        }
    };

    // Pictures are read (or drawn) straight into the encoder's own frame
    // buffers, except when each is sent several times (--repeat) or the
    // pattern's tightly packed rows are not the buffer's.
    const bool direct = o.repeat == 0 && (!in.pattern || s.width % 16 == 0);
    Picture picture;
    if (in.pattern) {
        // Used when the pattern is not drawn in place. A width of 360 leaves 8 over after division
        // by 16, so it is drawn here and sent as a copy; 352 goes straight into the encoder's
        // buffer unless --repeat is given.
        if (!direct) picture.Resize(s.width, s.height);
        progress.SetInputKind("drawing the test pattern");
    }
    // Drawing the pattern takes several times longer than coding it, so it
    // takes the threads the encoder is given.
    const int32_t drawingThreads =
        o.threads > 0 ? o.threads : static_cast<int32_t>(std::min(std::max(std::thread::hardware_concurrency(), 1u), 4u));
    // Counts input pictures, not copies sent. Before the increment in the loop it is also the
    // index of the picture being read.
    int64_t read = 0;
    bool ok = true;
    // Ends at the limit, at the end of the input, on an error or on a stop request. Except after
    // an error, the stream is then finished properly.
    while (ok && (limit < 0 || read < limit) && !StopRequested()) {
        // Waits before inputStart is taken, so time spent pacing is not reported as time spent on
        // input.
        if (pacer) pacer->Wait();
        const auto inputStart = Clock::now();
        Mpeg1encPictureBuffer buffer{};
        // A fresh buffer is asked for before every picture, filled below and handed back with
        // mpeg1enc_send_picture_buffer. Its contents must not be touched after that.
        if (direct && mpeg1enc_get_picture_buffer(encoder, &buffer) != MPEG1ENC_OK) {
            error = std::string("encoding failed: ") + mpeg1enc_last_error(encoder);
            ok = false;
            break;
        }
        if (in.pattern) {
            uint8_t* const planes[3] = {direct ? buffer.data[0] : picture.y.data(),
                                        direct ? buffer.data[1] : picture.u.data(),
                                        direct ? buffer.data[2] : picture.v.data()};
            // The index wraps at 2^30 to fit the int32_t parameter, since a live pattern has no
            // limit. At 25 pictures/s that takes about 497 days.
            DrawPattern(in.kind, static_cast<int32_t>(read % (int64_t{1} << 30)), s.width, s.height, drawingThreads,
                        planes[0], planes[1], planes[2]);
            // Live viewers can tell the pictures apart (and time them).
            if (o.live) mpeg1enc::DrawPictureCounter(read, s.width, s.height, planes[0], planes[1], planes[2]);
        } else {
            const PictureReader::Status st =
                direct ? in.reader.ReadInto({{buffer.data[0], buffer.data[1], buffer.data[2]},
                                             {buffer.stride[0], buffer.stride[1], buffer.stride[2]}},
                                            &error)
                       : in.reader.Read(&picture, &error);
            // An error has left its message in error and skips the flush. The end of the input
            // leaves ok true, so the pictures still in the encoder are coded.
            if (st == PictureReader::Status::kError) {
                ok = false;
                break;
            }
            if (st == PictureReader::Status::kEnd) break;
        }
        progress.AddInputSeconds(Seconds(inputStart));
        // Recorded before the picture is sent, because drain may publish its packet at once and
        // LiveBroadcast looks the time up by display index.
        if (broadcast) {
            broadcast->NoteRead(read, Clock::now());
            progress.SetExtra(broadcast->ProgressText());
        }
        ++read;
        if (direct) {
            // read was increased above, so read - 1 is the timestamp, counted from 0, while
            // messages count pictures from 1.
            if (mpeg1enc_send_picture_buffer(encoder, read - 1) != MPEG1ENC_OK) {
                error = "encoding picture " + std::to_string(read) + " of " + in.name +
                        " failed: " + mpeg1enc_last_error(encoder);
                ok = false;
            }
            // A failed send skips drain, so its message is not replaced by a later one.
            ok = ok && drain();
            progress.Tick(read);
            continue;
        }
        Mpeg1encPicture pic{};
        pic.data[0] = picture.y.data();
        pic.data[1] = picture.u.data();
        pic.data[2] = picture.v.data();
        pic.stride[0] = picture.width;
        // Chrominance rows are packed and round up for odd widths, as in the picture's own layout.
        pic.stride[1] = pic.stride[2] = (picture.width + 1) / 2;
        // --repeat 2 sends the picture three times: once for itself and twice more. All copies
        // carry the same timestamp.
        for (int32_t copy = 0; ok && copy <= o.repeat; ++copy) {
            pic.pts = read - 1;
            if (mpeg1enc_send_picture(encoder, &pic) != MPEG1ENC_OK) {
                error = "encoding picture " + std::to_string(read) + " of " + in.name +
                        " failed: " + mpeg1enc_last_error(encoder);
                ok = false;
            }
            ok = ok && drain();
        }
        progress.Tick(read);
    }
    if (ok) {
        // The null picture makes the encoder give up the pictures it still holds, and drain must
        // collect them before the muxer is finished, or the end of the video would be missing from
        // the container.
        if (mpeg1enc_send_picture(encoder, nullptr) != MPEG1ENC_OK) {
            error = std::string("finishing the stream failed: ") + mpeg1enc_last_error(encoder);
            ok = false;
        }
        ok = ok && drain();
        if (ok && ((ts && !ts->Finish(&error)) || (ps && !ps->Finish(&error)))) {
            if (out.failed()) error.clear();
            ok = false;
        }
    }
    progress.Tick(read, true);
    // Removed before errors, warnings or the summary are printed on the same terminal.
    progress.Clear();
    // Stopped on success and failure alike, before Summary is asked for its final figures.
    if (broadcast) broadcast->Stop();
    // The stream is complete here, but a decoder's buffer would fail on it, so the run counts as
    // failed and the file is discarded. For a live stream the viewers have already had it.
    if (ok && !vbvFault.empty()) {
        error = vbvFault;
        ok = false;
    }
    if (!ok) {
        // An empty error stands for a write that failed earlier, and Commit is called to obtain
        // its message. The outputs are discarded afterwards, so no partial file is presented as a
        // result.
        if (error.empty() && toFile) out.Commit(&error);  // a failed write: its message, and the output goes
        Error(error);
        out.Discard();
        stats.Discard();
        return kExitFailure;
    }
    if (!in.reader.warning().empty()) Warning(in.reader.warning());
    // An empty input gets its own message, and the files opened for it are discarded so that no
    // empty stream is left behind.
    if (read == 0) {
        Error(in.name + (in.reader.warning().empty() ? " holds no pictures" : " holds no whole picture") +
              "; nothing written");
        out.Discard();
        stats.Discard();
        return kExitFailure;
    }
    // The video is committed first. If that fails the statistics go too, since they would describe
    // a file that does not exist.
    if (toFile && !out.Commit(&error)) {
        Error(error);
        stats.Discard();
        return kExitFailure;
    }
    if (!o.statsPath.empty() && !stats.Commit(&error)) {
        Error(error);
        return kExitFailure;
    }
    if (!o.plotPath.empty()) {
        // Drawn last from the rows drain collected, when the output's final name is known.
        const std::string svg = StreamPlotSvg(plotRows, toFile ? out.Shown() : "live stream");
        if (!plot.Write(svg.data(), svg.size()) || !plot.Commit(&error)) {
            Error(error.empty() ? "cannot write " + o.plotPath : error);
            return kExitFailure;
        }
    }
    if (!o.quiet) {
        std::string summary = progress.Summary(toFile ? out.Shown() : "live stream");
        if (ts) summary += "; in a transport stream of " + std::to_string(out.bytes()) + " bytes";
        if (ps) summary += std::string("; in a ") + (vcdLayout ? "Video CD " : "") + "system stream of " +
                           std::to_string(out.bytes()) + " bytes";
        // A message, like the progress line: standard output stays the stream's or nothing.
        std::fprintf(stderr, "%s\n", summary.c_str());
        // The live figures follow on a line of their own, read from the server after it has
        // stopped.
        if (broadcast) std::fprintf(stderr, "%s\n", broadcast->Summary().c_str());
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) { return Run(argc, argv); }
