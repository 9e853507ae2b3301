/*
 * Turns argv into an Options record, stopping at the first error with a message that names the
 * option or argument. Options found in kSettingOptions are stored as key and text with the value
 * unchecked, while the others go through one chain of comparisons that checks their values or sets
 * fields of Options. GopFromPattern and VbvKibSetting translate friendlier spellings into that
 * same key and text form, so settings of both kinds end up in one list in command-line order.
 * ParseInt does the strict number checks behind the ranges quoted in the messages. The usage text
 * is a separate literal, kept in step with the parser by hand.
 */
#include "options.h"

#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <string_view>

namespace mpeg1enc::cli {

namespace {

// Accepts decimal digits with an optional leading minus and nothing else: no plus sign, spaces or
// suffix. The range min..max is inclusive, and *out is written only on success, so a caller's
// default survives a refused value.
bool ParseInt(const std::string& s, int64_t min, int64_t max, int64_t* out) {
    // Eighteen characters hold at most 18 digits, so v stays below 10^18 and the multiplication
    // further down cannot overflow int64_t. Longer text is refused even if it is only leading
    // zeros.
    if (s.empty() || s.size() > 18) return false;
    std::size_t at = s[0] == '-' ? 1 : 0;
    // A lone "-" has a sign but no digits; without this test it would pass the loop and count as
    // 0.
    if (at == s.size()) return false;
    int64_t v = 0;
    for (; at < s.size(); ++at) {
        if (s[at] < '0' || s[at] > '9') return false;
        v = v * 10 + (s[at] - '0');
    }
    if (s[0] == '-') v = -v;
    if (v < min || v > max) return false;
    *out = v;
    return true;
}

// Options that are host API settings: every spelling and the key.
struct SettingOption {
    // Unused slots are nullptr, and the lookup has to skip them before comparing. A fourth
    // spelling needs a larger array.
    const char* names[3];
    const char* key;
};

// Adding a row is enough to make the parser accept an option that takes one value and hands it on
// as it is. Options that need translating or take no value, such as --gop and --still, have their
// own branches in ParseCommandLine.
constexpr SettingOption kSettingOptions[] = {
    {{"-b", "--bitrate", nullptr}, "bitrate"},
    {{"-q", "--qscale", nullptr}, "qscale"},
    {{"--bframes", "-bf", nullptr}, "bframes"},
    {{"--search", "--level", nullptr}, "search"},
    {{"--mode", nullptr, nullptr}, "mode"},
    {{"--aspect", nullptr, nullptr}, "aspect"},
    {{"--fps", "-r", nullptr}, "fps"},
    {{"--rate-policy", nullptr, nullptr}, "rate_policy"},
    {{"--coding", nullptr, nullptr}, "coding"},
    {{"--rd", nullptr, nullptr}, "rd"},
    {{"--detect-repeats", nullptr, nullptr}, "detect_repeats"},
};

// The string_view on the left makes == compare characters; two const char* would compare
// addresses.
bool Is(std::string_view arg, std::initializer_list<const char*> names) {
    for (const char* n : names)
        if (arg == n) return true;
    return false;
}

}  // namespace

// Describes a regular pattern by two numbers: the length is the number of letters, and bFrames is
// the run of B pictures before each P. "IBBPBBPBBPBB" gives 12 and 2, "IPPP" gives 4 and 0. The
// outputs are untouched when it returns false.
bool GopFromPattern(const std::string& pattern, int32_t* length, int32_t* bFrames) {
    if (pattern.empty() || pattern.size() > 35 || pattern[0] != 'I') return false;
    if (pattern.find_first_not_of("IPB") != std::string::npos) return false;
    if (pattern.find_first_not_of('I') == std::string::npos) {  // intra pictures only
        *length = 1;
        *bFrames = 0;
        return true;
    }
    // I, then runs of n B pictures each closed by a P, then at most n
    // trailing B pictures (closed by the next GOP's I).
    std::size_t bRun = std::string::npos;
    std::size_t run = 0;
    for (std::size_t i = 1; i < pattern.size(); ++i) {
        const char c = pattern[i];
        if (c == 'B') {
            ++run;
            continue;
        }
        if (c != 'P') return false;
        // Every later run must equal the first. "IBBPBP" fails at its second P, where run is 1 and
        // bRun is 2.
        if (bRun != std::string::npos && run != bRun) return false;
        bRun = run;
        run = 0;
    }
    if (bRun == std::string::npos) bRun = run;  // "IBB": B pictures only after the I
    // A shorter tail is fine, a longer one is not: "IBBPB" passes with length 5 and 2 B pictures,
    // but "IPB" fails because its P fixed the run at 0 and one B follows.
    if (run > bRun) return false;
    *length = static_cast<int32_t>(pattern.size());
    *bFrames = static_cast<int32_t>(bRun);
    return true;
}

// Example: "40" becomes "40k", and "40KiB" stays "40KiB". An empty value has no unit, falls
// through to ParseInt and is refused there.
bool VbvKibSetting(const std::string& value, std::string* setting) {
    // A bare number is KiB; a size with its unit (40k, 40KiB, 327680bit)
    // goes to the API's vbv key as it is, which reads the same forms.
    const std::size_t unit = value.find_first_not_of("0123456789.");
    // unit is the index of the first character that is neither digit nor dot. A bare "40.5" has
    // none, so it reaches ParseInt and fails on the dot, while "40.5k" is passed on with its
    // fraction.
    if (unit != std::string::npos) {
        static const char* const kUnits[] = {"k", "K", "M", "KiB", "MiB", "bit", "bits", "kbit", "Kbit"};
        const std::string suffix = value.substr(unit);
        bool known = false;
        // The suffix must match in full and in case, so "40kib" is refused. The number in front of
        // it is not parsed here but left to the vbv key.
        for (const char* u : kUnits) known = known || suffix == u;
        *setting = value;
        // unit > 0 refuses a unit with no number before it, such as "k". *setting has been written
        // by now even on refusal, so callers must look at the result first.
        return known && unit > 0;
    }
    int64_t kib = 0;
    if (!ParseInt(value, 1, 1 << 20, &kib)) return false;
    *setting = std::to_string(kib) + "k";  // the API's vbv key takes bytes, k = 1024
    return true;
}

// Starts from default Options, so nothing carries over from an earlier call. After a false return
// *o holds whatever was parsed up to the error, and *error is written only in that case.
bool ParseCommandLine(int argc, const char* const* argv, Options* o, std::string* error) {
    *o = Options{};
    bool inputGiven = false;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        std::string inlineValue;
        bool hasInline = false;
        // Only arguments starting with two dashes are split at '='. A file name such as a=b.y4m
        // stays whole, and "-o=x" matches no spelling and ends as an unknown option.
        if (arg.rfind("--", 0) == 0) {
            const std::size_t eq = arg.find('=');
            if (eq != std::string::npos) {
                // The value is copied out before arg is cut to the bare name. The split is at the
                // first '=', so "--stats=a=b.csv" yields the value "a=b.csv".
                inlineValue = arg.substr(eq + 1);
                arg.resize(eq);
                hasInline = true;
            }
        }
        // Takes the inline value if there is one, else consumes the next argument by advancing the
        // loop's i, so call it once per option. The next argument is taken even if it starts with
        // a dash, which "-o -" and "--search -2" rely on. An inline value may be empty, as in
        // "--stats=", so branches that need text test for that themselves.
        auto value = [&](std::string* out) {
            if (hasInline) {
                *out = inlineValue;
                return true;
            }
            if (i + 1 >= argc) {
                *error = arg + " needs a value";
                return false;
            }
            *out = argv[++i];
            return true;
        };
        // Makes "--live=0" an error; without this check the value would be dropped and the option
        // switched on.
        auto noValue = [&]() {
            if (!hasInline) return true;
            *error = arg + " takes no value";
            return false;
        };
        std::string v;

        const SettingOption* setting = nullptr;
        // The null test must come first, since comparing a std::string with a null pointer is
        // undefined. The table is searched before the chain below, so a spelling listed there
        // never reaches a branch.
        for (const SettingOption& s : kSettingOptions)
            for (const char* n : s.names)
                if (n && arg == n) setting = &s;
        if (setting) {
            if (!value(&v)) return false;
            // Repeated options are appended, not replaced, so the list can hold the same key
            // several times. arg is the spelling the user typed, without any inline value, for use
            // in later messages.
            o->settings.push_back({setting->key, v, arg});
            // These flags record that the user chose a rate or aspect, so other code need not
            // search the settings list for it.
            if (std::strcmp(setting->key, "fps") == 0) o->fpsGiven = true;
            if (std::strcmp(setting->key, "aspect") == 0) o->aspectGiven = true;
            continue;
        }
        // Help and version return at once, so arguments after them are not looked at, but an error
        // in an earlier argument has already ended the parse.
        if (Is(arg, {"-h", "--help"})) {
            if (!noValue()) return false;
            o->action = Options::Action::kHelp;
            return true;
        } else if (Is(arg, {"--version"})) {
            if (!noValue()) return false;
            o->action = Options::Action::kVersion;
            return true;
        } else if (Is(arg, {"-o", "--output"})) {
            if (!value(&v)) return false;
            if (v.empty()) {
                *error = arg + " needs a file name (or - for standard output)";
                return false;
            }
            o->output = v;
            // Tells an explicit "-o out.m1v" from the default of the same name. A repeated -o is
            // allowed and the last one counts.
            o->outputGiven = true;
        } else if (Is(arg, {"-i", "--input"})) {
            if (!value(&v)) return false;
            // inputGiven is needed because an empty o->input is no proof that none was given: an
            // empty argument also leaves it empty. The same flag guards the positional input
            // below, so "-i a b" is refused too.
            if (inputGiven) {
                *error = "more than one input (" + o->input + " and " + v + ")";
                return false;
            }
            o->input = v;
            inputGiven = true;
        } else if (Is(arg, {"-g", "--gop"})) {
            if (!value(&v)) return false;
            int32_t length = 0, bFrames = 0;
            // Plain digits and "auto" go on as typed, and the length limit named in the message is
            // not applied to them here. Anything else must be a pattern, which yields two
            // settings: IBBPBBPBBPBB appends gop 12, then bframes 2.
            if ((!v.empty() && v.find_first_not_of("0123456789") == std::string::npos) || v == "auto") {
                o->settings.push_back({"gop", v, arg});
            } else if (GopFromPattern(v, &length, &bFrames)) {
                o->settings.push_back({"gop", std::to_string(length), arg});
                o->settings.push_back({"bframes", std::to_string(bFrames), arg});
            } else {
                *error = arg + " wants a GOP length (1..600), auto, or a regular pattern such as IBBPBBPBBPBB, got '" +
                         v + "'";
                return false;
            }
        } else if (Is(arg, {"--closed-gop"})) {
            if (!noValue()) return false;
            // The option has no value of its own, so "1" stands in to give the host API a key and
            // value pair like the rest.
            o->settings.push_back({"closed_gop", "1", arg});
        } else if (Is(arg, {"--still"})) {
            if (!noValue()) return false;
            // Uses the same key as --mode, so both spellings land in one setting.
            o->settings.push_back({"mode", "still", arg});
        } else if (Is(arg, {"-s", "--size"})) {
            if (!value(&v)) return false;
            int64_t w = 0, h = 0;
            // Splits at the first lower-case x: "352x288" gives 352 and 288. In "352x288x2" the
            // second part is "288x2", which ParseInt refuses. The test for npos must stay first,
            // because the substr calls count on a real position.
            const std::size_t x = v.find('x');
            if (x == std::string::npos || !ParseInt(v.substr(0, x), 1, 4095, &w) ||
                !ParseInt(v.substr(x + 1), 1, 4095, &h)) {
                *error = arg + " wants WIDTHxHEIGHT, each 1..4095, got '" + v + "'";
                return false;
            }
            // The size is kept twice, as numbers in Options and as text among the host settings.
            // Both numbers are at most 4095 here, so the narrowing casts lose nothing.
            o->width = static_cast<int32_t>(w);
            o->height = static_cast<int32_t>(h);
            o->settings.push_back({"size", v, arg});
        } else if (Is(arg, {"-n", "--frames"})) {
            if (!value(&v)) return false;
            // Writes straight into o->frames, which keeps its -1 on failure. The minimum of 0
            // means the -1 for "all input" cannot be typed.
            if (!ParseInt(v, 0, INT64_C(1) << 40, &o->frames)) {
                *error = arg + " wants a picture count (0 or more), got '" + v + "'";
                return false;
            }
        } else if (Is(arg, {"--vbv-size"})) {
            if (!value(&v)) return false;
            std::string bytes;
            // bytes receives text with its unit, such as "40k", not a plain count of bytes.
            if (!VbvKibSetting(v, &bytes)) {
                *error = arg + " wants the VBV buffer size in KiB (1..2046; 40 for Video CD) or with its unit "
                               "(40k, 40KiB, 327680bit), got '" + v + "'";
                return false;
            }
            o->settings.push_back({"vbv", bytes, arg});
        } else if (Is(arg, {"--vcd"})) {
            if (!noValue()) return false;
            o->vcd = true;
        } else if (Is(arg, {"--preset"})) {
            if (!value(&v)) return false;
            // Names are collected in order and not checked here. They stay out of the settings
            // list so that they can be applied ahead of it, wherever they stood on the command
            // line.
            o->presets.push_back(v);
        } else if (Is(arg, {"--threads"})) {
            if (!value(&v)) return false;
            int64_t n = 0;
            // ParseInt needs an int64_t target, hence the local n; the range check makes the cast
            // to int32_t below lossless. The other small counts follow the same steps.
            if (!ParseInt(v, 0, 64, &n)) {
                *error = arg + " wants a thread count 0..64 (0: automatic), got '" + v + "'";
                return false;
            }
            o->threads = static_cast<int32_t>(n);
        } else if (Is(arg, {"--repeat"})) {
            if (!value(&v)) return false;
            int64_t n = 0;
            if (!ParseInt(v, 0, 1000, &n)) {
                *error = arg + " wants a count 0..1000, got '" + v + "'";
                return false;
            }
            o->repeat = static_cast<int32_t>(n);
        } else if (Is(arg, {"--stats"})) {
            if (!value(&v)) return false;
            if (v.empty()) {
                *error = arg + " needs a file name";
                return false;
            }
            o->statsPath = v;
        } else if (Is(arg, {"--plot"})) {
            if (!value(&v)) return false;
            if (v.empty()) {
                *error = arg + " needs a file name";
                return false;
            }
            o->plotPath = v;
        } else if (Is(arg, {"--format", "-f"})) {
            if (!value(&v)) return false;
            // An empty value is refused as well, which keeps the empty o->format free to mean that
            // the output's name decides.
            if (v != "es" && v != "ts" && v != "ps" && v != "m1v" && v != "mpg") {
                *error = arg + " wants es (or m1v: the video stream alone), ts (MPEG transport stream) or ps " +
                         "(or mpg: MPEG-1 system stream), got '" + v + "'";
                return false;
            }
            // Folds the aliases, so later code meets only "es", "ts", "ps" or the empty default.
            o->format = v == "m1v" ? "es" : v == "mpg" ? "ps" : v;
        } else if (Is(arg, {"--audio"})) {
            if (!value(&v)) return false;
            if (v.empty()) {
                *error = arg + " needs a file name";
                return false;
            }
            o->audioPath = v;
        } else if (Is(arg, {"--pattern"})) {
            if (!value(&v)) return false;
            o->pattern = v;
        } else if (Is(arg, {"--live"})) {
            if (!noValue()) return false;
            o->live = true;
        } else if (Is(arg, {"--serve"})) {
            if (!value(&v)) return false;
            if (v.empty()) {
                *error = arg + " needs a port or ADDRESS:PORT (8080, 0.0.0.0:8080, [::1]:8080)";
                return false;
            }
            o->serve = v;
            // Nothing in the parser turns live off again, so --serve and --live can come in either
            // order.
            o->live = true;
        } else if (Is(arg, {"--max-clients"})) {
            if (!value(&v)) return false;
            int64_t n = 0;
            if (!ParseInt(v, 1, 1000, &n)) {
                *error = arg + " wants a count of viewers 1..1000, got '" + v + "'";
                return false;
            }
            o->maxClients = static_cast<int32_t>(n);
        } else if (Is(arg, {"--quiet"})) {
            if (!noValue()) return false;
            o->quiet = true;
        } else if (arg.size() > 1 && arg[0] == '-') {
            *error = "unknown option " + arg + " (mpeg1enc --help lists them)";
            return false;
        } else {
            // A lone "-" gets here because the unknown-option test wants more than one character.
            // A file whose name starts with a dash must be given with -i, which takes its value as
            // it stands.
            if (inputGiven) {
                *error = "more than one input (" + o->input + " and " + arg + ")";
                return false;
            }
            o->input = arg;
            inputGiven = true;
        }
    }
    // Each option has been checked by itself only; whether a combination makes sense is not
    // decided here.
    return true;
}

// A new option does not show up here by itself, and the defaults and ranges quoted, such as
// out.m1v and 16 viewers, repeat values held in Options and in the parser. Change them together.
void PrintUsage(std::FILE* to) {
    // The adjacent literals join into one string, and fputs adds no newline, so each line carries
    // its own. The text is not a format string, so a percent sign would need no doubling.
    std::fputs(
        "usage: mpeg1enc [options] [INPUT] [-o OUTPUT.m1v]\n"
        "\n"
        "Encodes 4:2:0 video into an MPEG-1 video elementary stream.\n"
        "INPUT is a YUV4MPEG2 (.y4m) file, - for standard input, or raw I420 (a .yuv\n"
        "name or no Y4M signature) with --size and --fps.  Without INPUT the built-in\n"
        "moving test pattern is coded.  Example:\n"
        "  ffmpeg -i in.mp4 -f yuv4mpegpipe -pix_fmt yuv420p - | mpeg1enc - -o out.m1v\n"
        "\n"
        "Input and output:\n"
        "  -o, --output FILE     output stream, - for standard output (default out.m1v)\n"
        "  -i, --input FILE      the input, as an option\n"
        "  -s, --size WxH        picture size of raw input or of the test pattern\n"
        "  -r, --fps R           picture rate: 25, 29.97, 30000/1001 ... (overrides the input's)\n"
        "  -n, --frames N        code at most N pictures (the test pattern: 250)\n"
        "      --pattern NAME    test pattern: demo, gradient, bars, object, noise\n"
        "      --stats FILE.csv  one row per coded picture\n"
        "      --plot FILE.svg   a picture of the stream: bits by type, buffer, quantiser\n"
        "  -f, --format F        es (the video stream, .m1v), ts (MPEG transport\n"
        "                        stream, for web players and set-top boxes) or ps\n"
        "                        (MPEG-1 system stream, .mpg; with --vcd in Video CD\n"
        "                        sectors); by default from the output's name:\n"
        "                        .ts and .m2ts ts, .mpg and .mpeg ps, else es\n"
        "      --audio FILE.mp2  an MPEG-1 Layer II stream to carry beside the video\n"
        "                        (ts or ps; not coded here), in sync from the first\n"
        "                        picture\n"
        "      --quiet           no progress line and no summary\n"
        "\n"
        "Live:\n"
        "      --live            code in real time for web players: the jsmpeg\n"
        "                        structure, each picture passed on as soon as it is\n"
        "                        coded; a file or the test pattern is read at its\n"
        "                        picture rate, a pipe as it comes (the pattern runs\n"
        "                        until stopped, with a picture counter)\n"
        "      --serve [ADDR:]PORT  --live, served to browsers: open http://ADDR:PORT/\n"
        "                        (a page that plays it with JSMpeg; the stream is\n"
        "                        MPEG-TS over a WebSocket at /stream).  PORT alone\n"
        "                        serves the loopback only; 0.0.0.0:PORT serves every\n"
        "                        network.  No file is written unless -o is given\n"
        "      --max-clients N   viewers at once (default 16)\n"
        "\n"
        "Coding:\n"
        "  -b, --bitrate R       constant bit rate in bit/s, k and M suffixes (default\n"
        "                        1150k at 352x288 and 25/s, scaled with size and rate);\n"
        "                        0 for fixed quantisers.  With the enhanced coding a\n"
        "                        file's stream holds the rate over its length: the\n"
        "                        plan settles the buffer by the end, and zero stuffing\n"
        "                        makes up what pictures could not spend\n"
        "  -q, --qscale Q        quantiser 1..31, or I,P,B (4,6,8): fixed with -b 0,\n"
        "                        the starting point otherwise\n"
        "  -g, --gop N           pictures per GOP (1: intra pictures only; up to 35, or\n"
        "                        600 with the enhanced coding); a pattern such as\n"
        "                        IBBPBBPBBPBB also works; auto (the default): 18 with\n"
        "                        the enhanced coding, 12 with the classic\n"
        "      --bframes N, -bf N  B pictures between anchors\n"
        "      --closed-gop      no B picture refers across a GOP start\n"
        "      --search L        motion search level 0..8, -2, or auto (alias --level)\n"
        "      --mode M          motion, zero-motion or still (--still)\n"
        "      --aspect A        4:3, 16:9 or square (default: from the input, else 4:3)\n"
        "      --vbv-size N      VBV buffer size in KiB (1024 bytes), or 40k, 40KiB, 327680bit\n"
        "      --rate-policy P   exact (the default: 50, 59.94 and 60 coded as they are),\n"
        "                        or decimate for players that stop at 30: every other\n"
        "                        picture of 48, 50, 59.94 or 60 pictures/s input\n"
        "      --repeat N        send every picture 1 + N times (coded as repeats)\n"
        "      --detect-repeats 0|1|auto\n"
        "                        1: a picture equal to the one before is coded as a\n"
        "                        skipped picture; auto (the default): 1 with the\n"
        "                        enhanced coding, except live, Video CD and JSMpeg\n"
        "      --coding C        enhanced (the default: decisions that spend the bits\n"
        "                        better) or classic (the encoder's original decisions;\n"
        "                        about 2.5x faster, 1 to 3 dB lower)\n"
        "      --rd 0|1          1: P and B macroblocks choose their prediction by rate\n"
        "                        and distortion, and levels are weighed at scale 1 too\n"
        "                        (enhanced coding; about half the speed)\n"
        "      --preset NAME     vcd-pal, vcd-ntsc, jsmpeg, fast, best; applied first\n"
        "                        wherever it stands, so other options override it.\n"
        "                        fast: classic coding, search level 1 (about 3x\n"
        "                        faster, 1 to 3 dB lower); best: enhanced coding\n"
        "                        with --rd 1 (about half the speed)\n"
        "      --vcd             Video CD stream: 352x288 at 25 or 352x240 at 29.97\n"
        "                        pictures/s input, 1150 kbit/s, 40 KiB VBV, constrained\n"
        "      --threads N       0: automatic (the cores, at most 4, the default); 1: one\n"
        "                        thread; N: one codes while N - 1 analyse ahead and\n"
        "                        search its motion; the input is read alongside.  The\n"
        "                        stream is the same for every N\n"
        "                        (but --search auto follows the measured speed)\n"
        "\n"
        "  -h, --help            this help\n"
        "      --version         version\n",
        to);
}

}  // namespace mpeg1enc::cli
