/*
 * Renders successive frames of a test pattern, feeds them to a stream encoder whose output
 * callback appends to memory, and keeps a copy of each frame as the reference for later
 * comparison.
 */
#include "support/pattern_stream.h"

namespace mpeg1enc::testing {

PatternStream EncodePattern(const EncodeSettings& s, PatternKind content, int32_t frames,
                            const std::function<void(StreamEncoder& enc, const PlannedPicture&)>& hook) {
    PatternStream out;
    StreamEncoder enc;
    if (!enc.Open(s, [&](const uint8_t* p, std::size_t n) { out.bytes.insert(out.bytes.end(), p, p + n); },
                  &out.error))
        return out;
    if (hook) enc.SetPictureHook([&](const PlannedPicture& pic, int32_t) { hook(enc, pic); });
    YuvPicture picture;
    for (int32_t i = 0; i < frames; ++i) {
        picture.Resize(s.width, s.height);
        RenderTestPattern(content, i, s.width, s.height, picture.y.data(), picture.u.data(), picture.v.data());
        // With repeatCount 1 each frame is stored twice, so sources has an entry per picture
        // shown, not per AddPicture call.
        for (int r = 0; r <= s.repeatCount; ++r) out.sources.push_back(picture);
        if (!enc.AddPicture(picture)) {
            out.error = "picture refused";
            return out;
        }
    }
    out.ok = enc.Finish();
    if (!out.ok) out.error = "finishing the stream failed";
    return out;
}

}  // namespace mpeg1enc::testing
