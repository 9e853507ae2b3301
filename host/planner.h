// Coded-order planning for a display-order stream of pictures.
//
// Pictures are pushed in display order; the planner decides their types and
// hands them out in coded order (each anchor ahead of the B pictures that
// precede it in display order) with temporal references, GOP starts,
// reference flags and closed-GOP flags.
//
//   - A GOP starts with an I picture every gop_length coded pictures, and at
//     a scene cut.  With B pictures an anchor follows every bFrames B
//     pictures.  Open GOPs code the B pictures that precede an I picture
//     after it, in the new GOP, predicted from both sides; closed GOPs end
//     with an anchor instead.
//   - A repeated picture becomes a skipped picture appended to the newest
//     anchor (repeatCount), counted in the GOP's gop_length or not as the
//     caller says.  A skipped picture shows that anchor again, so it
//     may only follow an anchor that no B picture follows in coded order: the
//     B pictures waiting before the repeated picture are coded as P pictures
//     instead.
//   - Flush codes what is waiting so that the stream ends with an anchor:
//     the last waiting picture becomes a P picture.
//
// The newest group (an anchor and its B pictures) is held back until the
// next picture shows whether it repeats the group's last picture, unless the
// caller will never repeat one (holdNewest false, for live streams).
// Temporal references count display periods from the GOP's first picture
// in display order, skipped pictures included, modulo 1024.
#pragma once

#include <cstdint>
#include <deque>
#include <vector>

namespace mpeg1enc {

struct PlannerConfig {
    int32_t gopLength = 12;   // coded pictures from one I picture to the next
    int32_t bFrames = 2;      // B pictures between anchors
    bool closedGop = false;
    bool allowRepeats = true; // false: Repeat always refuses
    bool holdNewest = true;   // false: a group is ready when it closes, and Repeat always refuses
};

struct PlannedFrame {
    int64_t id = 0;            // the caller's picture number (order of Push)
    char type = 'I';
    bool gopStart = false;
    bool closedGop = false;    // on GOP starts
    uint16_t temporalReference = 0;
    bool forwardReference = false;
    bool backwardReference = false;
    int32_t repeatCount = 0;   // skipped pictures after this one
    int64_t period = 0;        // display period of the picture
    int64_t gopFirstPeriod = 0;// display period of the GOP's first picture (GOP starts)
};

class Planner {
public:
    static constexpr int32_t kLongestRepeatedGop = 24;
    explicit Planner(const PlannerConfig& config) : config_(config) {}

    // The next picture in display order; sceneCut starts a new GOP with it.
    void Push(int64_t id, bool sceneCut);
    // The newest pushed picture is shown once more.  True when it becomes a
    // skipped picture; false when it cannot (push it as a picture then).
    // countsInGop: the skipped picture takes a place of the GOP's
    // gopLength, as the picture it stands for would have, and a GOP of
    // twice its length (kLongestRepeatedGop at least) refuses it: push it,
    // and it starts the next GOP.
    bool Repeat(bool countsInGop = false);
    // No more pictures: everything waiting becomes ready.
    void Flush();

    // Next picture in coded order that is ready to code.
    bool Pop(PlannedFrame* frame);
    bool HasReady() const { return !ready_.empty(); }
    // Pictures pushed since the last I picture's, that one included.
    int32_t SinceIntra() const { return sinceI_; }

private:
    void ReleaseHeld();
    void AssignReference(PlannedFrame& f, int64_t base) const;
    // Forms the group of an anchor and the waiting B pictures.
    void CloseGroup(PlannedFrame anchor);
    // Turns the waiting pictures into P pictures coded in display order.
    void WaitingToAnchors(std::vector<PlannedFrame>* out);

    PlannerConfig config_;
    std::vector<PlannedFrame> waiting_;  // B candidates since the last anchor, display order
    std::vector<PlannedFrame> held_;     // newest group, coded order
    std::deque<PlannedFrame> ready_;
    int64_t nextPeriod_ = 0;
    int64_t gopBase_ = 0;      // first display period of the current GOP
    int64_t previousBase_ = 0; // of the GOP before (for B pictures moved back into it)
    int32_t sinceI_ = 0;       // coded pictures (display order) since the last I picture
    bool started_ = false;
    bool flushed_ = false;
};

}  // namespace mpeg1enc
