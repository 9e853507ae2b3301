/*
 * Pins down how Mpeg1encSettings is filled and judged: the defaults, the key/value parser, the
 * presets, and the checks made through CheckSettings or mpeg1enc_open. The table-driven tests
 * start each row from fresh defaults, apply the row's change, then look at the status, one stored
 * field or one resolved value. Error messages are compared only up to the key and the colon after
 * it, so the wording behind that may change freely. A new setting needs its default, a good value,
 * a bad value and an open check added to the matching tables.
 */
#include "settings.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <string>

#include "mpeg1enc/host.h"
#include "mpeg1enc/host.hpp"

namespace mpeg1enc {
namespace {

// The declaration alone leaves the fields unset; the C call gives them their values. Tests
// therefore start from here, or make the same call, before they change a field.
Mpeg1encSettings Defaults() {
    Mpeg1encSettings s;
    mpeg1enc_default_settings(&s);
    return s;
}

TEST(HostSettings, DefaultsAreTheDocumentedOnesAndValid) {
    const Mpeg1encSettings s = Defaults();
    EXPECT_EQ(s.width, 352);
    EXPECT_EQ(s.height, 288);
    EXPECT_EQ(s.rate_num, 25);
    EXPECT_EQ(s.rate_den, 1);
    EXPECT_EQ(s.bit_rate, 1150000);
    EXPECT_EQ(s.gop_length, MPEG1ENC_GOP_AUTO);
    EXPECT_EQ(s.b_frames, 2);
    EXPECT_EQ(s.search_level, 7);
    EXPECT_EQ(s.scene_cut, 1);
    EXPECT_EQ(s.threads, 0);
    EXPECT_EQ(s.coding, MPEG1ENC_CODING_DEFAULT);
    EXPECT_EQ(s.detect_repeats, MPEG1ENC_REPEATS_AUTO);
    // A nonzero reserved word makes mpeg1enc_open fail under the key "reserved", so defaults that
    // left one unset would be refused.
    for (int32_t r : s.reserved) EXPECT_EQ(r, 0);
    // threads, coding, rd, pel_aspect_code, web_player_safe, low_delay and expected_pictures took the first
    // reserved words: the layout and size stay.
    EXPECT_EQ(offsetof(Mpeg1encSettings, threads) + sizeof(int32_t), offsetof(Mpeg1encSettings, coding));
    // Each line down to the reserved one proves that a field ends exactly where the next begins.
    // Inserting or swapping a field breaks one of them here, instead of silently shifting values
    // for callers built against the same struct.
    EXPECT_EQ(offsetof(Mpeg1encSettings, coding) + sizeof(int32_t), offsetof(Mpeg1encSettings, rd));
    EXPECT_EQ(offsetof(Mpeg1encSettings, rd) + sizeof(int32_t), offsetof(Mpeg1encSettings, pel_aspect_code));
    EXPECT_EQ(offsetof(Mpeg1encSettings, pel_aspect_code) + sizeof(int32_t), offsetof(Mpeg1encSettings, web_player_safe));
    EXPECT_EQ(offsetof(Mpeg1encSettings, web_player_safe) + sizeof(int32_t), offsetof(Mpeg1encSettings, low_delay));
    EXPECT_EQ(offsetof(Mpeg1encSettings, low_delay) + sizeof(int32_t), offsetof(Mpeg1encSettings, expected_pictures));
    EXPECT_EQ(offsetof(Mpeg1encSettings, expected_pictures) + sizeof(int32_t), offsetof(Mpeg1encSettings, reserved));
    EXPECT_EQ(s.expected_pictures, 0);
    EXPECT_EQ(s.pel_aspect_code, 0);
    // The 33 words are constrained itself, the seven fields from threads to expected_pictures, and
    // 25 reserved words. A new field that takes a reserved word must shrink the array by one so
    // that this sum stays; the "reserved last" case further down, which uses index 24, then has to
    // move with it.
    EXPECT_EQ(sizeof(Mpeg1encSettings), offsetof(Mpeg1encSettings, constrained) + 33 * sizeof(int32_t));
    CheckedSettings c;
    std::string error;
    EXPECT_TRUE(CheckSettings(s, &c, &error)) << error;
}

// A pointer to member lets a single loop read back whichever field a row is about. It reads one
// field per row, so a key that sets several, such as fps, size or qscale, needs a row for each
// field to be checked.
struct ParseCase {
    const char* key;
    const char* value;
    // Field read back and its expected value (ignored for bad values).
    int32_t Mpeg1encSettings::*field;
    int32_t expected;
};

TEST(HostSettings, GoodValuesTable) {
    // Buffer sizes are given in bytes unless a suffix says otherwise, but stored in bits: "2048"
    // becomes 2048 * 8 = 16384, "40k" becomes 40 * 1024 * 8 = 327680, and "327680bit" is kept as
    // it is. Here k is 1024, while for bit rates it is 1000, so "1150k" gives 1150000. Picture
    // rates are stored as reduced fractions: "50/2" has numerator 25, "12.5" has denominator 2,
    // and "29.97" is taken as 30000/1001. A single qscale value reaches the B pictures too.
    const ParseCase cases[] = {
        {"bitrate", "1150000", &Mpeg1encSettings::bit_rate, 1150000},
        {"bitrate", "1150k", &Mpeg1encSettings::bit_rate, 1150000},
        {"b", "1.15M", &Mpeg1encSettings::bit_rate, 1150000},
        {"bitrate", "0", &Mpeg1encSettings::bit_rate, 0},
        {"qscale", "4", &Mpeg1encSettings::qscale_b, 4},
        {"qscale", "4,6,8", &Mpeg1encSettings::qscale_p, 6},
        {"qscale", "4,6,8", &Mpeg1encSettings::qscale_b, 8},
        {"gop", "15", &Mpeg1encSettings::gop_length, 15},
        {"gop", "auto", &Mpeg1encSettings::gop_length, MPEG1ENC_GOP_AUTO},
        {"bframes", "0", &Mpeg1encSettings::b_frames, 0},
        {"closed_gop", "1", &Mpeg1encSettings::closed_gop, 1},
        {"closed_gop", "no", &Mpeg1encSettings::closed_gop, 0},
        {"search", "auto", &Mpeg1encSettings::search_level, MPEG1ENC_SEARCH_AUTO},
        {"search", "-2", &Mpeg1encSettings::search_level, -2},
        {"search", "8", &Mpeg1encSettings::search_level, 8},
        {"mode", "zero-motion", &Mpeg1encSettings::coding_mode, MPEG1ENC_MODE_ZERO_MOTION},
        {"mode", "10", &Mpeg1encSettings::coding_mode, 10},
        {"mode", "still", &Mpeg1encSettings::coding_mode, MPEG1ENC_MODE_STILL},
        {"mode", "motion", &Mpeg1encSettings::coding_mode, MPEG1ENC_MODE_MOTION},
        {"aspect", "16:9", &Mpeg1encSettings::aspect, MPEG1ENC_ASPECT_16_9},
        {"aspect", "square", &Mpeg1encSettings::aspect, MPEG1ENC_ASPECT_SQUARE},
        {"fps", "30000/1001", &Mpeg1encSettings::rate_num, 30000},
        {"fps", "29.97", &Mpeg1encSettings::rate_den, 1001},
        {"fps", "23.976", &Mpeg1encSettings::rate_num, 24000},
        {"fps", "12.5", &Mpeg1encSettings::rate_den, 2},
        {"fps", "50/2", &Mpeg1encSettings::rate_num, 25},
        {"size", "720x576", &Mpeg1encSettings::height, 576},
        {"size", "1x4095", &Mpeg1encSettings::height, 4095},
        {"vbv", "40k", &Mpeg1encSettings::vbv_buffer_size, 327680},
        {"vbv", "2048", &Mpeg1encSettings::vbv_buffer_size, 16384},
        {"vbv", "40KiB", &Mpeg1encSettings::vbv_buffer_size, 327680},
        {"pel_aspect", "4", &Mpeg1encSettings::pel_aspect_code, 4},
        {"web_player_safe", "1", &Mpeg1encSettings::web_player_safe, 1},
        {"low_delay", "1", &Mpeg1encSettings::low_delay, 1},
        {"vbv", "327680bit", &Mpeg1encSettings::vbv_buffer_size, 327680},
        {"vbv", "0", &Mpeg1encSettings::vbv_buffer_size, 0},
        {"preset", "jsmpeg", &Mpeg1encSettings::b_frames, 0},
        {"scene_cut", "off", &Mpeg1encSettings::scene_cut, 0},
        {"detect_repeats", "1", &Mpeg1encSettings::detect_repeats, 1},
        {"detect_repeats", "0", &Mpeg1encSettings::detect_repeats, 0},
        {"detect_repeats", "auto", &Mpeg1encSettings::detect_repeats, MPEG1ENC_REPEATS_AUTO},
        {"rate_policy", "decimate", &Mpeg1encSettings::rate_policy, MPEG1ENC_RATE_DECIMATE},
        {"constrained", "1", &Mpeg1encSettings::constrained, 1},
        {"threads", "4", &Mpeg1encSettings::threads, 4},
        {"threads", "1", &Mpeg1encSettings::threads, 1},
        {"threads", "64", &Mpeg1encSettings::threads, 64},
        {"threads", "auto", &Mpeg1encSettings::threads, 0},
        {"coding", "classic", &Mpeg1encSettings::coding, MPEG1ENC_CODING_CLASSIC},
        {"coding", "Enhanced", &Mpeg1encSettings::coding, MPEG1ENC_CODING_ENHANCED},
        {"rd", "1", &Mpeg1encSettings::rd, 1},
        {"expected_pictures", "300", &Mpeg1encSettings::expected_pictures, 300},
    };
    for (const ParseCase& c : cases) {
        // Fresh settings for each row keep a value set by one row, above all by the preset row,
        // from hiding a failure in a later one.
        Mpeg1encSettings s = Defaults();
        char error[256] = "";
        EXPECT_EQ(mpeg1enc_parse_setting(&s, c.key, c.value, error, sizeof error), MPEG1ENC_OK)
            << c.key << "=" << c.value << ": " << error;
        // The dot binds tighter than the pointer-to-member operator, so c.field is looked up first
        // and then applied to s.
        EXPECT_EQ(s.*c.field, c.expected) << c.key << "=" << c.value;
    }
}

TEST(HostSettings, BadValuesNameTheKeyAndChangeNothing) {
    // Several rows sit just outside a limit or close to an accepted form. "601" is one above
    // kMaxGopLength and "4096x16" one above the accepted width. A plain "40" for vbv means 40
    // bytes, only 320 bits, and is refused where "40k" is accepted. "1.5" is refused as a bit rate
    // although "1.15M" is fine. Rows such as "4,,8", "25/0" and "352x288x1" begin with a usable
    // part, which shows whether the parser stores anything before it has read the whole value.
    const std::pair<const char*, const char*> cases[] = {
        {"bitrate", "fast"},   {"bitrate", "1.5"},      {"bitrate", "200M"},  {"bitrate", "-1"},
        {"qscale", "0"},       {"qscale", "4,6"},       {"qscale", "32"},     {"qscale", "4,,8"},
        {"gop", "0"},          {"gop", "601"},           {"bframes", "-1"},    {"closed_gop", "2"},
        {"search", "9"},       {"search", "-3"},        {"search", "autox"},  {"mode", "1"},
        {"aspect", "5:4"},     {"fps", "0"},            {"fps", "25/0"},      {"fps", "x"},
        {"size", "0x288"},     {"size", "4096x16"},     {"size", "352"},      {"size", "352x288x1"},
        {"vbv", "3000k"},      {"vbv", "k"},            {"vbv", "40"},        {"vbv", "40bytes"},
        {"preset", "dvd"},     {"rate_policy", "round"},
        {"scene_cut", "maybe"}, {"nonsense", "1"},     {"detect_repeats", "2"}, {"detect_repeats", "-1"},     {"threads", "65"},    {"threads", "-1"},
        {"threads", "two"},      {"coding", "original"},      {"coding", "1"},
        {"expected_pictures", "-5"}, {"expected_pictures", "many"},
    };
    for (const auto& [key, value] : cases) {
        Mpeg1encSettings s = Defaults();
        const Mpeg1encSettings before = s;
        char error[256] = "";
        EXPECT_EQ(mpeg1enc_parse_setting(&s, key, value, error, sizeof error), MPEG1ENC_ERROR_INVALID)
            << key << "=" << value;
        // Searching backwards from position 0 can match only at the very start, so this is a
        // starts-with test; a key named later in the message does not count.
        EXPECT_EQ(std::string(error).rfind(std::string(key) + ": ", 0), 0u) << error;
        // Comparing the whole struct catches a change to a field the key has nothing to do with,
        // as well as a value that was half applied before the error was found.
        EXPECT_EQ(std::memcmp(&s, &before, sizeof s), 0) << key << "=" << value;
    }
}

TEST(HostSettings, OpenNamesTheWrongSetting) {
    struct Case {
        const char* name;
        // The lambdas in the table capture nothing, which is what allows them to convert to this
        // plain function pointer.
        void (*change)(Mpeg1encSettings*);
        // The key the message must begin with. It is not always the field that was changed: a
        // width of 720 is reported as "constrained" when that flag is set.
        const char* key;
    };
    // Rows are built so that one limit is hit and the others hold. The B picture cap of 34 is
    // tried with a GOP of 100, because a short GOP would refuse 35 B pictures by itself. With 12 B
    // pictures and a GOP of 12, or the classic automatic GOP of 12, the count must stay below the
    // length. The 2^31 row has 600 pictures at 24 per second, 25 seconds at 104857600 bit/s, which
    // is 2621440000 bits against 2147483648. A buffer of 112 * 16384 = 1835008 bits takes about
    // 1.6 seconds to fill at the default rate.
    const Case cases[] = {
        {"size", [](Mpeg1encSettings* s) { s->width = 5000; }, "size"},
        {"rate", [](Mpeg1encSettings* s) { s->rate_num = 48; }, "fps"},
        {"rate 100", [](Mpeg1encSettings* s) { s->rate_num = 100; }, "fps"},
        {"policy", [](Mpeg1encSettings* s) { s->rate_policy = 7; }, "rate_policy"},
        {"aspect", [](Mpeg1encSettings* s) { s->aspect = 3; }, "aspect"},
        {"bit rate", [](Mpeg1encSettings* s) { s->bit_rate = 500; }, "bitrate"},
        {"vbv", [](Mpeg1encSettings* s) { s->vbv_buffer_size = -5; }, "vbv"},
        {"vbv too slow to fill", [](Mpeg1encSettings* s) { s->vbv_buffer_size = 112 * 16384; }, "vbv"},
        // 40 meant as KiB but given as bytes, and 6 KiB: at 1.15 Mbit/s a
        // picture period brings 46 000 bits, and such streams broke their VBV.
        {"vbv of 40 bytes", [](Mpeg1encSettings* s) { s->vbv_buffer_size = 40 * 8; }, "vbv"},
        {"vbv below a period", [](Mpeg1encSettings* s) { s->vbv_buffer_size = 3 * 16384; }, "vbv"},
        {"qscale", [](Mpeg1encSettings* s) { s->qscale_p = 0; }, "qscale"},
        {"gop", [](Mpeg1encSettings* s) { s->gop_length = 601; }, "gop"},
        {"gop above 35 with classic coding",
         [](Mpeg1encSettings* s) { s->gop_length = 36; s->coding = MPEG1ENC_CODING_CLASSIC; }, "gop"},
        {"gop of more than 2^31 bits",
         [](Mpeg1encSettings* s) { s->gop_length = 600; s->bit_rate = 104857600; s->rate_num = 24; }, "gop"},
        {"bframes above 34", [](Mpeg1encSettings* s) { s->gop_length = 100; s->b_frames = 35; }, "bframes"},
        {"bframes", [](Mpeg1encSettings* s) { s->gop_length = 12; s->b_frames = 12; }, "bframes"},
        {"bframes against the automatic GOP",
         [](Mpeg1encSettings* s) { s->coding = MPEG1ENC_CODING_CLASSIC; s->b_frames = 12; }, "bframes"},
        {"gop below auto", [](Mpeg1encSettings* s) { s->gop_length = -2; }, "gop"},
        {"gop 0", [](Mpeg1encSettings* s) { s->gop_length = 0; }, "gop"},
        {"closed", [](Mpeg1encSettings* s) { s->closed_gop = 3; }, "closed_gop"},
        {"search", [](Mpeg1encSettings* s) { s->search_level = 11; }, "search"},
        {"mode", [](Mpeg1encSettings* s) { s->coding_mode = 1; }, "mode"},
        {"reserved", [](Mpeg1encSettings* s) { s->reserved[3] = 1; }, "reserved"},
        {"reserved last", [](Mpeg1encSettings* s) { s->reserved[24] = 1; }, "reserved"},
        {"web_player_safe", [](Mpeg1encSettings* s) { s->web_player_safe = 2; }, "web_player_safe"},
        {"detect_repeats", [](Mpeg1encSettings* s) { s->detect_repeats = 2; }, "detect_repeats"},
        {"detect_repeats below auto", [](Mpeg1encSettings* s) { s->detect_repeats = -2; }, "detect_repeats"},
        {"low_delay", [](Mpeg1encSettings* s) { s->low_delay = -1; }, "low_delay"},
        {"expected_pictures", [](Mpeg1encSettings* s) { s->expected_pictures = -1; }, "expected_pictures"},
        {"pel_aspect", [](Mpeg1encSettings* s) { s->pel_aspect_code = 15; }, "pel_aspect"},
        {"threads", [](Mpeg1encSettings* s) { s->threads = 65; }, "threads"},
        {"threads negative", [](Mpeg1encSettings* s) { s->threads = -1; }, "threads"},
        {"coding", [](Mpeg1encSettings* s) { s->coding = 3; }, "coding"},
        {"rd", [](Mpeg1encSettings* s) { s->rd = 2; }, "rd"},
        {"constrained size", [](Mpeg1encSettings* s) { s->constrained = 1; s->search_level = 0; s->width = 720; },
         "constrained"},
        {"constrained search", [](Mpeg1encSettings* s) { s->constrained = 1; }, "search"},
        {"constrained above 30 pictures/s",
         [](Mpeg1encSettings* s) {
             // At 176x144 a picture has 11 * 9 = 99 macroblocks, and 50 of them per second make
             // 4950, well inside the constrained limits of 396 and 9900. That leaves the picture
             // rate as the reason for refusal. The search level is set to 0 because the default of
             // 7 would be reported first, under "search", as the row above shows.
             s->constrained = 1; s->search_level = 0; s->width = 176; s->height = 144; s->rate_num = 50;
         },
         "constrained"},
        {"constrained rate", [](Mpeg1encSettings* s) { s->constrained = 1; s->search_level = 0; s->bit_rate = 0; },
         "constrained"},
    };
    for (const Case& c : cases) {
        Mpeg1encSettings s = Defaults();
        c.change(&s);
        // Starting from a non-null value proves that a failed open writes null to the caller's
        // handle; a null start would pass even if the handle were never touched. The fake pointer
        // is only compared, not followed.
        Mpeg1encContext* ctx = reinterpret_cast<Mpeg1encContext*>(1);
        char error[320] = "";
        EXPECT_EQ(mpeg1enc_open(&ctx, &s, error, sizeof error), MPEG1ENC_ERROR_INVALID) << c.name;
        EXPECT_EQ(ctx, nullptr) << c.name;
        EXPECT_EQ(std::string(error).rfind(std::string(c.key) + ": ", 0), 0u) << c.name << ": " << error;
    }
}

// A GOP left to the host: 18 pictures with the enhanced coding, 12 with
// the classic; asked for, a length stays.
TEST(HostSettings, AutomaticGopFollowsTheCoding) {
    struct Case {
        const char* name;
        void (*change)(Mpeg1encSettings*);
        int32_t gopLength;
    };
    // ASSERT_EQ inside a lambda returns from that lambda alone, so after a failed preset the loop
    // still checks the row with the settings as they are. The "asked for" row uses 12 with the
    // default coding, whose automatic length is 18, so the result can come only from the request.
    const Case cases[] = {
        {"defaults", [](Mpeg1encSettings*) {}, 18},
        {"enhanced", [](Mpeg1encSettings* s) { s->coding = MPEG1ENC_CODING_ENHANCED; }, 18},
        {"classic", [](Mpeg1encSettings* s) { s->coding = MPEG1ENC_CODING_CLASSIC; }, 12},
        {"best", [](Mpeg1encSettings* s) { ASSERT_EQ(mpeg1enc_apply_preset(s, "best"), MPEG1ENC_OK); }, 18},
        {"fast (classic)", [](Mpeg1encSettings* s) { ASSERT_EQ(mpeg1enc_apply_preset(s, "fast"), MPEG1ENC_OK); }, 12},
        {"vcd-pal", [](Mpeg1encSettings* s) { ASSERT_EQ(mpeg1enc_apply_preset(s, "vcd-pal"), MPEG1ENC_OK); }, 15},
        {"asked for", [](Mpeg1encSettings* s) { s->gop_length = 12; }, 12},
        {"asked for, classic", [](Mpeg1encSettings* s) { s->gop_length = 30; s->coding = MPEG1ENC_CODING_CLASSIC; }, 30},
    };
    for (const Case& c : cases) {
        Mpeg1encSettings s = Defaults();
        c.change(&s);
        CheckedSettings checked;
        std::string error;
        ASSERT_TRUE(CheckSettings(s, &checked, &error)) << c.name << ": " << error;
        // The resolved length is read from the checked result, since s.gop_length may still hold
        // MPEG1ENC_GOP_AUTO.
        EXPECT_EQ(checked.gopLength, c.gopLength) << c.name;
    }
}

TEST(HostSettings, PresetsGiveValidSettings) {
    for (const char* name : {"vcd-pal", "vcd-ntsc", "jsmpeg", "fast", "best"}) {
        Mpeg1encSettings s = Defaults();
        ASSERT_EQ(mpeg1enc_apply_preset(&s, name), MPEG1ENC_OK) << name;
        CheckedSettings c;
        std::string error;
        EXPECT_TRUE(CheckSettings(s, &c, &error)) << name << ": " << error;
    }
    // From here the presets are applied to the same settings one after another, so each must
    // overwrite what matters to it rather than count on defaults being in place.
    Mpeg1encSettings s = Defaults();
    ASSERT_EQ(mpeg1enc_apply_preset(&s, "vcd-ntsc"), MPEG1ENC_OK);
    EXPECT_EQ(s.height, 240);
    EXPECT_EQ(s.rate_num, 30000);
    EXPECT_EQ(s.rate_den, 1001);
    EXPECT_EQ(s.vbv_buffer_size, 327680);
    EXPECT_EQ(s.constrained, 1);
    ASSERT_EQ(mpeg1enc_apply_preset(&s, "jsmpeg"), MPEG1ENC_OK);
    EXPECT_EQ(s.b_frames, 0);
    EXPECT_EQ(s.closed_gop, 1);
    // The start of a known name is not enough: "vcd" matches neither vcd-pal nor vcd-ntsc.
    EXPECT_EQ(mpeg1enc_apply_preset(&s, "vcd"), MPEG1ENC_ERROR_INVALID);
    ASSERT_EQ(mpeg1enc_apply_preset(&s, "fast"), MPEG1ENC_OK);
    EXPECT_EQ(s.coding, MPEG1ENC_CODING_CLASSIC);
    // The settings still hold the classic coding from "fast", so "best" has to set the coding
    // itself to pass the next check.
    ASSERT_EQ(mpeg1enc_apply_preset(&s, "best"), MPEG1ENC_OK);
    EXPECT_EQ(s.coding, MPEG1ENC_CODING_ENHANCED);
    EXPECT_EQ(s.rd, 1);
}

// JSMpeg's player holds 512 KiB of video: web-player-safe pictures of the
// largest sizes get a 256 KiB buffer where the encoder would take 576 KiB,
// less where the rate needs less, and a buffer the caller chose stays.
TEST(HostSettings, WebPlayerSafeLargePicturesKeepUnderThePlayersBuffer) {
    struct Case {
        int32_t width, height, bitRate, vbvBits, safe;
        int32_t code;  // 0: the encoder's own
    };
    // Codes count units of 16384 bits, or 2 KiB. 256 KiB is therefore 128, and a chosen 300 * 8192
    // bits is 2457600 / 16384 = 150. The third row gets less because vbv_delay is a 16-bit count
    // of 90 kHz ticks, about 0.728 seconds: at 1150000 bit/s that is some 837000 bits, or 51 whole
    // units. At 8000000 bit/s the same limit lies far above 128 and does not matter.
    const Case cases[] = {
        {1920, 1080, 8000000, 0, 1, 128},
        {1920, 1080, 8000000, 0, 0, 0},
        {1920, 1080, 1150000, 0, 1, 51},   // what vbv_delay can describe at this rate
        {720, 576, 5000000, 0, 1, 0},      // 224 KiB already
        {1920, 1080, 8000000, 300 * 8192, 1, 150},
    };
    for (const Case& c : cases) {
        Mpeg1encSettings s;
        mpeg1enc_default_settings(&s);
        s.width = c.width;
        s.height = c.height;
        s.bit_rate = c.bitRate;
        s.vbv_buffer_size = c.vbvBits;
        s.web_player_safe = c.safe;
        CheckedSettings checked;
        std::string error;
        ASSERT_TRUE(CheckSettings(s, &checked, &error)) << error;
        EXPECT_EQ(checked.vbvSizeCode, c.code) << c.width << "x" << c.height << " safe " << c.safe;
    }
}

TEST(HostSettings, CppWrapperReportsMessages) {
    Settings s;
    std::string error;
    EXPECT_TRUE(s.Set("size", "720x576", &error));
    EXPECT_EQ(s.raw().width, 720);
    EXPECT_FALSE(s.Set("gop", "999", &error));
    EXPECT_EQ(error.rfind("gop: ", 0), 0u) << error;
    Encoder enc;
    // Writing through raw() goes past the parser and its range check, so 40, above the largest
    // quantiser of 31, is stored and must be caught when the encoder is opened.
    s.raw().qscale_i = 40;
    EXPECT_FALSE(enc.Open(s, &error));
    EXPECT_EQ(error.rfind("qscale: ", 0), 0u) << error;
    EXPECT_FALSE(enc.IsOpen());
}

}  // namespace
}  // namespace mpeg1enc
