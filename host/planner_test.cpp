#include "planner.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace mpeg1enc {
namespace {

// Drives a planner with a display-order script: 'n' a new picture, 'c' a
// new picture at a scene cut, 'r' a repeat of the last one, then flushes.
// Returns the coded order as "I0 P3 B1 ..." (type and id) and keeps the frames.
std::string Plan(const PlannerConfig& config, const std::string& script, std::vector<PlannedFrame>* frames = nullptr,
                 bool repeatsCountInGop = false) {
    Planner p(config);
    int64_t id = 0;
    std::vector<PlannedFrame> out;
    PlannedFrame f;
    for (char c : script) {
        if (c == 'r') {
            if (!p.Repeat(repeatsCountInGop)) p.Push(id++, false);
        } else {
            p.Push(id++, c == 'c');
        }
        while (p.Pop(&f)) out.push_back(f);
    }
    p.Flush();
    while (p.Pop(&f)) out.push_back(f);
    std::string s;
    for (const PlannedFrame& x : out) {
        if (!s.empty()) s += ' ';
        s += x.type + std::to_string(x.id);
        if (x.repeatCount) s += "+" + std::to_string(x.repeatCount);
    }
    if (frames) *frames = out;
    return s;
}

PlannerConfig Config(int32_t gop, int32_t b, bool closed) {
    PlannerConfig c;
    c.gopLength = gop;
    c.bFrames = b;
    c.closedGop = closed;
    return c;
}

struct OrderCase {
    const char* name;
    PlannerConfig config;
    const char* script;
    const char* coded;
};

TEST(Planner, CodedOrderTable) {
    const OrderCase cases[] = {
        {"intra only", Config(1, 0, false), "nnn", "I0 I1 I2"},
        {"P only, GOP 3", Config(3, 0, false), "nnnnn", "I0 P1 P2 I3 P4"},
        {"open IBBP GOP 6", Config(6, 2, false), "nnnnnnnnnn", "I0 P3 B1 B2 I6 B4 B5 P9 B7 B8"},
        {"closed IBBP GOP 6 ends each GOP with P", Config(6, 2, true), "nnnnnnnnnnnn",
         "I0 P3 B1 B2 P5 B4 I6 P9 B7 B8 P11 B10"},
        {"flush: last waiting picture becomes P", Config(12, 2, false), "nnnnnn", "I0 P3 B1 B2 P5 B4"},
        {"flush: single waiting picture becomes P", Config(12, 2, false), "nnnnn", "I0 P3 B1 B2 P4"},
        {"scene cut starts a GOP, open", Config(12, 2, false), "nnnnnc", "I0 P3 B1 B2 I5 B4"},
        {"scene cut starts a GOP, closed", Config(12, 2, true), "nnnnnc", "I0 P3 B1 B2 P4 I5"},
        {"repeat of a P without B", Config(12, 0, false), "nnrrn", "I0 P1+2 P2"},
        {"repeat turns waiting B pictures into P", Config(12, 2, false), "nnnnnnrn", "I0 P3 B1 B2 P4 P5+1 P6"},
        {"repeat of an anchor with B pictures before it", Config(12, 2, false), "nnnnrn", "I0 P1 P2 P3+1 P4"},
        {"repeat of an I with leading B pictures", Config(6, 2, false), "nnnnnnnrn",
         "I0 P3 B1 B2 P4 P5 I6+1 P7"},
    };
    for (const OrderCase& c : cases) EXPECT_EQ(Plan(c.config, c.script), c.coded) << c.name;
}

TEST(Planner, OpenGopReferencesAndTemporalReferences) {
    std::vector<PlannedFrame> f;
    Plan(Config(6, 2, false), "nnnnnnnnnnnn", &f);
    // I0 P3 B1 B2 I6 B4 B5 P9 B7 B8 P11 B10 (flush)
    ASSERT_EQ(f.size(), 12u);
    struct Want {
        char type;
        int tr;
        bool gop, closed, fwd, bwd;
    };
    const Want want[] = {{'I', 0, true, true, false, false}, {'P', 3, false, false, true, false},
                         {'B', 1, false, false, true, true}, {'B', 2, false, false, true, true},
                         {'I', 2, true, false, false, false}, {'B', 0, false, false, true, true},
                         {'B', 1, false, false, true, true}, {'P', 5, false, false, true, false},
                         {'B', 3, false, false, true, true}, {'B', 4, false, false, true, true},
                         {'P', 7, false, false, true, false}, {'B', 6, false, false, true, true}};
    for (size_t i = 0; i < f.size(); ++i) {
        EXPECT_EQ(f[i].type, want[i].type) << i;
        EXPECT_EQ(f[i].temporalReference, want[i].tr) << i;
        EXPECT_EQ(f[i].gopStart, want[i].gop) << i;
        if (f[i].gopStart) {
            EXPECT_EQ(f[i].closedGop, want[i].closed) << i;
        }
        EXPECT_EQ(f[i].forwardReference, want[i].fwd) << i;
        EXPECT_EQ(f[i].backwardReference, want[i].bwd) << i;
    }
    // The second GOP starts in display order with the B picture 4.
    EXPECT_EQ(f[4].gopFirstPeriod, 4);
}

TEST(Planner, SkippedPicturesAdvanceTemporalReferences) {
    std::vector<PlannedFrame> f;
    Plan(Config(4, 0, false), "nrrnnnrn", &f);
    // I0+2 P1 P2 P3+1 | I4: the GOP counts coded pictures, the references periods.
    ASSERT_EQ(f.size(), 5u);
    EXPECT_EQ(f[0].repeatCount, 2);
    EXPECT_EQ(f[1].temporalReference, 3);
    EXPECT_EQ(f[2].temporalReference, 4);
    EXPECT_EQ(f[3].temporalReference, 5);
    EXPECT_EQ(f[3].repeatCount, 1);
    EXPECT_TRUE(f[4].gopStart);
    EXPECT_EQ(f[4].temporalReference, 0);
    EXPECT_EQ(f[4].period, 7);
}

// Counted in the GOP, skipped pictures take the places of the pictures they
// stand for: I pictures every gopLength periods, as without repeats.
TEST(Planner, SkippedPicturesCountedInTheGop) {
    std::vector<PlannedFrame> f;
    EXPECT_EQ(Plan(Config(4, 0, false), "nrrnnnrnn", &f, true), "I0+2 P1 I2 P3+1 P4 I5");
    for (const PlannedFrame& x : f) {
        if (x.type == 'I') {
            EXPECT_EQ(x.period % 4, 0) << "picture " << x.id;
        }
    }
    // A repeat that fills the GOP of a closed IBBP pattern: the waiting B
    // picture becomes a P picture and the next picture starts the GOP.
    EXPECT_EQ(Plan(Config(4, 2, true), "nnnrn", nullptr, true), "I0 P1 P2+1 I3");
    // A still input: the repeat that would make a GOP of 12 longer than 24
    // pictures starts the next one.
    EXPECT_EQ(Plan(Config(12, 2, false), "n" + std::string(29, 'r'), nullptr, true), "I0+23 I1+5");
}

TEST(Planner, RepeatsRefusedWhenDisabledOrBeforeAnyPicture) {
    PlannerConfig c = Config(12, 0, false);
    Planner empty(c);
    EXPECT_FALSE(empty.Repeat());
    c.allowRepeats = false;
    EXPECT_EQ(Plan(c, "nrn"), "I0 P1 P2");
}

// Live streams: a group is ready as its anchor arrives, in the same coded
// order, and nothing is ever turned into a repeat.
TEST(Planner, WithoutHoldingEveryGroupIsReadyAsItCloses) {
    for (const int32_t b : {0, 2}) {
        SCOPED_TRACE("bframes " + std::to_string(b));
        PlannerConfig live = Config(6, b, true);
        live.holdNewest = false;
        Planner p(live);
        PlannedFrame f;
        std::string coded;
        for (int64_t id = 0; id < 12; ++id) {
            p.Push(id, false);
            EXPECT_FALSE(p.Repeat());
            int ready = 0;
            for (; p.Pop(&f); ++ready) coded += (coded.empty() ? "" : " ") + std::string(1, f.type) + std::to_string(f.id);
            if (b == 0) {
                EXPECT_EQ(ready, 1) << "picture " << id;
            }
        }
        p.Flush();
        EXPECT_FALSE(p.Pop(&f)) << "a picture waited for the flush";
        EXPECT_EQ(coded, Plan(Config(6, b, true), "nnnnnnnnnnnn"));
    }
}

}  // namespace
}  // namespace mpeg1enc
