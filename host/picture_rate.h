// Which picture rate a stream is coded at.  MPEG-1 signals 23.976, 24, 25,
// 29.97, 30, 50, 59.94 and 60 pictures/s.  An input rate that is one of
// these divided by a whole number k is coded at that rate with every input
// picture followed by k - 1 skipped pictures (15 -> 30, 12.5 -> 25, 14.985
// -> 29.97); any other rate is refused.  The decimate policy is for players
// that take 30 pictures/s at most: it codes nothing above 30, and codes a
// rate at half when half is one of the first five (50 -> 25, 59.94 ->
// 29.97, 60 -> 30, 48 -> 24).
#pragma once

#include <cstdint>
#include <string>

namespace mpeg1enc {

struct PictureRatePlan {
    bool ok = false;
    int32_t codedNum = 25, codedDen = 1;  // the signalled rate
    float codedRate = 25.0f;              // for SetFrameRate
    int32_t multiple = 1;                 // coded periods per input picture
    int32_t decimation = 1;               // input pictures per coded picture (1 or 2)
    int32_t rateCode = 0;                 // picture_rate 6..8 for the library to write; 0: its own
    std::string error;                    // why the rate was refused
};

// rateNum / rateDen pictures per second; policy MPEG1ENC_RATE_EXACT or
// MPEG1ENC_RATE_DECIMATE.
PictureRatePlan PlanPictureRate(int32_t rateNum, int32_t rateDen, int32_t policy);

// Parses "25", "30000/1001", "12.5"; decimals within 0.002 of N / 1.001
// ("29.97", "23.976", "14.985", "59.94") mean N * 1000 / 1001.  False for
// anything else (zero, negative, malformed).
bool ParsePictureRate(const std::string& text, int32_t* rateNum, int32_t* rateDen);

}  // namespace mpeg1enc
