// Decides the stream's structure for a host: picture types from a GOP
// pattern, coded order (each anchor ahead of the B pictures it closes),
// temporal references, GOP starts, and each picture's share of the bits
// left in its GOP.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace mpeg1enc {

struct GopSettings {
    // Picture types of one GOP in display order, from 'I', 'P', 'B'; it
    // starts with 'I'.  "I" codes intra pictures only.
    std::string pattern = "I";
    // Skipped pictures appended after every coded picture.
    int32_t repeatCount = 0;
    float pictureRate = 25.0f;
};

struct PlannedPicture {
    int32_t displayIndex = 0;     // index of the source frame
    char type = 'I';
    int32_t gopStart = 0;         // 1 on the first coded picture of a GOP
    uint16_t temporalReference = 0;
    uint8_t forwardReference = 0;
    uint8_t backwardReference = 0;
    float rateShare = 1.0f;       // share of the bits left in the GOP
    int64_t presentationTime = 0; // 100 ns units
    uint16_t repeatCount = 0;
    uint8_t closedGop = 0;
};

struct GopPlan {
    std::vector<PlannedPicture> pictures;  // coded order
    // Picture periods per GOP (coded and skipped pictures), for SetGopPictureCount.
    int32_t gopPictureCount = 0;
};

// Rate weights of the picture types: roughly the bits each takes at one
// quantiser, relative to a P picture.
struct TypeWeights {
    float i = 2.5f, p = 1.0f, b = 0.5f;
};

// Returns false (and an empty plan) when the pattern is empty, does not
// start with 'I' or holds another character.
bool PlanGops(const GopSettings& settings, int32_t frameCount, GopPlan* plan, TypeWeights weights = {});

}  // namespace mpeg1enc
