#include "planner.h"

#include <algorithm>

namespace mpeg1enc {

void Planner::ReleaseHeld() {
    for (const PlannedFrame& f : held_) ready_.push_back(f);
    held_.clear();
}

void Planner::AssignReference(PlannedFrame& f, int64_t base) const {
    f.temporalReference = static_cast<uint16_t>((f.period - base) & 1023);
    f.forwardReference = f.type != 'I';
    f.backwardReference = f.type == 'B';
}

void Planner::CloseGroup(PlannedFrame anchor) {
    ReleaseHeld();
    AssignReference(anchor, gopBase_);
    held_.push_back(anchor);
    for (PlannedFrame b : waiting_) {
        b.type = 'B';
        AssignReference(b, gopBase_);
        held_.push_back(b);
    }
    waiting_.clear();
    if (!config_.holdNewest) ReleaseHeld();
}

void Planner::Push(int64_t id, bool sceneCut) {
    ReleaseHeld();
    PlannedFrame f;
    f.id = id;
    f.period = nextPeriod_++;
    const bool intra = !started_ || sceneCut || sinceI_ >= config_.gopLength;
    started_ = true;
    if (intra) {
        if (config_.closedGop && !waiting_.empty()) {
            // The GOP ends with an anchor: the last waiting picture.
            PlannedFrame last = waiting_.back();
            waiting_.pop_back();
            last.type = 'P';
            CloseGroup(last);
            ReleaseHeld();
        }
        previousBase_ = gopBase_;
        gopBase_ = waiting_.empty() ? f.period : waiting_.front().period;
        f.type = 'I';
        f.gopStart = true;
        f.closedGop = waiting_.empty();
        f.gopFirstPeriod = gopBase_;
        sinceI_ = 1;
        CloseGroup(f);
        return;
    }
    const int32_t position = sinceI_++;
    const bool anchor = config_.bFrames == 0 || static_cast<int32_t>(waiting_.size()) >= config_.bFrames ||
                        (config_.closedGop && position == config_.gopLength - 1);
    if (anchor) {
        f.type = 'P';
        CloseGroup(f);
    } else {
        f.type = 'B';
        waiting_.push_back(f);
    }
}

bool Planner::Repeat(bool countsInGop) {
    if (!config_.allowRepeats || !config_.holdNewest || !started_ || flushed_) return false;
    // Counted in the GOP, a repeat that would make the GOP twice its length
    // (and 24 pictures at least) is coded as a picture, which starts the
    // next GOP: a still input keeps I pictures, and so seek points.  Not at
    // the GOP's length itself: a repeat coded as an I picture costs what a
    // new picture does (camera clips made from 15 pictures/s: BD-rate +3%).
    if (countsInGop && sinceI_ >= std::max(2 * config_.gopLength, kLongestRepeatedGop)) return false;
    if (!waiting_.empty()) {
        // The repeated picture waits as a B picture: code it and the B
        // pictures before it as P pictures, in display order.
        ReleaseHeld();
        for (PlannedFrame w : waiting_) {
            w.type = 'P';
            AssignReference(w, gopBase_);
            held_.push_back(w);
        }
        waiting_.clear();
        PlannedFrame last = held_.back();
        held_.pop_back();
        ReleaseHeld();
        held_.push_back(last);
    } else if (held_.size() > 1) {
        // The repeated picture is the anchor of the held group; the B
        // pictures coded after it become P pictures coded before it.
        PlannedFrame anchor = held_.front();
        std::vector<PlannedFrame> before(held_.begin() + 1, held_.end());
        held_.clear();
        const bool leading = anchor.gopStart;  // they were the new GOP's leading B pictures
        if (leading) {
            gopBase_ = anchor.period;
            anchor.closedGop = true;
            anchor.gopFirstPeriod = gopBase_;
            AssignReference(anchor, gopBase_);
        }
        for (PlannedFrame b : before) {
            b.type = 'P';
            AssignReference(b, leading ? previousBase_ : gopBase_);
            ready_.push_back(b);
        }
        held_.push_back(anchor);
    } else if (held_.empty()) {
        return false;
    }
    PlannedFrame& target = held_.back();
    if (target.repeatCount >= 65535) return false;
    ++target.repeatCount;
    ++nextPeriod_;
    if (countsInGop) ++sinceI_;
    return true;
}

void Planner::Flush() {
    ReleaseHeld();
    if (!waiting_.empty()) {
        PlannedFrame last = waiting_.back();
        waiting_.pop_back();
        last.type = 'P';
        CloseGroup(last);
        ReleaseHeld();
    }
    flushed_ = true;
}

bool Planner::Pop(PlannedFrame* frame) {
    if (ready_.empty()) return false;
    *frame = ready_.front();
    ready_.pop_front();
    return true;
}

}  // namespace mpeg1enc
