#include "interface/extensions.h"

#include "interface/encoder.h"

namespace mpeg1enc {

namespace {
Mpeg1Encoder* Own(IMpeg1Encoder* encoder) { return dynamic_cast<Mpeg1Encoder*>(encoder); }
}  // namespace

void SetVbvSizeCodeOverride(IMpeg1Encoder* encoder, int32_t sizeCode) {
    if (Mpeg1Encoder* e = Own(encoder)) e->vbvSizeCodeOverride = sizeCode >= 0 && sizeCode <= 1023 ? sizeCode : 0;
}

void SetPelAspectCodeOverride(IMpeg1Encoder* encoder, int32_t code) {
    if (Mpeg1Encoder* e = Own(encoder)) e->pelAspectCodeOverride = code >= 0 && code <= 14 ? code : 0;
}

void RefuseConstrainedFlag(IMpeg1Encoder* encoder, bool refused) {
    if (Mpeg1Encoder* e = Own(encoder)) e->constrainedFlagRefused = refused;
}

RateReport GetRateReport(IMpeg1Encoder* encoder, char type) {
    RateReport r;
    Mpeg1Encoder* e = Own(encoder);
    if (!e || !e->ctx.rate.IsActive()) return r;
    r.averageQuantiser = e->ctx.rate.AverageQuantiser(type);
    r.vbvOccupancy = e->ctx.rate.VbvOccupancy();
    r.vbvSize = e->ctx.rate.VbvSize();
    return r;
}

}  // namespace mpeg1enc
