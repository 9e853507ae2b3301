// Picture shares of the GOP's remaining bits (rateShare), from a complexity
// model that learns from what the encoder reports.
//
// Each picture type t has a complexity X_t = bits x average quantiser of its
// last picture (the bits the type takes at quantiser 1, roughly).  A picture
// gets the share of the bits left in its GOP that its type's X / K_t has of
// the sum over the pictures still to come, with K_I = K_P = 1 and K_B = 2:
// B pictures are aimed a little coarser since nothing is predicted from
// them.  The pictures still to come are those of the nominal GOP structure
// (gop length, B pictures per anchor) not yet coded.
#pragma once

#include <cstdint>

namespace mpeg1enc {

class RateModel {
public:
    // bitsPerPicture: the stream's bit rate over the coded picture rate.
    RateModel(int32_t gopLength, int32_t bFrames, double bitsPerPicture);

    void GopStart();
    float ShareFor(char type) const;
    // After a picture: its bits (skipped pictures excluded) and average quantiser.
    void Update(char type, int64_t bits, double averageQuantiser);

    double Complexity(char type) const { return x_[Index(type)]; }

private:
    static int Index(char type) { return type == 'I' ? 0 : type == 'P' ? 1 : 2; }

    int32_t nominal_[3] = {};  // I, P, B pictures per GOP
    int32_t coded_[3] = {};    // coded so far in this GOP
    double x_[3] = {};
};

}  // namespace mpeg1enc
