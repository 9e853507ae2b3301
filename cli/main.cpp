// mpeg1enc: encodes 4:2:0 video (y4m, raw I420, or a built-in moving test
// pattern) into an MPEG-1 video elementary stream.
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "stream_encoder.h"
#include "test_pattern.h"
#include "yuv_reader.h"

namespace {

void Usage(std::FILE* to) {
    std::fprintf(to,
                 "usage: mpeg1enc [options]\n"
                 "  -i FILE        input: .y4m, or raw I420 with -s (default: built-in test pattern)\n"
                 "  -o FILE        output elementary stream, - for standard output (default out.m1v)\n"
                 "  -s WxH         frame size (default 352x288; taken from y4m input)\n"
                 "  -r RATE        pictures per second (default 25; taken from y4m input)\n"
                 "  -b BITRATE     bits per second, 0 for fixed quantisers (default 1150000)\n"
                 "  -q SCALE       quantiser scale 1..31 with -b 0 (default 8)\n"
                 "  -n FRAMES      frames to encode (default: all input, 250 of the pattern)\n"
                 "  -g PATTERN     GOP pattern in display order (default IIIIIIIIIIII)\n"
                 "  --repeat N     skipped pictures after every coded picture\n"
                 "  --still        code every picture as a still picture\n"
                 "  --mode M       coding mode 0, 2 or 10\n"
                 "  --level L      search level -2..7, -1 automatic (default 5)\n"
                 "  --aspect A     display aspect ratio (default 1.3333)\n"
                 "  --pattern K    test pattern: gradient, bars, object, noise, demo (default demo)\n"
                 "  -h             this help\n");
}

bool ParseInt(const char* s, int* out) {
    char* end = nullptr;
    const long v = std::strtol(s, &end, 10);
    if (!s[0] || *end || v < -2147483647L || v > 2147483647L) return false;
    *out = static_cast<int>(v);
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    using namespace mpeg1enc;
    EncodeSettings settings;
    std::string input, output = "out.m1v";
    int frames = -1;
    PatternKind pattern = PatternKind::kDemo;
    bool sizeGiven = false, rateGiven = false;

    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        auto value = [&](const char* what) -> const char* {
            if (i + 1 >= argc) {
                std::fprintf(stderr, "mpeg1enc: %s needs a value\n", what);
                std::exit(2);
            }
            return argv[++i];
        };
        auto intValue = [&](const char* what) {
            int v;
            const char* s = value(what);
            if (!ParseInt(s, &v)) {
                std::fprintf(stderr, "mpeg1enc: %s: not a number: %s\n", what, s);
                std::exit(2);
            }
            return v;
        };
        if (a == "-h" || a == "--help") { Usage(stdout); return 0; }
        else if (a == "-i") input = value("-i");
        else if (a == "-o") output = value("-o");
        else if (a == "-s") {
            const char* s = value("-s");
            if (std::sscanf(s, "%dx%d", &settings.width, &settings.height) != 2) {
                std::fprintf(stderr, "mpeg1enc: -s wants WIDTHxHEIGHT, got %s\n", s);
                return 2;
            }
            sizeGiven = true;
        } else if (a == "-r") { settings.pictureRate = std::strtof(value("-r"), nullptr); rateGiven = true; }
        else if (a == "-b") settings.bitRate = intValue("-b");
        else if (a == "-q") settings.quantiser = intValue("-q");
        else if (a == "-n") frames = intValue("-n");
        else if (a == "-g") settings.gopPattern = value("-g");
        else if (a == "--repeat") settings.repeatCount = intValue("--repeat");
        else if (a == "--still") settings.still = true;
        else if (a == "--mode") settings.codingMode = intValue("--mode");
        else if (a == "--level") settings.searchLevel = intValue("--level");
        else if (a == "--aspect") settings.aspectRatio = std::strtof(value("--aspect"), nullptr);
        else if (a == "--pattern") {
            const char* k = value("--pattern");
            if (!ParsePatternKind(k, &pattern)) {
                std::fprintf(stderr, "mpeg1enc: unknown pattern %s\n", k);
                return 2;
            }
        } else {
            std::fprintf(stderr, "mpeg1enc: unknown option %s\n", a.c_str());
            Usage(stderr);
            return 2;
        }
    }
    if (settings.repeatCount < 0 || settings.repeatCount > 1000) {
        std::fprintf(stderr, "mpeg1enc: --repeat must be 0..1000\n");
        return 2;
    }

    YuvReader reader;
    if (!input.empty()) {
        if (!reader.Open(input, sizeGiven ? settings.width : 0, sizeGiven ? settings.height : 0)) {
            std::fprintf(stderr, "mpeg1enc: %s\n", reader.error().c_str());
            return 1;
        }
        settings.width = reader.width();
        settings.height = reader.height();
        if (!rateGiven && reader.pictureRate() > 0) settings.pictureRate = reader.pictureRate();
    } else if (frames < 0) {
        frames = 250;
    }

    const bool toStdout = output == "-";
    std::FILE* out = toStdout ? stdout : std::fopen(output.c_str(), "wb");
    if (!out) {
        std::fprintf(stderr, "mpeg1enc: cannot create %s: %s\n", output.c_str(), std::strerror(errno));
        return 1;
    }
    bool writeFailed = false;
    StreamEncoder encoder;
    std::string error;
    const auto started = std::chrono::steady_clock::now();
    if (!encoder.Open(settings,
                      [&](const uint8_t* p, std::size_t n) { writeFailed |= std::fwrite(p, 1, n, out) != n; },
                      &error)) {
        std::fprintf(stderr, "mpeg1enc: %s\n", error.c_str());
        if (!toStdout) {
            std::fclose(out);
            std::remove(output.c_str());
        }
        return 1;
    }

    YuvPicture picture;
    int count = 0;
    double encodeSeconds = 0;  // in the encoder, not reading or drawing the input
    bool ok = true;
    while (frames < 0 || count < frames) {
        if (!input.empty()) {
            if (!reader.Read(&picture)) {
                if (!reader.error().empty()) {
                    std::fprintf(stderr, "mpeg1enc: %s\n", reader.error().c_str());
                    ok = false;
                }
                break;
            }
        } else {
            picture.Resize(settings.width, settings.height);
            RenderTestPattern(pattern, count, settings.width, settings.height, picture.y.data(), picture.u.data(),
                              picture.v.data());
        }
        const auto encodeStart = std::chrono::steady_clock::now();
        const bool accepted = encoder.AddPicture(picture);
        encodeSeconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - encodeStart).count();
        if (!accepted) {
            std::fprintf(stderr, "mpeg1enc: the encoder refused picture %d\n", count);
            ok = false;
            break;
        }
        ++count;
    }
    const auto finishStart = std::chrono::steady_clock::now();
    ok = encoder.Finish() && ok;
    encodeSeconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - finishStart).count();
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    if ((toStdout ? std::fflush(out) : std::fclose(out)) != 0) writeFailed = true;
    if (writeFailed) {
        std::fprintf(stderr, "mpeg1enc: writing %s failed\n", output.c_str());
        return 1;
    }
    const double duration = encoder.picturePeriods() / static_cast<double>(settings.pictureRate);
    // The summary goes to standard error when the stream goes to standard output.
    std::fprintf(toStdout ? stderr : stdout,
                "%s: %d pictures (%d with repeats) %dx%d, %lld bytes, %.1f kbit/s over %.2f s of video; "
                "encoding took %.2f s (%.1f pictures/s), %.2f s in all\n",
                output.c_str(), encoder.picturesCoded(), encoder.picturePeriods(), settings.width,
                settings.height, static_cast<long long>(encoder.bytesWritten()),
                duration > 0 ? encoder.bytesWritten() * 8.0 / duration / 1000.0 : 0.0, duration, encodeSeconds,
                encodeSeconds > 0 ? count / encodeSeconds : 0.0, seconds);
    return ok ? 0 : 1;
}
