/*
 * These tests pin down how command lines turn into Options and which ones are refused. They run
 * ParseCommandLine through a small helper, then compare either the plain fields or the ordered
 * key/value settings destined for the host API. Failing command lines are matched on a fragment of
 * their message. A last table checks GopFromPattern directly, without a command line around it.
 */
#include "options.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace mpeg1enc::cli {
namespace {

// Puts a program name in front as argv[0], so the tests list real arguments only. The vector is
// taken by value, which leaves the caller's list unchanged. No null pointer follows the last
// argument, so the parser has to stop by argc.
bool Parse(std::vector<const char*> args, Options* o, std::string* error) {
    args.insert(args.begin(), "mpeg1enc");
    return ParseCommandLine(static_cast<int>(args.size()), args.data(), o, error);
}

using Settings = std::vector<std::pair<std::string, std::string>>;

// Drops the option spelling from each setting, so an expected list needs keys and values only.
// Order and repeated keys survive, and the comparisons depend on both.
Settings KeysAndValues(const Options& o) {
    Settings out;
    for (const auto& s : o.settings) out.emplace_back(s.key, s.value);
    return out;
}

// Covers short and long spellings, a value attached with an equals sign and a flag without a
// value, which is stored as "1".
TEST(Options, MapOntoHostApiKeysInOrder) {
    Options o;
    std::string error;
    ASSERT_TRUE(Parse({"-b", "1150k", "-q", "4,6,8", "-g", "15", "-bf", "2", "--closed-gop", "--level", "3",
                       "--search=auto", "--mode", "zero-motion", "--aspect", "16:9", "-r", "30000/1001",
                       "--rate-policy", "decimate", "--vbv-size", "40", "in.y4m", "-o", "x.m1v"},
                      &o, &error))
        << error;
    // --level and --search both land on the search key. The two entries stay separate and in
    // order, first "3" and then "auto", rather than the later one replacing the earlier.
    const Settings want = {{"bitrate", "1150k"}, {"qscale", "4,6,8"},      {"gop", "15"},
                           {"bframes", "2"},     {"closed_gop", "1"},      {"search", "3"},
                           {"search", "auto"},   {"mode", "zero-motion"},  {"aspect", "16:9"},
                           {"fps", "30000/1001"}, {"rate_policy", "decimate"}, {"vbv", "40k"}};
    EXPECT_EQ(KeysAndValues(o), want);
    // Index 3 is the bframes entry; its option must be the spelling typed, since messages quote
    // it.
    EXPECT_EQ(o.settings[3].option, "-bf");
    EXPECT_EQ(o.input, "in.y4m");
    EXPECT_EQ(o.output, "x.m1v");
    EXPECT_TRUE(o.fpsGiven);
    EXPECT_TRUE(o.aspectGiven);
}

// A bare --vbv-size is KiB; with its unit it reaches the vbv key unchanged,
// which reads the same forms.
TEST(Options, VbvSizeInKibOrWithItsUnit) {
    // Only the bare number gains a suffix: 40 becomes 40k, while 40KiB and 327680bit pass through
    // as typed.
    const std::pair<const char*, const char*> cases[] = {
        {"40", "40k"}, {"40k", "40k"}, {"40KiB", "40KiB"}, {"327680bit", "327680bit"}};
    for (const auto& [given, passed] : cases) {
        Options o;
        std::string error;
        ASSERT_TRUE(Parse({"--vbv-size", given, "in.y4m"}, &o, &error)) << given << ": " << error;
        EXPECT_EQ(KeysAndValues(o), (Settings{{"vbv", passed}})) << given;
    }
}

// One Options object goes through several parses here, so this also checks that ParseCommandLine
// starts from the defaults each time instead of adding to what an earlier call left.
TEST(Options, ToolOptions) {
    Options o;
    std::string error;
    ASSERT_TRUE(Parse({"-", "-o", "-", "-n", "30", "--size", "200x120", "--vcd", "--preset", "fast", "--threads",
                       "4", "--stats", "s.csv", "--quiet", "--pattern", "bars", "--repeat", "1", "--still"},
                      &o, &error))
        << error;
    // A lone dash counts as an input name, not as an unknown option.
    EXPECT_EQ(o.input, "-");
    EXPECT_EQ(o.output, "-");
    EXPECT_EQ(o.frames, 30);
    EXPECT_EQ(o.width, 200);
    EXPECT_EQ(o.height, 120);
    EXPECT_TRUE(o.vcd);
    EXPECT_EQ(o.presets, std::vector<std::string>{"fast"});
    EXPECT_EQ(o.threads, 4);
    EXPECT_EQ(o.statsPath, "s.csv");
    EXPECT_TRUE(o.quiet);
    EXPECT_EQ(o.pattern, "bars");
    EXPECT_EQ(o.repeat, 1);
    // --size shows up twice, as width and height above and as a size setting here. --still is
    // shorthand for the mode key. The other options of this command line, such as --vcd and
    // --preset, must not add settings.
    EXPECT_EQ(KeysAndValues(o), (Settings{{"size", "200x120"}, {"mode", "still"}}));
    EXPECT_FALSE(o.live);
    EXPECT_TRUE(o.outputGiven);
    // --serve implies --live; -o stays unasked.
    ASSERT_TRUE(Parse({"--serve", "0.0.0.0:8080", "--max-clients", "50"}, &o, &error)) << error;
    EXPECT_TRUE(o.live);
    EXPECT_EQ(o.serve, "0.0.0.0:8080");
    EXPECT_EQ(o.maxClients, 50);
    // The first parse set this to true with -o, so false here proves the reset.
    EXPECT_FALSE(o.outputGiven);
    ASSERT_TRUE(Parse({"-", "--live", "-o", "-"}, &o, &error)) << error;
    EXPECT_TRUE(o.live);
    EXPECT_TRUE(o.serve.empty());
    // Back to the default 16 after the 50 of the previous parse.
    EXPECT_EQ(o.maxClients, 16);
    EXPECT_TRUE(Parse({"--help"}, &o, &error));
    EXPECT_EQ(o.action, Options::Action::kHelp);
    EXPECT_TRUE(Parse({"--version"}, &o, &error));
    EXPECT_EQ(o.action, Options::Action::kVersion);
}

// Each message must name the option as the user typed it, so -n and --frames, or -s and --size,
// are checked under their own spellings. In "-n -1" the second word is taken as the value and
// refused as a count, not reported as an unknown option. The twenty-digit frame count is beyond
// the int64_t range and must fail rather than wrap.
TEST(Options, RefusedWithTheOptionNamed) {
    const struct {
        std::vector<const char*> args;
        const char* mentions;
    } cases[] = {
        {{"--bogus"}, "unknown option --bogus"},
        {{"-x"}, "unknown option -x"},
        {{"-b"}, "-b needs a value"},
        {{"-n", "ten"}, "-n wants a picture count"},
        {{"-n", "-1"}, "-n wants"},
        {{"--frames", "99999999999999999999"}, "--frames wants"},
        {{"--size", "352"}, "--size wants WIDTHxHEIGHT"},
        {{"-s", "0x288"}, "-s wants"},
        {{"-s", "4096x288"}, "-s wants"},
        {{"--threads", "many"}, "--threads wants"},
        {{"--threads", "65"}, "--threads wants"},
        {{"--vbv-size", "0"}, "--vbv-size wants the VBV buffer size in KiB"},
        {{"--vbv-size", "4e1"}, "--vbv-size wants"},
        {{"-g", "IBBPBP"}, "-g wants a GOP length"},
        {{"-g", "PBB"}, "-g wants"},
        {{"--repeat", "1001"}, "--repeat wants"},
        {{"--quiet=1"}, "--quiet takes no value"},
        {{"a.y4m", "b.y4m"}, "more than one input"},
        {{"-o", ""}, "-o needs a file name"},
        {{"--serve"}, "--serve needs a value"},
        {{"--serve", ""}, "--serve needs a port"},
        {{"--max-clients", "0"}, "--max-clients wants a count of viewers"},
        {{"--live=1"}, "--live takes no value"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mentions);
        Options o;
        std::string error;
        EXPECT_FALSE(Parse(c.args, &o, &error));
        // A substring match leaves the rest of the wording free to change.
        EXPECT_NE(error.find(c.mentions), std::string::npos) << error;
    }
}

TEST(Options, GopPatterns) {
    const struct {
        const char* pattern;
        bool ok;
        int32_t length, bFrames;
    } cases[] = {
        {"IBBPBBPBBPBB", true, 12, 2}, {"IBBPBBP", true, 7, 2}, {"IPPPPPPP", true, 8, 0},
        {"IIIIIIIIIIII", true, 1, 0},  {"I", true, 1, 0},       {"IBB", true, 3, 2},
        {"IBPBP", true, 5, 1},         {"IBBPBP", false, 0, 0}, {"IBBPB", true, 5, 2},
        {"IPIP", false, 0, 0},  {"IBPBB", false, 0, 0},         {"BBI", false, 0, 0},    {"IXP", false, 0, 0},
        {"", false, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pattern);
        int32_t length = 0, bFrames = 0;
        ASSERT_EQ(GopFromPattern(c.pattern, &length, &bFrames), c.ok);
        // The outputs are compared only for accepted patterns; a refusal promises nothing about
        // them.
        if (c.ok) {
            EXPECT_EQ(length, c.length);
            EXPECT_EQ(bFrames, c.bFrames);
        }
    }
    // 36 pictures are too many. The null outputs also require the refusal to come before any
    // result is stored.
    EXPECT_FALSE(GopFromPattern("I" + std::string(35, 'P'), nullptr, nullptr));
}

}  // namespace
}  // namespace mpeg1enc::cli
