// Automatic search level: one decision per GOP start from the host's load
// measure; raise after repeated high readings, lower at once on low ones.
#include "interface/encoder.h"
#include "platform/clock.h"
#include "sequencing/sequencing.h"

namespace mpeg1enc {

void AdaptSearchLevel(Mpeg1Encoder& e, int32_t loadMeasure) {
    if (e.lastGopTick == 0) {  // the first GOP start only arms the adaptation
        e.lastGopTick = SystemTickMs();
        return;
    }
    const int32_t m = e.searchLevel;
    int32_t n = m;
    if (loadMeasure > 25) {
        if (m <= 6) {
            ++e.levelRaiseCounter;
            if (e.levelRaiseCounter >= 4) n = m + 1;
        }
    } else if (loadMeasure < 18) {
        if (m > 0) n = m - 1;
        if (loadMeasure < 10 && m > 1) n = m - 2;
    }
    if (n != m) {
        IMpeg1Encoder& self = e;
        self.SetSearchLevel(n);
        if (e.forceCodeEveryBlockFlag) self.ForceCodeEveryBlock();
        e.Reconfigure();
        e.levelRaiseCounter = 0;
    }
    e.lastGopTick = SystemTickMs();
}

}  // namespace mpeg1enc
