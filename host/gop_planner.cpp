#include "gop_planner.h"

#include <algorithm>

namespace mpeg1enc {

namespace {
float Weight(const TypeWeights& w, char t) { return t == 'I' ? w.i : t == 'P' ? w.p : w.b; }
}  // namespace

bool PlanGops(const GopSettings& s, int32_t frameCount, GopPlan* plan, TypeWeights weights) {
    plan->pictures.clear();
    plan->gopPictureCount = 0;
    const std::string& pat = s.pattern;
    if (pat.empty() || pat[0] != 'I') return false;
    for (char c : pat)
        if (c != 'I' && c != 'P' && c != 'B') return false;
    const int32_t n = static_cast<int32_t>(pat.size());
    const int32_t periods = 1 + (s.repeatCount > 0 ? s.repeatCount : 0);
    plan->gopPictureCount = n * periods;

    for (int32_t gopFirst = 0; gopFirst < frameCount; gopFirst += n) {
        const int32_t length = std::min(n, frameCount - gopFirst);
        // Display-order types; B pictures with no anchor after them in this
        // GOP would need the next GOP, so the last picture becomes an anchor.
        std::string types = pat.substr(0, static_cast<std::size_t>(length));
        if (types.back() == 'B') types.back() = 'P';
        // Trailing Bs before that anchor are fine; a B run can only follow an anchor.
        std::vector<int32_t> order;  // display offsets in coded order
        std::vector<int32_t> pendingB;
        for (int32_t k = 0; k < length; ++k) {
            if (types[static_cast<std::size_t>(k)] == 'B') {
                pendingB.push_back(k);
            } else {
                order.push_back(k);
                order.insert(order.end(), pendingB.begin(), pendingB.end());
                pendingB.clear();
            }
        }
        float remaining = 0.f;
        for (int32_t k = 0; k < length; ++k) remaining += Weight(weights, types[static_cast<std::size_t>(k)]);
        for (std::size_t j = 0; j < order.size(); ++j) {
            const int32_t k = order[j];
            PlannedPicture p;
            p.displayIndex = gopFirst + k;
            p.type = types[static_cast<std::size_t>(k)];
            p.gopStart = j == 0 ? 1 : 0;
            // Temporal references count display periods, skipped pictures included.
            p.temporalReference = static_cast<uint16_t>((k * periods) & 1023);
            p.forwardReference = p.type != 'I';
            p.backwardReference = p.type == 'B';
            const float w = Weight(weights, p.type);
            p.rateShare = remaining > 0.f ? w / remaining : 1.0f;
            remaining -= w;
            p.presentationTime = static_cast<int64_t>(static_cast<double>(p.displayIndex) * periods * 1e7 /
                                                      static_cast<double>(s.pictureRate));
            p.repeatCount = static_cast<uint16_t>(periods - 1);
            p.closedGop = 1;  // every B picture's references lie inside its GOP
            plan->pictures.push_back(p);
        }
    }
    return true;
}

}  // namespace mpeg1enc
