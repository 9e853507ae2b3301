// Stand-in for the display-order host API while its implementation is not
// in this branch: the same functions over StreamEncoder, enough for the
// tool and its tests.  Built only when host/ has no host_api*.cpp.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "mpeg1enc/host.h"
#include "stream_encoder.h"

// Coded bytes pass through three places: the encoder's sink appends them to pending, the picture
// hook moves them into queue as one packet, and mpeg1enc_receive_packet moves the front packet
// into current.
struct Mpeg1encContext {
    mpeg1enc::StreamEncoder encoder;
    Mpeg1encSettings settings;
    std::vector<uint8_t> pending;  // bytes not yet in a packet
    std::deque<std::pair<Mpeg1encPacket, std::vector<uint8_t>>> queue;
    // Owns the bytes the last received packet points to.
    std::vector<uint8_t> current;
    int64_t sent = 0, coded = 0;
    bool flushed = false;
    std::string error;
};

namespace {

// Returns the error code so that callers can write "return Fail(...)". A null or zero-sized buffer
// is allowed, and a long message is cut to fit.
int Fail(char* error, size_t size, const std::string& message) {
    if (error && size) std::snprintf(error, size, "%s", message.c_str());
    return MPEG1ENC_ERROR_INVALID;
}

// Accepts a whole decimal string within min..max and leaves *out alone otherwise. errno is cleared
// first because strtol sets it on overflow but does not reset it.
bool Int(const char* v, long min, long max, int32_t* out) {
    char* end = nullptr;
    errno = 0;
    const long n = std::strtol(v, &end, 10);
    if (!*v || *end || errno || n < min || n > max) return false;
    *out = static_cast<int32_t>(n);
    return true;
}

}  // namespace

extern "C" {

const char* mpeg1enc_version(void) { return "0.1.0"; }

void mpeg1enc_default_settings(Mpeg1encSettings* s) {
    // Fields not named below start as zero.
    std::memset(s, 0, sizeof *s);
    s->width = 352;
    s->height = 288;
    s->rate_num = 25;
    s->rate_den = 1;
    s->bit_rate = 1150000;
    s->qscale_i = s->qscale_p = s->qscale_b = 8;
    s->gop_length = 12;
    s->b_frames = 2;
    s->search_level = 5;
    s->scene_cut = 1;
}

// A null name counts as an empty one and is refused. An unknown name leaves the settings
// unchanged.
int mpeg1enc_apply_preset(Mpeg1encSettings* s, const char* name) {
    const std::string n = name ? name : "";
    if (n == "vcd-pal" || n == "vcd-ntsc") {
        s->width = 352;
        s->height = n == "vcd-pal" ? 288 : 240;
        s->rate_num = n == "vcd-pal" ? 25 : 30000;
        s->rate_den = n == "vcd-pal" ? 1 : 1001;
        s->bit_rate = 1150000;
        // 40 KiB in bits: 327680.
        s->vbv_buffer_size = 40 * 8192;
        s->constrained = 1;
        return MPEG1ENC_OK;
    }
    if (n == "jsmpeg" || n == "fast") return MPEG1ENC_OK;
    return MPEG1ENC_ERROR_INVALID;
}

// Applies one key and value. A refused value leaves *s as it was, because each branch checks
// before it stores. key and value must not be null, even for closed-gop, which ignores its value.
int mpeg1enc_parse_setting(Mpeg1encSettings* s, const char* key, const char* value, char* error,
                           size_t errorSize) {
    const std::string k = key, v = value;
    if (k == "bitrate") {
        char* end = nullptr;
        double b = std::strtod(value, &end);
        // One suffix is consumed, then the check below wants the end of the string: "1150k" gives
        // 1150000, while "1150kb" is refused.
        if (end && (*end == 'k' || *end == 'K')) b *= 1000, ++end;
        else if (end && *end == 'M') b *= 1000000, ++end;
        // !(b >= 0) is also true for NaN. The upper limit keeps the cast to int32_t in range.
        if (!*value || !end || *end || !(b >= 0) || b > 100e6) return Fail(error, errorSize, "bitrate: bad value " + v);
        s->bit_rate = static_cast<int32_t>(b);
    } else if (k == "qscale") {
        int32_t q[3];
        // Either three values for I, P and B, as in "8,10,12", or one number used for all three.
        if (std::sscanf(value, "%d,%d,%d", &q[0], &q[1], &q[2]) == 3) {
        } else if (Int(value, 1, 31, &q[0])) {
            q[1] = q[2] = q[0];
        } else {
            return Fail(error, errorSize, "qscale: bad value " + v);
        }
        // Needed for the three-value form, which sscanf reads without a range check.
        for (int32_t x : q)
            if (x < 1 || x > 31) return Fail(error, errorSize, "qscale: must be 1..31");
        s->qscale_i = q[0], s->qscale_p = q[1], s->qscale_b = q[2];
    } else if (k == "gop") {
        if (!Int(value, 1, 35, &s->gop_length)) return Fail(error, errorSize, "gop: must be 1..35");
    } else if (k == "bframes") {
        if (!Int(value, 0, 34, &s->b_frames)) return Fail(error, errorSize, "bframes: must be 0..34");
    } else if (k == "closed-gop") {
        s->closed_gop = 1;
    } else if (k == "search") {
        if (v == "auto") s->search_level = MPEG1ENC_SEARCH_AUTO;
        else if (!Int(value, -2, 8, &s->search_level)) return Fail(error, errorSize, "search: must be -2..8 or auto");
    } else if (k == "mode") {
        if (v == "motion" || v == "0") s->coding_mode = 0;
        else if (v == "still" || v == "2") s->coding_mode = 2;
        else if (v == "zero-motion" || v == "10") s->coding_mode = 10;
        else return Fail(error, errorSize, "mode: want motion, zero-motion or still");
    } else if (k == "aspect") {
        if (v == "4:3") s->aspect = 0;
        else if (v == "16:9") s->aspect = 1;
        else if (v == "square" || v == "1:1") s->aspect = 2;
        else return Fail(error, errorSize, "aspect: want 4:3, 16:9 or square");
    } else if (k == "fps") {
        int n = 0, d = 1;
        // "30000/1001" is taken as it stands. "25" yields one number here and goes on to the
        // decimal form.
        if (std::sscanf(value, "%d/%d", &n, &d) == 2 && n > 0 && d > 0) {
            s->rate_num = n, s->rate_den = d;
        } else {
            char* end = nullptr;
            const double r = std::strtod(value, &end);
            if (!*value || *end || !(r > 0) || r > 1000) return Fail(error, errorSize, "fps: bad value " + v);
            // Rounded forms of the NTSC rates get their exact fraction: 23.98 is within 0.01 of
            // 23.976 and becomes 24000/1001. Other rates are kept in thousandths, so 12.5 becomes
            // 12500/1000.
            if (std::fabs(r - 29.97) < 0.01) s->rate_num = 30000, s->rate_den = 1001;
            else if (std::fabs(r - 23.976) < 0.01) s->rate_num = 24000, s->rate_den = 1001;
            else s->rate_num = static_cast<int32_t>(std::lround(r * 1000)), s->rate_den = 1000;
        }
    } else if (k == "size") {
        int w = 0, h = 0;
        char tail = 0;
        // The extra %c catches trailing text: "352x288p" converts three items instead of two and
        // is refused.
        if (std::sscanf(value, "%dx%d%c", &w, &h, &tail) != 2 || w < 1 || h < 1 || w > 4095 || h > 4095)
            return Fail(error, errorSize, "size: want WxH, 1..4095");
        s->width = w, s->height = h;
    } else if (k == "rate-policy") {
        if (v == "exact") s->rate_policy = 0;
        else if (v == "decimate") s->rate_policy = 1;
        else return Fail(error, errorSize, "rate-policy: want exact or decimate");
    } else if (k == "vbv-size") {
        if (!Int(value, 0, 1023 * 16384, &s->vbv_buffer_size)) return Fail(error, errorSize, "vbv-size: out of range");
    } else if (k == "preset") {
        if (mpeg1enc_apply_preset(s, value) != MPEG1ENC_OK) return Fail(error, errorSize, "preset: unknown " + v);
    } else {
        return Fail(error, errorSize, "unknown setting " + k);
    }
    return MPEG1ENC_OK;
}

// *context stays null unless everything succeeds, so a caller may pass it to mpeg1enc_close after
// a failure.
int mpeg1enc_open(Mpeg1encContext** context, const Mpeg1encSettings* s, char* error, size_t errorSize) {
    *context = nullptr;
    if (s->b_frames >= s->gop_length && s->gop_length > 1)
        return Fail(error, errorSize, "bframes: must be less than gop");
    if (s->constrained && (s->width > 768 || s->height > 576 || s->bit_rate > 1856000))
        return Fail(error, errorSize, "constrained: settings outside the constrained parameters");
    auto* c = new Mpeg1encContext;
    c->settings = *s;
    mpeg1enc::EncodeSettings e;
    e.width = s->width;
    e.height = s->height;
    e.pictureRate = static_cast<float>(static_cast<double>(s->rate_num) / s->rate_den);
    e.aspectRatio = s->aspect == 1 ? 16.0f / 9.0f : s->aspect == 2 ? 1.0f : 4.0f / 3.0f;
    e.bitRate = s->bit_rate;
    e.quantiser = s->qscale_i;
    // Builds the GOP in display order: an I, then runs of b_frames B pictures each closed by a P,
    // cut at gop_length. A length of 12 with 2 B pictures gives IBBPBBPBBPBB.
    std::string pattern;
    if (s->gop_length <= 1) {
        pattern = "I";
    } else {
        pattern = "I";
        while (static_cast<int32_t>(pattern.size()) < s->gop_length) {
            for (int32_t b = 0; b < s->b_frames && static_cast<int32_t>(pattern.size()) < s->gop_length; ++b)
                pattern += 'B';
            if (static_cast<int32_t>(pattern.size()) < s->gop_length) pattern += 'P';
        }
    }
    e.gopPattern = pattern;
    e.codingMode = s->coding_mode;
    e.searchLevel = s->search_level;
    std::string why;
    // The callbacks hold the raw pointer c, so the context must stay at this address while its
    // encoder lives.
    if (!c->encoder.Open(e, [c](const uint8_t* p, std::size_t n) { c->pending.insert(c->pending.end(), p, p + n); },
                         &why)) {
        delete c;
        return Fail(error, errorSize, why);
    }
    // Takes all bytes gathered since the previous call as this picture's packet, so what the
    // encoder wrote ahead of a picture travels with it.
    c->encoder.SetPictureHook([c](const mpeg1enc::PlannedPicture& p, int32_t) {
        Mpeg1encPacket k{};
        k.type = p.type;
        k.temporal_reference = p.temporalReference;
        k.display_index = p.displayIndex;
        k.coded_index = c->coded++;
        k.pts = p.displayIndex;
        k.average_quantiser = 8;
        k.vbv_delay = 0xFFFF;
        c->queue.emplace_back(k, std::move(c->pending));
        // A moved-from vector has no guaranteed content, so it is emptied explicitly.
        c->pending.clear();
    });
    *context = c;
    return MPEG1ENC_OK;
}

// A null picture ends the stream. After that every call, a second null included, returns
// MPEG1ENC_ERROR_STATE.
int mpeg1enc_send_picture(Mpeg1encContext* c, const Mpeg1encPicture* picture) {
    if (c->flushed) return MPEG1ENC_ERROR_STATE;
    if (!picture) {
        c->flushed = true;
        c->encoder.Finish();
        // Bytes that Finish writes after the last picture belong to no later packet, so they join
        // the last one. That packet is still queued because mpeg1enc_receive_packet holds one back
        // until the flush.
        if (!c->queue.empty()) {
            auto& last = c->queue.back().second;
            last.insert(last.end(), c->pending.begin(), c->pending.end());
        }
        return MPEG1ENC_OK;
    }
    mpeg1enc::YuvPicture p;
    p.Resize(c->settings.width, c->settings.height);
    // Chrominance sizes round up, so a width of 353 has 177 chrominance samples.
    const int32_t w[3] = {p.width, (p.width + 1) / 2, (p.width + 1) / 2};
    const int32_t h[3] = {p.height, (p.height + 1) / 2, (p.height + 1) / 2};
    uint8_t* planes[3] = {p.y.data(), p.u.data(), p.v.data()};
    // Copied row by row because the caller's stride may be wider than the packed rows of p.
    for (int i = 0; i < 3; ++i)
        for (int32_t r = 0; r < h[i]; ++r) std::memcpy(planes[i] + r * w[i], picture->data[i] + r * picture->stride[i], w[i]);
    ++c->sent;
    return c->encoder.AddPicture(p) ? MPEG1ENC_OK : MPEG1ENC_ERROR_INVALID;
}

int mpeg1enc_receive_packet(Mpeg1encContext* c, Mpeg1encPacket* packet) {
    // Before the flush the newest packet is held back, since mpeg1enc_send_picture may still
    // append the end of the stream to it. With one packet queued the answer is MPEG1ENC_AGAIN.
    if (c->queue.empty() || (!c->flushed && c->queue.size() < 2)) return c->flushed ? MPEG1ENC_EOF : MPEG1ENC_AGAIN;
    // The bytes move to the context before the queue entry goes, so packet->data stays valid until
    // the next packet is received or the context is closed.
    c->current = std::move(c->queue.front().second);
    *packet = c->queue.front().first;
    c->queue.pop_front();
    packet->data = c->current.data();
    packet->size = c->current.size();
    return MPEG1ENC_OK;
}

const char* mpeg1enc_last_error(const Mpeg1encContext* c) { return c->error.c_str(); }

// *c may be null, but c itself may not.
void mpeg1enc_close(Mpeg1encContext** c) {
    delete *c;
    *c = nullptr;
}

}  // extern "C"
