/*
 * Checks ParseLayer2 on synthetic silent frames: first the frame table and tag skipping, then a
 * table of inputs that must fail with a telling message. Frame sizes alternate between 731 and 732
 * bytes because the helper pads every other frame, and the expected offsets follow from that.
 */
#include "audio_frames.h"

#include <gtest/gtest.h>

#include "mux_test_support.h"

namespace mpeg1enc::mux {
namespace {

std::vector<uint8_t> Frames(int count, int kbpsIndex = 11, bool mpeg1 = true) {
    return SilentLayer2Frames(count, kbpsIndex, mpeg1);
}

TEST(AudioFrames, CutsLayer2IntoItsFrames) {
    AudioStream a;
    std::string error;
    ASSERT_TRUE(ParseLayer2(Frames(10), &a, &error)) << error;
    EXPECT_EQ(a.frames.size(), 10u);
    EXPECT_EQ(a.sampleRate, 44100);
    EXPECT_EQ(a.bitRate, 224000);
    EXPECT_EQ(a.channels, 2);
    EXPECT_EQ(a.frames[1].offset, 731u);
    EXPECT_EQ(a.frames[1].size, 732u);
    EXPECT_EQ(a.FrameTicks(1), 2351);  // 1152 samples at 44.1 kHz in 90 kHz ticks

    // ID3 tags in front (v2) and at the end (v1) are left out.
    std::vector<uint8_t> tagged = {'I', 'D', '3', 3, 0, 0, 0, 0, 0, 5, 1, 2, 3, 4, 5};
    const std::vector<uint8_t> f = Frames(3);
    tagged.insert(tagged.end(), f.begin(), f.end());
    tagged.push_back('T');
    tagged.push_back('A');
    tagged.push_back('G');
    tagged.insert(tagged.end(), 125, ' ');
    ASSERT_TRUE(ParseLayer2(tagged, &a, &error)) << error;
    EXPECT_EQ(a.frames.size(), 3u);
    // Ten bytes of tag header plus the five bytes its size field announces.
    EXPECT_EQ(a.frames[0].offset, 15u);
}

TEST(AudioFrames, RefusesWhatIsNotOneLayer2Stream) {
    struct Case {
        const char* name;
        std::vector<uint8_t> bytes;
        const char* says;
    };
    std::vector<uint8_t> changing = Frames(2);
    // Index 12 declares 256 kbit/s, so a 835-byte frame, but the helper still writes 731. The bit
    // rate message therefore also shows that the rate is compared before the truncation check.
    const std::vector<uint8_t> other = Frames(1, 12);
    changing.insert(changing.end(), other.begin(), other.end());
    std::vector<uint8_t> broken = Frames(2);
    // The garbage starts at 731 + 732 = 1463, the offset the message must name.
    broken.insert(broken.end(), 40, 0x55);
    std::vector<uint8_t> truncated = Frames(3);
    // The third frame keeps 631 of its 731 bytes, so its header still parses and only its body is
    // short.
    truncated.resize(truncated.size() - 100);
    const Case cases[] = {
        {"empty", {}, "not one whole"},
        {"text", std::vector<uint8_t>(2000, 'x'), "not an MPEG-1 Layer II"},
        {"mpeg-2 half rate", Frames(2, 11, false), "not an MPEG-1 Layer II"},
        {"bit rate changes", changing, "changes the bit rate"},
        {"garbage after frames", broken, "no frame header at byte 1463"},
        {"truncated", truncated, "truncated"},
    };
    for (const Case& c : cases) {
        AudioStream a;
        std::string error;
        EXPECT_FALSE(ParseLayer2(c.bytes, &a, &error)) << c.name;
        EXPECT_NE(error.find(c.says), std::string::npos) << c.name << ": " << error;
    }
}

}  // namespace
}  // namespace mpeg1enc::mux
