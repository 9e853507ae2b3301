/*
 * Sets values through the extension functions, opens a session and checks the encoder fields that
 * Open derives from them. The rate report is compared with the rate controller it is read from.
 */
#include "interface/extensions.h"

#include <gtest/gtest.h>

#include "interface/encoder.h"

namespace mpeg1enc {
namespace {

struct Opened {
    int32_t vbv, pel, constrained;
};

// The overrides are set before Open, which reads them, and the results are copied out before
// Close.
Opened OpenWith(int32_t vbvOverride, int32_t pelOverride, bool refuse, int32_t level = 0) {
    Mpeg1Encoder e;
    e.SetFrameSize(352, 288);
    e.SetFrameRate(25.0f);
    e.SetBitRate(1150000);
    e.SetGopPattern("IBBPBBPBBPBB");
    e.SetSearchLevel(level);
    SetVbvSizeCodeOverride(&e, vbvOverride);
    SetPelAspectCodeOverride(&e, pelOverride);
    RefuseConstrainedFlag(&e, refuse);
    EXPECT_EQ(e.Open(0), 0);
    const Opened o{e.vbvSizeCode, e.pelAspectCode, e.constrainedFlag};
    e.Close();
    return o;
}

TEST(Extensions, OverridesReachOpenAndZeroKeepsTheDerivedValues) {
    const Opened derived = OpenWith(0, 0, false);
    // The luma size 352 * 288 = 101376 and a rate below 1856000 select 20, and the vbv_delay limit
    // of 51 leaves it alone.
    EXPECT_EQ(derived.vbv, 20);
    EXPECT_EQ(derived.pel, 8);
    // 396 macroblocks * 25 pictures = 9900 just meets the limit for the flag.
    EXPECT_EQ(derived.constrained, 1);  // level 0: f_code 4
    const Opened over = OpenWith(50, 1, false);
    EXPECT_EQ(over.vbv, 50);
    EXPECT_EQ(over.pel, 1);
    EXPECT_EQ(over.constrained, 0);  // 50 * 16384 bits exceed the constrained buffer
    EXPECT_EQ(OpenWith(0, 0, true).constrained, 0);
    EXPECT_EQ(OpenWith(0, 0, false, 5).constrained, 0);  // f_code 5
    // Out-of-range values are ignored.
    EXPECT_EQ(OpenWith(2000, 15, false).vbv, 20);
    EXPECT_EQ(OpenWith(2000, 15, false).pel, 8);
}

TEST(Extensions, RateReportFollowsTheRateController) {
    Mpeg1Encoder e;
    // Rate control starts in Open, and only with a bit rate set, so the report is still all zeros
    // here.
    EXPECT_EQ(GetRateReport(&e, 'I').vbvSize, 0);  // no rate control
    e.SetBitRate(1150000);
    ASSERT_EQ(e.Open(0), 0);
    const RateReport r = GetRateReport(&e, 'I');
    EXPECT_EQ(r.vbvSize, e.ctx.rate.VbvSize());
    EXPECT_EQ(r.vbvOccupancy, e.ctx.rate.VbvOccupancy());
    e.Close();
}

}  // namespace
}  // namespace mpeg1enc
