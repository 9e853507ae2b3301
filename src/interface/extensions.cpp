/*
 * Gives a host access to encoder state that the public interface does not offer. Each function
 * taking an encoder first converts the interface pointer to the concrete class; if that fails,
 * setters do nothing and getters return zeros or null. Out-of-range overrides are stored as 0,
 * which Open reads as a request to derive the value itself. Other calls go straight to the rate
 * controller or the motion analyser, and the picture getters return pointers into memory the
 * encoder owns.
 */
#include "interface/extensions.h"

#include <algorithm>

#include "interface/encoder.h"

namespace mpeg1enc {

namespace {
// The cast yields null for a null pointer as well as for another implementation, so callers test
// the result before using it.
Mpeg1Encoder* Own(IMpeg1Encoder* encoder) { return dynamic_cast<Mpeg1Encoder*>(encoder); }
}  // namespace

// The product is formed in 64 bits because it outgrows 32 at ordinary rates. For 1150000 bit/s,
// 837378 + 1024 = 838402 bits, and dividing by 16384 gives code 51. Very low rates would give 0
// and are raised to 1.
int32_t LargestDescribableVbvSizeCode(int32_t bitRate) {
    // The first vbv_delay describes a buffer holding V - 1024 bits.
    const int64_t code = (static_cast<int64_t>(bitRate) * 65534 / 90000 + 1024) / 16384;
    return static_cast<int32_t>(std::max<int64_t>(code, 1));
}

void SetVbvSizeCodeOverride(IMpeg1Encoder* encoder, int32_t sizeCode) {
    // An unusable code is not clamped: 2000 becomes 0, not 1023.
    if (Mpeg1Encoder* e = Own(encoder)) e->vbvSizeCodeOverride = sizeCode >= 0 && sizeCode <= 1023 ? sizeCode : 0;
}

void SetPelAspectCodeOverride(IMpeg1Encoder* encoder, int32_t code) {
    if (Mpeg1Encoder* e = Own(encoder)) e->pelAspectCodeOverride = code >= 0 && code <= 14 ? code : 0;
}

void SetPictureRateCodeOverride(IMpeg1Encoder* encoder, int32_t code) {
    if (Mpeg1Encoder* e = Own(encoder)) e->pictureRateCodeOverride = code >= 0 && code <= 8 ? code : 0;
}

void SetRateControlGopCounts(IMpeg1Encoder* encoder, int32_t i, int32_t p, int32_t b) {
    Mpeg1Encoder* e = Own(encoder);
    if (!e) return;
    // Each count is bounded before the sum is formed, so the sum stays within 3 * 4096 and cannot
    // overflow.
    const bool usable = i >= 0 && p >= 0 && b >= 0 && i <= kMaxRateControlGop && p <= kMaxRateControlGop &&
                        b <= kMaxRateControlGop && i + p + b > 0;
    // One bad count clears all three, since Open replaces the pattern's counts as soon as the sum
    // is above 0.
    e->rateControlGopCounts[0] = usable ? i : 0;
    e->rateControlGopCounts[1] = usable ? p : 0;
    e->rateControlGopCounts[2] = usable ? b : 0;
}

void RefuseConstrainedFlag(IMpeg1Encoder* encoder, bool refused) {
    if (Mpeg1Encoder* e = Own(encoder)) e->constrainedFlagRefused = refused;
}

void SetCodingProfile(IMpeg1Encoder* encoder, CodingProfile profile) {
    if (Mpeg1Encoder* e = Own(encoder)) e->codingProfile = profile;
}

void SetRateDistortionDecisions(IMpeg1Encoder* encoder, bool on) {
    if (Mpeg1Encoder* e = Own(encoder)) e->rdDecisions = on;
}

void SetLastMacroblockGuard(IMpeg1Encoder* encoder, bool on) {
    if (Mpeg1Encoder* e = Own(encoder)) e->lastMacroblockGuard = on;
}

void SetTrellisQuantisation(IMpeg1Encoder* encoder, bool on) {
    if (Mpeg1Encoder* e = Own(encoder)) e->trellisQuantisation = on;
}

void SetStreamPeriodsLeft(IMpeg1Encoder* encoder, int64_t periods) {
    if (Mpeg1Encoder* e = Own(encoder)) e->ctx.rate.SetPeriodsLeft(periods);
}

void SetMotionSearchThreads(IMpeg1Encoder* encoder, int32_t threads) {
    if (Mpeg1Encoder* e = Own(encoder)) e->analyser.SetThreads(threads);
}

RateReport GetRateReport(IMpeg1Encoder* encoder, char type) {
    RateReport r;
    Mpeg1Encoder* e = Own(encoder);
    if (!e || !e->ctx.rate.IsActive()) return r;
    r.averageQuantiser = e->ctx.rate.AverageQuantiser(type);
    r.vbvOccupancy = e->ctx.rate.VbvOccupancy();
    r.vbvSize = e->ctx.rate.VbvSize();
    r.bitsPerPicture = e->ctx.rate.BitsPerPicture();
    // The other policy leaves the field at 0. The cap of 1e9 keeps the double within int32_t range
    // before the cast.
    if (e->ctx.rate.Policy() == MbQuantiserPolicy::kSteady)
        r.intraLeastBits = static_cast<int32_t>(std::min(e->ctx.rate.IntraFloorBits(), 1e9));
    return r;
}

void ExpectIntraSoon(IMpeg1Encoder* encoder) {
    if (Mpeg1Encoder* e = Own(encoder)) e->ctx.rate.ExpectIntraSoon();
}

void KeepIntendedBPictures(IMpeg1Encoder* encoder, bool keep) {
    if (Mpeg1Encoder* e = Own(encoder)) {
        e->keepIntendedB = keep;
        // Dropping the kept picture makes sure that switching this on again cannot return an old
        // one.
        if (!keep) e->intendedB.clear();
    }
}

// The pointer refers to the encoder's own vector, which Close and switching the option off both
// clear.
const uint8_t* IntendedBPicture(IMpeg1Encoder* encoder) {
    Mpeg1Encoder* e = Own(encoder);
    return e && e->keepIntendedB && !e->intendedB.empty() ? e->intendedB.data() : nullptr;
}

const uint8_t* DecodedPicturePlanes(IMpeg1Encoder* encoder) {
    Mpeg1Encoder* e = Own(encoder);
    if (!e || !e->SessionOpen() || e->lastPictureStill) return nullptr;
    // A B picture is not reconstructed, so the current slot does not hold it and only the kept
    // copy can be returned.
    if (e->currentType == 'B') return IntendedBPicture(encoder);
    // This is one of the frame buffers that Close and a new Open release, so it must not be used
    // after either.
    return e->currentSlot.buffer;
}

}  // namespace mpeg1enc
