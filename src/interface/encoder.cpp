/*
 * Holds the encoder's settings and the plain calls of its interface. The constructor sets defaults
 * for 352x288 at 29.97 pictures per second and uses the host's own setters for the GOP pattern and
 * search level. Setters write straight into the object's fields; those that check their argument
 * leave the old value when they refuse it. Search presets and the force and release calls share
 * codeEveryBlock, so their order matters. Header checks are passed on to free functions.
 */
#include "interface/encoder.h"

#include <cstring>
#include <new>

#include "inspect/sequence_header_check.h"

namespace mpeg1enc {

namespace {
constexpr const char* kDefaultGopPattern = "IBBPBBPBBPBBPBBP";
// gopPattern has 36 bytes, which leaves one for the terminator.
constexpr std::size_t kMaxGopPatternLength = 35;

// The lists are not the same: 0x3C11C and 0x3C200 occur only in this one and 0x21001 only in the
// second.
constexpr uint32_t kCapabilitiesA[] = {0x10409, 0x1C104, 0x1C106, 0x1C107, 0x1C10C, 0x1C10D, 0x1C10E,
                                       0x1C112, 0x1C115, 0x1C119, 0x1C11A, 0x1C11B, 0x1C122, 0x1C123,
                                       0x1DA7D, 0x1E000, 0x2C130, 0x3C11C, 0x3C200};
constexpr uint32_t kCapabilitiesB[] = {0x10409, 0x1C104, 0x1C106, 0x1C107, 0x1C10C, 0x1C10D,
                                       0x1C10E, 0x1C112, 0x1C115, 0x1C119, 0x1C11A, 0x1C11B,
                                       0x1C122, 0x1C123, 0x1DA7D, 0x1E000, 0x21001, 0x2C130};

template <std::size_t N>
int32_t InList(const uint32_t (&list)[N], uint32_t code) {
    for (uint32_t c : list)
        if (c == code) return 1;
    return 0;
}
}  // namespace

Mpeg1Encoder::Mpeg1Encoder() {
    bits.Init();
    FillDcSizeTable(dcSizeTable);
    ctx.geometry = FrameGeometry::ForSize(352, 288);
    frameWidth = 352;
    frameHeight = 288;
    integerRate = 30;
    pictureRate = 29.97f;
    aspectRatio = 4.0f / 3.0f;
    bitRate = 0;
    SetGopPattern(kDefaultGopPattern);
    vbvDelay = 0xFFFF;
    quantiserScaleI = quantiserScaleP = quantiserScaleB = 8;
    SetSearchLevel(1);
}

Mpeg1Encoder::~Mpeg1Encoder() {
    // Hosts call Close first; releasing here as well keeps a forgotten Close
    // from leaking the session's buffers.
    if (sessionOpen_ || frameBuffers[0]) ReleaseBuffers();
}

int32_t Mpeg1Encoder::QueryCapability(uint32_t code) { return InList(kCapabilitiesA, code); }
int32_t Mpeg1Encoder::QueryCapability2(uint32_t code) { return InList(kCapabilitiesB, code); }

int32_t Mpeg1Encoder::SetGopPattern(const char* pattern) {
    if (!pattern) return 0;
    const std::size_t n = std::strlen(pattern);
    if (n > kMaxGopPatternLength) return 0;
    for (std::size_t i = 0; i < n; ++i)
        if (pattern[i] != 'B' && pattern[i] != 'I' && pattern[i] != 'P') return 0;
    // Copied only once the whole pattern has passed, so a refused one changes nothing; n + 1 takes
    // the terminator along. The default's 16 letters set framesSinceGopStart to 15, an empty
    // pattern sets it to -1.
    std::memcpy(gopPattern, pattern, n + 1);
    framesSinceGopStart = static_cast<int32_t>(n) - 1;
    return 1;
}

// No size is passed, so the destination must have room for up to 36 bytes.
void Mpeg1Encoder::GetGopPattern(char* destination) {
    if (destination) std::memcpy(destination, gopPattern, std::strlen(gopPattern) + 1);
}

float Mpeg1Encoder::SetFrameRate(float rate) {
    // Written as a negation so that NaN is refused along with zero and negative rates; the answer
    // is then the rate still in force.
    if (!(rate > 0.0f)) return pictureRate;
    // 2147483520 is the largest float below 2^31; clamping from there on prevents an out-of-range
    // cast, which is undefined.
    int32_t r = rate >= 2147483520.0f ? INT32_MAX : static_cast<int32_t>(rate);
    // The cast truncates, so 23.976 gives 23 and is set to 24 here; 29.97 becomes 30 and 59.94
    // becomes 60. pictureRate keeps the fraction.
    if (r == 23) r = 24;
    else if (r == 29) r = 30;
    else if (r == 59) r = 60;
    integerRate = r;
    pictureRate = rate;
    return rate;
}

float Mpeg1Encoder::SetAspectRatio(float ratio) {
    aspectRatio = ratio;
    return ratio;
}

void Mpeg1Encoder::SetBitRate(int32_t bitsPerSecond) { bitRate = bitsPerSecond; }

void Mpeg1Encoder::SetQuantiserScales(int32_t i, int32_t p, int32_t b) {
    quantiserScaleI = i;
    quantiserScaleP = p;
    quantiserScaleB = b;
}

int32_t Mpeg1Encoder::SetFrameSize(int32_t width, int32_t height) {
    frameWidth = width;
    frameHeight = height;
    // Replaces the whole geometry, the active size included, so SetActiveSize has to come after
    // this call.
    ctx.geometry = FrameGeometry::ForSize(width, height);
    return 0;
}

int32_t Mpeg1Encoder::SetActiveSize(int32_t width, int32_t height) {
    ctx.geometry.activeWidth = width;
    ctx.geometry.activeHeight = height;
    return 0;
}

int32_t Mpeg1Encoder::GetPaddedSize(int32_t* width, int32_t* height) {
    if (width) *width = ctx.geometry.paddedWidth;
    if (height) *height = ctx.geometry.paddedHeight;
    return 0;
}

void Mpeg1Encoder::ApplyPreset(const SearchPreset& p) {
    skipSadThreshold = p.skipSadThreshold;
    codeEveryBlock = p.codeEveryBlock;
    interpolationSwitch = p.interpolationSwitch;
    ctx.searchRange = p.searchRange;
    ctx.searchRangeNeg = p.searchRangeNeg;
    forward = VectorCodeParams::FromFCode(p.fCode, p.fullPel);
    backward = forward;
    minBlockCoefficientsP = p.minBlockCoefficientsP;
    minBlockCoefficientsB = p.minBlockCoefficientsB;
    halfSampleSadMin = p.halfSampleSadMin;
    halfSampleSadMax = p.halfSampleSadMax;
}

void Mpeg1Encoder::SetSearchLevel(int32_t level) {
    // -1 sets the automatic flag and applies the preset of level 2.
    if (level == -1) {
        automaticLevel = 1;
        level = 2;
    }
    const SearchPreset p = PresetForLevel(level);
    ApplyPreset(p);
    // The preset's own level is kept, not the argument; GetSearchLevel and ReleaseCodeEveryBlock
    // go by it.
    searchLevel = p.storedLevel;
}

int32_t Mpeg1Encoder::GetSearchLevel() { return searchLevel; }
int32_t Mpeg1Encoder::ReservedQuery(int32_t) { return 0; }

int32_t Mpeg1Encoder::SetCodingMode(int32_t mode) {
    if (mode != 0 && mode != 2 && mode != 10) return 0;
    codingMode = mode;
    return 1;
}

int64_t Mpeg1Encoder::SetReserved64(int64_t value) { return value; }
void Mpeg1Encoder::SetGopPictureCount(int32_t count) { gopPictureCount = count; }
void Mpeg1Encoder::SetOptionFlag(uint8_t flag) { optionFlag = flag; }
uint32_t Mpeg1Encoder::GetOptionFlag() { return optionFlag; }
void Mpeg1Encoder::SetOptionValue(int32_t) {}

int32_t Mpeg1Encoder::ForceCodeEveryBlock() {
    forceCodeEveryBlockFlag = 1;
    codeEveryBlock = 1;
    return 1;
}

int32_t Mpeg1Encoder::ReleaseCodeEveryBlock() {
    forceCodeEveryBlockFlag = 0;
    // From level 3 up codeEveryBlock stays as it is; releasing clears it only at lower levels.
    if (searchLevel < 3) codeEveryBlock = 0;
    return searchLevel;
}

int32_t* Mpeg1Encoder::GetQuantiserStatistics(int32_t* out5) {
    if (out5) ctx.rate.GetStatistics(out5);
    return out5;
}

void Mpeg1Encoder::CountFrame() {}
void Mpeg1Encoder::NoOp30(int32_t) {}
void Mpeg1Encoder::NoOp31(int32_t) {}
void Mpeg1Encoder::NoOp32(int32_t) {}
void Mpeg1Encoder::NoOp33(int32_t) {}
void Mpeg1Encoder::NoOp34(int32_t) {}
void Mpeg1Encoder::NoOp37(int32_t) {}

int32_t Mpeg1Encoder::MatchSequenceHeader(SequenceHeaderRequest* request) {
    // The qualified name reaches the free function; without it the member would be found first and
    // call itself without end.
    return mpeg1enc::MatchSequenceHeader(request);
}

int32_t Mpeg1Encoder::ProbeSequenceHeader(SequenceHeaderRequest* request) {
    return mpeg1enc::ProbeSequenceHeader(request);
}

}  // namespace mpeg1enc

extern "C" MPEG1ENC_EXPORT IMpeg1Encoder* CreateTslMPEG1Encoder() {
    // With nothrow, a failed allocation of the object gives null instead of an exception. The
    // caller owns the result.
    return new (std::nothrow) mpeg1enc::Mpeg1Encoder();
}
