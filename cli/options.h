// Command-line options of mpeg1enc.  Encoder settings are kept as the
// host API's key/value pairs, in the order given, so the tool and
// mpeg1enc_parse_setting never disagree about a value.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

namespace mpeg1enc::cli {

struct Options {
    enum class Action { kEncode, kHelp, kVersion };
    Action action = Action::kEncode;

    std::string input;            // empty: the built-in test pattern; "-": standard input
    std::string output = "out.m1v";  // "-": standard output
    std::string pattern = "demo";    // test pattern name
    int64_t frames = -1;             // -1: all input (250 pictures of the pattern)
    int32_t width = 0, height = 0;   // --size, 0 when not given
    bool fpsGiven = false, aspectGiven = false;
    std::vector<std::string> presets;  // --preset, applied before everything else
    bool vcd = false;
    int32_t repeat = 0;              // each input picture sent 1 + repeat times
    int32_t threads = 0;             // 0: automatic
    std::string statsPath;
    std::string plotPath;            // --plot FILE.svg
    // --format: "es" (the video elementary stream), "ts" (MPEG transport
    // stream), "ps" (MPEG-1 system stream); empty: from the output's name
    // (.ts, .m2ts: ts; .mpg, .mpeg: ps), else es.
    std::string format;
    std::string audioPath;           // --audio FILE.mp2: carried in a container
    bool quiet = false;
    bool outputGiven = false;        // -o given
    // Live: --live codes for web players in real time, each picture sent
    // as it is coded; --serve ADDRESS (implies --live) also serves it to
    // browsers (checked by the server's parser).
    bool live = false;
    std::string serve;
    int32_t maxClients = 16;         // --max-clients: viewers at once

    // Host API settings in command-line order.
    struct Setting {
        std::string key, value;
        std::string option;  // as given, for messages
        bool operator==(const Setting&) const = default;
    };
    std::vector<Setting> settings;
};

// Parses argv.  Returns false with a message (naming the option) for an
// unknown option, a missing or malformed value.  Values of encoder
// settings are checked later by mpeg1enc_parse_setting.
bool ParseCommandLine(int argc, const char* const* argv, Options* options, std::string* error);

// Turns a GOP pattern in display order ("IBBPBBPBBPBB", "IPPP", "IIII")
// into a GOP length and B pictures per anchor; false for a pattern these
// two numbers cannot describe.
bool GopFromPattern(const std::string& pattern, int32_t* length, int32_t* bFrames);

// --vbv-size N, in KiB (1024 bytes), as the value of the API's vbv key;
// false unless N is a whole number from 1 on.
bool VbvKibSetting(const std::string& value, std::string* setting);

void PrintUsage(std::FILE* to);

}  // namespace mpeg1enc::cli
