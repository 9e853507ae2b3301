// Encodes frames of a built-in test pattern through the host layer into a
// stream held in memory.
#pragma once

#include <string>
#include <vector>

#include "stream_encoder.h"
#include "test_pattern.h"

namespace mpeg1enc::testing {

struct PatternStream {
    bool ok = false;
    std::string error;
    std::vector<uint8_t> bytes;
    std::vector<YuvPicture> sources;  // display order, repeated pictures included
};

// hook, when given, runs after every EncodeFrame (the encoder is enc.encoder()).
PatternStream EncodePattern(const EncodeSettings& settings, PatternKind content, int32_t frames,
                            const std::function<void(StreamEncoder& enc, const PlannedPicture&)>& hook = {});

}  // namespace mpeg1enc::testing
