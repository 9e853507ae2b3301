/*
 * Turns textual key and value pairs into an Mpeg1encSettings, then checks the finished struct and
 * resolves it into a CheckedSettings. A caller starts from DefaultSettings, applies keys one at a
 * time with ParseSetting, and ends with CheckSettings. ParseSetting judges a key alone, since the
 * keys it depends on may still follow; limits that join several fields, such as B pictures against
 * GOP length or buffer against bit rate, are left to CheckSettings. Keys act in the order given,
 * so a preset overwrites its fields set earlier and can itself be adjusted by later keys.
 */
#include "settings.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "interface/extensions.h"

namespace mpeg1enc {

namespace {

constexpr int32_t kMaxBitRate = 104857600;
// Applied in CheckSettings only, and there not to still pictures nor to 0, which selects fixed
// quantisers. ParseSetting accepts smaller rates because the mode key may come later.
constexpr int32_t kMinBitRate = 16000;
constexpr int32_t kVbvUnit = 16384;           // bits per vbv_buffer_size step
// The vbv_buffer_size field of the sequence header has 10 bits, so 1023 is its largest code:
// 16760832 bits, or 2046 KiB.
constexpr int32_t kMaxVbvBits = 1023 * kVbvUnit;
constexpr int32_t kVcdVbvCode = 20;           // 40 KiB
constexpr int32_t kMaxThreads = 64;

// Folds ASCII letters only, so the result does not depend on the locale. Keys and keyword values
// are compared in this form; error texts quote the value as it was typed.
std::string Lower(std::string s) {
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
}

// Accepts an optional sign followed by decimal digits and nothing else: "+31" is 31, while "3 "
// and "0x3" are refused. *out is written only on success. lo and hi must lie within int32_t, since
// the range check is what makes the narrowing cast lossless.
bool ParseInt(const std::string& text, int64_t lo, int64_t hi, int32_t* out) {
    // At most 12 characters keeps the number far inside int64_t, so atoll cannot overflow before
    // the range check.
    if (text.empty() || text.size() > 12) return false;
    std::size_t i = text[0] == '-' || text[0] == '+' ? 1 : 0;
    // A sign without digits would otherwise pass the digit loop and read as 0.
    if (i == text.size()) return false;
    for (std::size_t j = i; j < text.size(); ++j)
        if (text[j] < '0' || text[j] > '9') return false;
    const int64_t v = std::atoll(text.c_str());
    if (v < lo || v > hi) return false;
    *out = static_cast<int32_t>(v);
    return true;
}

// Stores exactly 0 or 1, the two values CheckSettings accepts for flags; other numbers such as "2"
// are refused.
bool ParseBool(const std::string& text, int32_t* out) {
    const std::string t = Lower(text);
    if (t == "1" || t == "yes" || t == "on" || t == "true") *out = 1;
    else if (t == "0" || t == "no" || t == "off" || t == "false") *out = 0;
    else return false;
    return true;
}

// Empty parts are kept, so the count of parts is one more than the count of separators: "8,,9"
// gives three parts, the middle one empty, which ParseInt then refuses. Empty text gives one empty
// part.
std::vector<std::string> Split(const std::string& text, char sep) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    for (;;) {
        const std::size_t at = text.find(sep, start);
        parts.push_back(text.substr(start, at == std::string::npos ? std::string::npos : at - start));
        if (at == std::string::npos) return parts;
        start = at + 1;
    }
}

std::string Fail(const std::string& key, const std::string& why) { return key + ": " + why; }

}  // namespace

// Reads a decimal number with an optional k or M suffix in integer arithmetic, so that no fraction
// is rounded. With kilo 1000, "1.5M" becomes mantissa 15 and scale 10, and 15 * 1000000 / 10 is
// 1500000. A sign is refused, as it is no digit. *value is written only on success.
bool ParseScaled(const std::string& text, int64_t kilo, int64_t* value) {
    if (text.empty() || text.size() > 20) return false;
    std::string t = text;
    int64_t unit = 1;
    const char last = t.back();
    if (last == 'k' || last == 'K') unit = kilo;
    else if (last == 'm' || last == 'M') unit = kilo * kilo;
    // The unit doubles as the mark that a suffix was found, which works because the callers pass a
    // kilo of 1000 or 1024, not 1.
    if (unit != 1) t.pop_back();
    // Only the first dot splits the number; a second one stays in frac and fails the digit check.
    const std::size_t dot = t.find('.');
    const std::string whole = t.substr(0, dot);
    const std::string frac = dot == std::string::npos ? "" : t.substr(dot + 1);
    // One side of the dot may be empty, so "5." and ".5k" (500 with kilo 1000) are accepted, but a
    // lone "." or "k" is not.
    if (whole.empty() && frac.empty()) return false;
    for (char c : whole + frac)
        if (c < '0' || c > '9') return false;
    if (whole.size() > 10 || frac.size() > 6) return false;
    int64_t scale = 1;
    for (std::size_t i = 0; i < frac.size(); ++i) scale *= 10;
    const int64_t mantissa = (whole.empty() ? 0 : std::atoll(whole.c_str())) * scale +
                             (frac.empty() ? 0 : std::atoll(frac.c_str()));
    // Whole units only: "1.5" bits is refused, "1.5k" is 1500.
    if ((mantissa * unit) % scale != 0) return false;
    *value = mantissa * unit / scale;
    return true;
}

// Reads a buffer size and returns bits, taking bytes unless a bit suffix is present. "40KiB" is
// rewritten to "40k", read as 40960 bytes and returned as 327680 bits; "327680bit" gives the same.
// With a bit suffix k still means 1024, so "40kbit" is 40960 bits. The long suffixes are matched
// with their case: "40kib" is refused.
bool ParseVbvBits(const std::string& text, int64_t* bits) {
    std::string t = text;
    int64_t perUnit = 8;  // bytes
    // Removes the suffix from t and reports whether it did. A suffix with nothing before it is
    // left in place, so that the number parser refuses it.
    auto strip = [&](const char* suffix) {
        const std::size_t n = std::strlen(suffix);
        if (t.size() <= n || t.compare(t.size() - n, n, suffix) != 0) return false;
        t.erase(t.size() - n);
        return true;
    };
    if (strip("bits") || strip("bit")) perUnit = 1;
    else if (strip("KiB")) t += "k";
    else if (strip("MiB")) t += "M";
    int64_t value = 0;
    // The bound of 2^40 is tested before the multiplication by up to 8, which keeps the product
    // within int64_t. The tighter limit of the stream is the caller's to check.
    if (!ParseScaled(t, 1024, &value) || value > (int64_t{1} << 40)) return false;
    *bits = value * perUnit;
    return true;
}

void DefaultSettings(Mpeg1encSettings* s) {
    // Fields not assigned below, web_player_safe, low_delay, expected_pictures and pel_aspect_code
    // among them, take their default of 0 from here, and so do the reserved ones, which
    // CheckSettings requires to be zero.
    std::memset(s, 0, sizeof *s);
    s->width = 352;
    s->height = 288;
    s->rate_num = 25;
    s->rate_den = 1;
    s->rate_policy = MPEG1ENC_RATE_EXACT;
    s->aspect = MPEG1ENC_ASPECT_4_3;
    s->bit_rate = 1150000;
    s->vbv_buffer_size = 0;
    // Range checked by CheckSettings even when a bit rate is set, so they must hold valid scales
    // in either case.
    s->qscale_i = s->qscale_p = s->qscale_b = 8;
    // Resolved in CheckSettings by the coding profile: 12 for classic, 18 otherwise, so 18 with
    // the defaults here.
    s->gop_length = MPEG1ENC_GOP_AUTO;
    s->b_frames = 2;
    s->closed_gop = 0;
    s->search_level = 7;  // its wide half-sample band gains up to 0.7 dB over 5 for ~5% more time
    s->coding_mode = MPEG1ENC_MODE_MOTION;
    s->scene_cut = 1;
    s->detect_repeats = MPEG1ENC_REPEATS_AUTO;
    s->constrained = 0;
    s->threads = 0;
    s->coding = MPEG1ENC_CODING_DEFAULT;
    s->rd = 0;
}

// Writes only the fields listed for the preset and leaves the others as they were, so applying a
// second preset does not undo all of the first. An unknown name returns false with *s unchanged.
bool ApplyPreset(Mpeg1encSettings* s, const std::string& name) {
    const std::string n = Lower(name);
    if (n == "vcd-pal" || n == "vcd-ntsc") {
        const bool pal = n == "vcd-pal";
        s->width = 352;
        // Both forms fit the 9900 macroblocks/s that CheckSettings allows: 352x288 has 396
        // macroblocks, times 25 is 9900; 352x240 has 330, times 30000/1001 is about 9890.
        s->height = pal ? 288 : 240;
        s->rate_num = pal ? 25 : 30000;
        s->rate_den = pal ? 1 : 1001;
        s->aspect = MPEG1ENC_ASPECT_4_3;
        s->bit_rate = 1150000;
        s->vbv_buffer_size = kVcdVbvCode * kVbvUnit;
        // Both lengths last about 0.6 s at their picture rate.
        s->gop_length = pal ? 15 : 18;
        s->b_frames = 2;
        s->coding_mode = MPEG1ENC_MODE_MOTION;
        s->search_level = 0;  // f_code 4: the constrained parameters allow no more
        s->constrained = 1;
        return true;
    }
    // web_player_safe also has effects in CheckSettings: automatic repeat detection stays off, and
    // large pictures without a given buffer size get one chosen there.
    if (n == "jsmpeg") {
        // Web players decode anchors only and start at any GOP.
        s->web_player_safe = 1;
        s->b_frames = 0;
        s->gop_length = 10;
        s->closed_gop = 1;
        s->coding_mode = MPEG1ENC_MODE_MOTION;
        return true;
    }
    if (n == "fast") {
        s->search_level = 1;
        s->b_frames = 2;
        s->coding_mode = MPEG1ENC_MODE_MOTION;
        // The classic profile also changes what CheckSettings derives: an automatic GOP is 12
        // pictures, automatic repeat detection is off, and the GOP length is held to
        // kMaxPatternGop.
        s->coding = MPEG1ENC_CODING_CLASSIC;
        return true;
    }
    if (n == "best") {
        // Time for quality: the enhanced decisions, B macroblocks chosen by
        // rate and distortion.
        s->search_level = 7;
        s->b_frames = 2;
        s->coding_mode = MPEG1ENC_MODE_MOTION;
        s->coding = MPEG1ENC_CODING_ENHANCED;
        s->rd = 1;
        return true;
    }
    return false;
}

// Applies one key to *settings, or fills *error and returns false. Keywords are compared in lower
// case, while the numeric parsers receive the value as typed. Success means only that this value
// is well formed and in its own range; the combination still has to pass CheckSettings.
bool ParseSetting(Mpeg1encSettings* settings, const std::string& key, const std::string& value,
                  std::string* error) {
    // Work is done on a copy that is stored back only at the end, so a failing key changes
    // nothing. This matters for keys that write several fields: "352xabc" has already set the
    // width when its height is refused.
    Mpeg1encSettings s = *settings;
    const std::string k = Lower(key);
    const std::string v = Lower(value);
    // Returns false so that each branch can report and leave in one statement.
    auto bad = [&](const std::string& why) {
        *error = Fail(key, "\"" + value + "\" " + why);
        return false;
    };
    if (k == "bitrate" || k == "b") {
        int64_t b;
        if (!ParseScaled(value, 1000, &b) || b > kMaxBitRate)
            return bad("is not a bit rate (bits/s, k = 1000, M = 1000000, at most 104857600; 0 for fixed quantisers)");
        s.bit_rate = static_cast<int32_t>(b);
    } else if (k == "qscale" || k == "q") {
        const std::vector<std::string> parts = Split(value, ',');
        int32_t q[3];
        // The count has to be checked before the loop, since q holds three entries.
        if (parts.size() != 1 && parts.size() != 3) return bad("must be one scale or three (I,P,B)");
        for (std::size_t i = 0; i < parts.size(); ++i)
            if (!ParseInt(parts[i], 1, 31, &q[i])) return bad("holds a quantiser scale outside 1..31");
        // One scale serves all three picture types: "8" gives 8, 8, 8.
        if (parts.size() == 1) q[1] = q[2] = q[0];
        s.qscale_i = q[0];
        s.qscale_p = q[1];
        s.qscale_b = q[2];
    } else if (k == "gop" || k == "g") {
        if (v == "auto") s.gop_length = MPEG1ENC_GOP_AUTO;
        else if (!ParseInt(value, 1, kMaxGopLength, &s.gop_length))
            return bad("is not a GOP length in 1..600, or auto");
    } else if (k == "bframes") {
        // Whether the count fits the GOP is decided in CheckSettings, because the gop key may come
        // after this one.
        if (!ParseInt(value, 0, 34, &s.b_frames)) return bad("is not a count of B pictures in 0..34");
    } else if (k == "closed_gop") {
        if (!ParseBool(value, &s.closed_gop)) return bad("must be 0 or 1");
    } else if (k == "search") {
        // The numeric range includes -1, which is the number for auto, so "-1" and "auto" are both
        // accepted.
        if (v == "auto") s.search_level = MPEG1ENC_SEARCH_AUTO;
        else if (!ParseInt(value, -2, 8, &s.search_level)) return bad("must be a level 0..8, -2 (no search) or auto");
    } else if (k == "mode") {
        if (v == "motion" || v == "0") s.coding_mode = MPEG1ENC_MODE_MOTION;
        else if (v == "zero-motion" || v == "10") s.coding_mode = MPEG1ENC_MODE_ZERO_MOTION;
        else if (v == "still" || v == "2") s.coding_mode = MPEG1ENC_MODE_STILL;
        else return bad("must be motion, zero-motion or still (0, 10 or 2)");
    } else if (k == "web_player_safe") {
        if (!ParseBool(value, &s.web_player_safe)) return bad("must be 0 or 1");
    } else if (k == "low_delay") {
        if (!ParseBool(value, &s.low_delay)) return bad("must be 0 or 1");
    } else if (k == "expected_pictures") {
        if (!ParseInt(value, 0, 2147483647, &s.expected_pictures))
            return bad("is not a count of pictures (0: unknown)");
    } else if (k == "pel_aspect") {
        if (!ParseInt(value, 0, 14, &s.pel_aspect_code))
            return bad("must be a pel_aspect_ratio code 1..14, or 0 for the one aspect and size give");
    } else if (k == "aspect") {
        if (v == "4:3") s.aspect = MPEG1ENC_ASPECT_4_3;
        else if (v == "16:9") s.aspect = MPEG1ENC_ASPECT_16_9;
        else if (v == "square" || v == "1:1") s.aspect = MPEG1ENC_ASPECT_SQUARE;
        else return bad("must be 4:3, 16:9 or square");
    } else if (k == "fps" || k == "r") {
        if (!ParsePictureRate(value, &s.rate_num, &s.rate_den))
            return bad("is not a picture rate (25, 30000/1001, 29.97, ...)");
    } else if (k == "size" || k == "s") {
        // Searching the lower-case copy lets "352X288" pass. The test for a missing x must come
        // first, as x + 1 would otherwise wrap to 0. "352x288x2" fails because "288x2" is no
        // integer.
        const std::size_t x = v.find('x');
        if (x == std::string::npos || !ParseInt(v.substr(0, x), 1, 4095, &s.width) ||
            !ParseInt(v.substr(x + 1), 1, 4095, &s.height))
            return bad("is not a size WxH with both in 1..4095");
    } else if (k == "width") {
        if (!ParseInt(value, 1, 4095, &s.width)) return bad("is not a width in 1..4095");
    } else if (k == "height") {
        if (!ParseInt(value, 1, 4095, &s.height)) return bad("is not a height in 1..4095");
    } else if (k == "vbv") {
        // Bytes, k = 1024 and M = 1048576 ("40k" and "40KiB" are the 40 KiB
        // buffer of a Video CD), or bits with "bit".
        int64_t bits;
        // Takes value rather than v, since the KiB and MiB suffixes depend on their case. The
        // upper bound also makes the cast to 32 bits below lossless.
        if (!ParseVbvBits(value, &bits) || bits > kMaxVbvBits)
            return bad("is not a VBV buffer size (bytes; 40k or 40KiB for 40 KiB, 327680bit in bits; at most "
                       "2046k; 0 for the derived size)");
        // A bare number below one buffer unit was meant in another unit.
        const bool bare = !value.empty() && value.find_first_not_of("0123456789") == std::string::npos;
        // "40" is 320 bits, below one unit of 16384, and is refused with a hint; "2048" is exactly
        // one unit and passes. 0 keeps its meaning of a derived size, and a value with a suffix is
        // taken as meant.
        if (bare && bits > 0 && bits < kVbvUnit)
            return bad("is " + value + " bytes, too few to be meant: the key is in bytes, and " + value + "k (or " +
                       value + "KiB) is " + value + " KiB");
        s.vbv_buffer_size = static_cast<int32_t>(bits);
    } else if (k == "preset") {
        // The preset goes onto the copy, over whatever earlier keys set in the same fields.
        if (!ApplyPreset(&s, value)) return bad("is not a preset (vcd-pal, vcd-ntsc, jsmpeg, fast, best)");
    } else if (k == "rd") {
        if (!ParseBool(value, &s.rd)) return bad("must be 0 or 1");
    } else if (k == "coding") {
        if (v == "classic") s.coding = MPEG1ENC_CODING_CLASSIC;
        else if (v == "enhanced") s.coding = MPEG1ENC_CODING_ENHANCED;
        else if (v == "default") s.coding = MPEG1ENC_CODING_DEFAULT;
        else return bad("must be classic or enhanced");
    } else if (k == "scene_cut") {
        if (!ParseBool(value, &s.scene_cut)) return bad("must be 0 or 1");
    } else if (k == "detect_repeats") {
        if (v == "auto") s.detect_repeats = MPEG1ENC_REPEATS_AUTO;
        else if (!ParseBool(value, &s.detect_repeats)) return bad("must be 0, 1 or auto");
    } else if (k == "rate_policy") {
        if (v == "exact") s.rate_policy = MPEG1ENC_RATE_EXACT;
        else if (v == "decimate") s.rate_policy = MPEG1ENC_RATE_DECIMATE;
        else return bad("must be exact or decimate");
    } else if (k == "constrained") {
        if (!ParseBool(value, &s.constrained)) return bad("must be 0 or 1");
    } else if (k == "threads") {
        if (v == "auto") s.threads = 0;
        else if (!ParseInt(value, 0, kMaxThreads, &s.threads)) return bad("is not a thread count 0..64 (0: automatic)");
    } else {
        *error = Fail(key, "unknown setting");
        return false;
    }
    *settings = s;
    return true;
}

// Checks the struct as a whole, including values that were set without ParseSetting, and stops at
// the first fault. The order matters: the picture rate is planned before the buffer checks use it,
// and the GOP length is resolved before the B picture count is compared with it. *out is written
// only when everything passes, *error only on failure.
bool CheckSettings(const Mpeg1encSettings& s, CheckedSettings* out, std::string* error) {
    char text[320];
    // The arguments go through C varargs, so their types must match the format exactly; that is
    // why 64-bit values are cast to long long for %lld. A longer message is cut to the size of
    // text.
    auto fail = [&](const char* fmt, auto... args) {
        std::snprintf(text, sizeof text, fmt, args...);
        *error = text;
        return false;
    };
    CheckedSettings c;
    if (s.width < 1 || s.width > 4095 || s.height < 1 || s.height > 4095)
        return fail("size: %dx%d is outside 1..4095", s.width, s.height);
    if (s.rate_policy != MPEG1ENC_RATE_EXACT && s.rate_policy != MPEG1ENC_RATE_DECIMATE)
        return fail("rate_policy: %d is neither exact (0) nor decimate (1)", s.rate_policy);
    c.rate = PlanPictureRate(s.rate_num, s.rate_den, s.rate_policy);
    // Must precede the computations below, which divide by the planned codedNum.
    if (!c.rate.ok) {
        *error = c.rate.error;
        return false;
    }
    if (s.aspect < MPEG1ENC_ASPECT_4_3 || s.aspect > MPEG1ENC_ASPECT_SQUARE)
        return fail("aspect: %d is not 4:3 (0), 16:9 (1) or square (2)", s.aspect);
    // Still pictures are exempt from the minimum bit rate, may not give a buffer size, and end up
    // with neither B pictures nor repeats.
    const bool still = s.coding_mode == MPEG1ENC_MODE_STILL;
    if (s.coding_mode != MPEG1ENC_MODE_MOTION && s.coding_mode != MPEG1ENC_MODE_ZERO_MOTION && !still)
        return fail("mode: %d is not motion (0), zero-motion (10) or still (2)", s.coding_mode);
    if (s.bit_rate < 0 || s.bit_rate > kMaxBitRate)
        return fail("bitrate: %d is outside 0..%d", s.bit_rate, kMaxBitRate);
    if (!still && s.bit_rate > 0 && s.bit_rate < kMinBitRate)
        return fail("bitrate: %d bit/s is below the %d a rate-controlled stream needs", s.bit_rate, kMinBitRate);
    if (s.vbv_buffer_size < 0 || s.vbv_buffer_size > kMaxVbvBits)
        return fail("vbv: %d bits is outside 0..%d (2046 KiB)", s.vbv_buffer_size, kMaxVbvBits);
    if (s.vbv_buffer_size > 0 && still)
        return fail("vbv: still pictures size the buffer from the bit budget; leave it 0");
    // Rounds up to whole units, so the coded buffer is at least as large as asked: 327680 bits is
    // code 20, 1 bit is code 1, and 0 stays 0, meaning that no size was given.
    c.vbvSizeCode = (s.vbv_buffer_size + kVbvUnit - 1) / kVbvUnit;
    if (c.vbvSizeCode > 0 && s.bit_rate > 0 && !still) {
        // A larger buffer forces the variable-rate marker 0xFFFF into the
        // vbv_delay of a constant-rate stream.
        const int64_t largest = LargestDescribableVbvSizeCode(s.bit_rate);
        // vbv_delay is a 16-bit count of 90 kHz ticks, so it can describe less than 0.73 s of
        // filling, and a lower bit rate means a smaller largest buffer. Dividing bits by 8192
        // gives KiB for the message.
        if (c.vbvSizeCode > largest)
            return fail("vbv: %d bits takes longer to fill at %d bit/s than vbv_delay can describe; at most %lld bits "
                        "(%lld KiB)",
                        s.vbv_buffer_size, s.bit_rate, static_cast<long long>(largest * kVbvUnit),
                        static_cast<long long>(largest * kVbvUnit / 8192));
        // Between two pictures a period's bits arrive; a buffer that cannot
        // take them and a unit more overflows or, once the rate control
        // makes up for that, underflows.
        const int64_t period = (static_cast<int64_t>(s.bit_rate) * c.rate.codedDen + c.rate.codedNum - 1) /
                               c.rate.codedNum;
        // One period's bits plus one unit, rounded up to units. At 1150000 bit/s and 25 pictures/s
        // a period brings 46000 bits; with 16384 more that is 62384, which needs 4 units, or 65536
        // bits (8 KiB).
        const int64_t smallest = (period + kVbvUnit + kVbvUnit - 1) / kVbvUnit;
        if (c.vbvSizeCode < smallest)
            return fail("vbv: %d bits is too small at %d bit/s, where a picture period brings %lld bits; the "
                        "buffer needs at least %lld bits (%lld KiB)",
                        s.vbv_buffer_size, s.bit_rate, static_cast<long long>(period),
                        static_cast<long long>(smallest * kVbvUnit), static_cast<long long>(smallest * kVbvUnit / 8192));
    }
    const int32_t q[3] = {s.qscale_i, s.qscale_p, s.qscale_b};
    for (int32_t v : q)
        if (v < 1 || v > 31) return fail("qscale: %d is outside 1..31", v);
    // Left to us, GOPs of 18 pictures with the enhanced coding: camera
    // clips at the default settings, CBR BD-rate against 12 -1.6% at
    // 352x288 (0.24 to 0.63 bit a sample) and -3.2% at 0.1 to 0.28, every
    // clip better, -0.45% at 720x576; the synthetic ones -8.8%.  I pictures
    // cost several P pictures' bits, and a seek point every 0.72 s (25
    // pictures/s) is still close.  The classic coding keeps its 12.
    constexpr int32_t kClassicGop = 12, kEnhancedGop = 18;
    // Only an explicit classic profile selects 12; the default profile counts as enhanced here.
    // The checks below use this resolved length, not s.gop_length.
    const int32_t gop = s.gop_length != MPEG1ENC_GOP_AUTO       ? s.gop_length
                        : s.coding == MPEG1ENC_CODING_CLASSIC ? kClassicGop
                                                              : kEnhancedGop;
    if (gop < 1 || gop > kMaxGopLength)
        return fail("gop: %d is outside 1..%d, or auto (%d)", s.gop_length, kMaxGopLength, MPEG1ENC_GOP_AUTO);
    c.gopLength = gop;
    if (s.b_frames < 0 || s.b_frames >= gop || s.b_frames > kMaxBFrames)
        return fail("bframes: %d is outside 0..%d (less than the GOP length)", s.b_frames,
                    std::min(gop - 1, kMaxBFrames));
    // The two arrays run in parallel: a flag added to one needs its name at the same index in the
    // other.
    const int32_t flags[5] = {s.closed_gop, s.scene_cut, s.constrained, s.web_player_safe, s.low_delay};
    const char* names[5] = {"closed_gop", "scene_cut", "constrained", "web_player_safe", "low_delay"};
    for (int i = 0; i < 5; ++i)
        if (flags[i] != 0 && flags[i] != 1) return fail("%s: %d is neither 0 nor 1", names[i], flags[i]);
    if (s.detect_repeats != 0 && s.detect_repeats != 1 && s.detect_repeats != MPEG1ENC_REPEATS_AUTO)
        return fail("detect_repeats: %d is not 0, 1 or %d (auto)", s.detect_repeats, MPEG1ENC_REPEATS_AUTO);
    // Relies on the profile constants being consecutive, with default the lowest and enhanced the
    // highest.
    if (s.coding < MPEG1ENC_CODING_DEFAULT || s.coding > MPEG1ENC_CODING_ENHANCED)
        return fail("coding: %d is not a coding profile (0 default, 1 classic, 2 enhanced)", s.coding);
    if (s.rd != 0 && s.rd != 1) return fail("rd: %d is neither 0 nor 1", s.rd);
    if (s.expected_pictures < 0) return fail("expected_pictures: %d is below 0 (0: unknown)", s.expected_pictures);
    // The rate control keeps a GOP's bits in 32 bits.
    if (s.bit_rate > 0 && static_cast<double>(gop) * c.rate.multiple * s.bit_rate * c.rate.codedDen /
                                  c.rate.codedNum >= 2147483647.0)
        return fail("gop: %d pictures at %d bit/s hold more than 2^31 bits; give a shorter GOP", gop,
                    s.bit_rate);
    if (gop > kMaxPatternGop && s.coding == MPEG1ENC_CODING_CLASSIC)
        return fail("gop: %d pictures needs the enhanced coding: the classic coding plans its rate over a GOP "
                    "pattern, which holds at most %d pictures",
                    gop, kMaxPatternGop);
    if (s.threads < 0 || s.threads > kMaxThreads)
        return fail("threads: %d is outside 0..%d (0: automatic)", s.threads, kMaxThreads);
    if (s.search_level < -2 || s.search_level > 8)
        return fail("search: %d is not a level 0..8, -2 or auto (-1)", s.search_level);
    // Non-zero reserved fields are refused, so a caller that fills the struct by hand has to clear
    // it first, as DefaultSettings does.
    for (int32_t r : s.reserved)
        if (r != 0) return fail("reserved: must be zero");

    // Partial macroblocks count as whole ones: 352x288 gives 22 * 18 = 396.
    const int32_t mbCount = ((s.width + 15) / 16) * ((s.height + 15) / 16);
    // Skipped pictures need two macroblocks, and the still path codes none.
    c.repeatsUsable = !still && mbCount >= 2;
    // Input that repeats pictures (a lower rate converted up, held frames)
    // then costs next to nothing where it repeats: camera clips made from
    // 15 pictures/s, +0.6 dB at 352x288.  Live streams would wait a picture
    // to see; the classic coding, constrained (Video CD) and web player
    // streams keep what they always made (their players were never shown
    // skipped pictures).
    const bool autoRepeats =
        s.coding != MPEG1ENC_CODING_CLASSIC && !s.low_delay && !s.constrained && !s.web_player_safe;
    // An explicit 1 overrides the exclusions for automatic detection but not repeatsUsable: for
    // still mode or a single macroblock the request is dropped without an error.
    c.detectRepeats =
        c.repeatsUsable && (s.detect_repeats == 1 || (s.detect_repeats == MPEG1ENC_REPEATS_AUTO && autoRepeats));
    // A skipped picture repeats the newest anchor, so a rate coded through
    // skipped pictures codes no B pictures.
    c.bFrames = still || c.rate.multiple > 1 ? 0 : s.b_frames;

    // The limits apply to the size rounded up to macroblocks and to the planned coded rate, which
    // need not equal the input rate.
    if (s.constrained) {
        const int32_t pw = (s.width + 15) & ~15, ph = (s.height + 15) & ~15;
        const double rate = static_cast<double>(c.rate.codedNum) / c.rate.codedDen;
        if (pw > 768 || ph > 576 || mbCount > 396)
            return fail("constrained: %dx%d is larger than 768x576 or 396 macroblocks", s.width, s.height);
        // The half above the limit, here and in the macroblock rate, keeps fractional rates and
        // rounding from failing a stream exactly at it: 396 macroblocks at 25 pictures/s is 9900
        // and passes.
        if (rate > 30.5)
            return fail("constrained: %.3f pictures/s is above the 30 a constrained stream may have", rate);
        if (mbCount * rate > 9900.5)
            return fail("constrained: %d macroblocks at %.3f pictures/s exceed 9900 macroblocks/s", mbCount, rate);
        // Unlike the general check, this refuses 0, so constrained streams cannot use fixed
        // quantisers.
        if (s.bit_rate <= 0 || s.bit_rate > 1856000)
            return fail("constrained: bitrate %d is outside 1..1856000 bit/s", s.bit_rate);
        if (c.vbvSizeCode > kVcdVbvCode)
            return fail("constrained: vbv %d bits is above 40 KiB (327680 bits)", s.vbv_buffer_size);
        // Auto and the default level 7 are refused as well, so setting constrained alone on the
        // defaults fails until search is set too.
        if (s.search_level != 0 && s.search_level != -2)
            return fail("search: %d gives f_code 5; constrained streams need level 0 or -2 (f_code 4 or less)",
                        s.search_level);
        // Fills in only a size that was left at 0; a smaller explicit one is kept.
        if (c.vbvSizeCode == 0) c.vbvSizeCode = kVcdVbvCode;
    }
    // JSMpeg's player holds 512 KiB of video: pictures of the largest sizes,
    // whose buffer the encoder would make 576 KiB, get half the player's.
    constexpr int32_t kWebPlayerVbvCode = 128;  // 256 KiB
    // Uses the size rounded up to macroblocks. 720x576 is exactly 414720 and so not above the
    // threshold below; 1280x720, at 921600, is. The smaller of the two codes is then taken, so
    // that a low bit rate still gets a buffer vbv_delay can describe.
    const int64_t luma = static_cast<int64_t>((s.width + 15) & ~15) * ((s.height + 15) & ~15);
    if (s.web_player_safe && c.vbvSizeCode == 0 && s.bit_rate > 0 && !still && luma > 414720)
        c.vbvSizeCode = std::min<int32_t>(kWebPlayerVbvCode, LargestDescribableVbvSizeCode(s.bit_rate));
    if (s.pel_aspect_code < 0 || s.pel_aspect_code > 14)
        return fail("pel_aspect: %d is not a pel_aspect_ratio code 1..14 (or 0)", s.pel_aspect_code);
    if (s.aspect == MPEG1ENC_ASPECT_SQUARE) c.pelAspectCode = 1;
    // Comes after the square case so that an explicit code wins over the aspect setting. When
    // neither applies, pelAspectCode keeps its initial value.
    if (s.pel_aspect_code > 0) c.pelAspectCode = s.pel_aspect_code;
    *out = c;
    return true;
}

}  // namespace mpeg1enc
