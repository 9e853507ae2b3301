// Mpeg1encSettings behind the C API: defaults, presets, the key/value parser
// shared with the command-line tool, and the checks mpeg1enc_open makes.
#pragma once

#include <cstdint>
#include <string>

#include "mpeg1enc/host.h"
#include "picture_rate.h"

namespace mpeg1enc {

// GOPs up to the pattern length the library takes are planned by its rate
// control from that pattern; longer ones (enhanced coding only) from counts
// of each picture type.
constexpr int32_t kMaxPatternGop = 35;
constexpr int32_t kMaxGopLength = 600;
constexpr int32_t kMaxBFrames = 34;

void DefaultSettings(Mpeg1encSettings* s);

// False for an unknown preset name.
bool ApplyPreset(Mpeg1encSettings* s, const std::string& name);

// One key/value pair; on failure *error names the key and says why and the
// settings are unchanged.
bool ParseSetting(Mpeg1encSettings* s, const std::string& key, const std::string& value, std::string* error);

// Everything mpeg1enc_open needs to know about a valid set of settings.
struct CheckedSettings {
    PictureRatePlan rate;
    int32_t vbvSizeCode = 0;      // 0: the encoder derives it
    int32_t pelAspectCode = 0;    // 0: the encoder derives it
    int32_t bFrames = 0;          // B pictures actually used
    int32_t gopLength = 0;        // gop_length, MPEG1ENC_GOP_AUTO resolved
    bool repeatsUsable = false;   // skipped pictures can be coded
    bool detectRepeats = false;   // repeated input pictures become skipped pictures
};

// Checks every setting; on failure *error names the first wrong one.
bool CheckSettings(const Mpeg1encSettings& s, CheckedSettings* out, std::string* error);

// "1150000", "1150k", "1.15M" with k = 1000 and M = 1000000 (bit rates).
bool ParseScaled(const std::string& text, int64_t kilo, int64_t* value);

}  // namespace mpeg1enc
