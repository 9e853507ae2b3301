/*
 * Paces live input, turns each coded packet into a chunk of transport stream for the web server,
 * and catches the stop signals. In LiveBroadcast, NoteRead records when an input picture was read;
 * Add sends the packet through the muxer, whose callback fills pending_, then publishes those
 * bytes with the matching read time. Start comes first, because it sets the muxer's table mode and
 * opens the server. The stop handler just sets a flag, which the caller's loop has to poll through
 * StopRequested.
 */
#include "live_stream.h"

#include <signal.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <thread>

namespace mpeg1enc::cli {

namespace {
// volatile sig_atomic_t is a type that a signal handler may write and the main program may read.
volatile sig_atomic_t g_stop = 0;

void OnStop(int sig) {
    if (g_stop) {
        // Second signal: the default action is restored and the signal raised again. It is blocked
        // while its handler runs, so it ends the program once the handler returns.
        signal(sig, SIG_DFL);
        raise(sig);
        return;
    }
    g_stop = 1;
}
}  // namespace

void InstallLiveStopHandlers() {
    struct sigaction sa {};
    sa.sa_handler = OnStop;
    // Interrupted reads and writes resume instead of failing with EINTR.
    sa.sa_flags = SA_RESTART;
    sigemptyset(&sa.sa_mask);
    for (const int sig : {SIGINT, SIGTERM}) sigaction(sig, &sa, nullptr);
}

bool StopRequested() { return g_stop != 0; }

mux::VideoPacket ToVideoPacket(const Mpeg1encPacket& p) {
    mux::VideoPacket v;
    v.bytes.assign(p.data, p.data + p.size);
    v.type = p.type;
    v.decodePeriod = p.dts;
    v.repeatCount = p.repeat_count;
    v.vbvDelay = p.vbv_delay;
    return v;
}

void LivePacer::Wait() {
    const auto now = LiveClock::now();
    if (next_ == 0) start_ = now;
    // Computed from the start, not from the previous picture, so rounding does not add up. At 25
    // pictures/s, picture 3 is due 120 ms after the start.
    const auto due = start_ + std::chrono::duration_cast<LiveClock::duration>(
                                  std::chrono::duration<double>(period_ * static_cast<double>(next_)));
    if (due > now) {
        std::this_thread::sleep_until(due);
    } else if (now - due > std::chrono::duration<double>(period_)) {
        // More than a picture late: the schedule starts again here.
        start_ = now;
        // The increment below counts this picture as number 0 of the new schedule, so the next is
        // due one period from now.
        next_ = 0;
    }
    ++next_;
}

std::string WebDirectory() {
    char self[PATH_MAX];
    const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n > 0) {
        // readlink does not add a terminating zero, so the length it returned is used.
        std::string dir(self, static_cast<std::size_t>(n));
        dir.resize(dir.rfind('/'));
        const std::string beside = dir + "/../share/mpeg1enc/web";
        if (access((beside + "/index.html").c_str(), R_OK) == 0) return beside;
    }
    return MPEG1ENC_INSTALLED_WEB_DIR;
}

bool LiveBroadcast::Start(const serve::ServerConfig& config, std::string* error) {
    ts_.SetTablesAtRandomAccess(true);
    return server_.Start(config, error);
}

void LiveBroadcast::NoteRead(int64_t index, LiveClock::time_point when) {
    reads_.emplace_back(index, when);
    // Bounds the list when no packets come to consume it.
    if (reads_.size() > 256) reads_.pop_front();
}

bool LiveBroadcast::Add(const Mpeg1encPacket& p, std::string* error) {
    // The muxer's callback appends to pending_, so it must be empty for the chunk to hold this
    // packet alone.
    pending_.clear();
    if (!ts_.Add(ToVideoPacket(p), error)) return false;
    auto chunk = std::make_shared<serve::Chunk>();
    chunk->bytes.swap(pending_);
    chunk->type = p.type;
    chunk->picture = p.display_index;
    // A viewer may start where a sequence header leads an I picture.
    chunk->randomAccess = p.type == 'I' && p.size >= 4 && p.data[0] == 0 && p.data[1] == 0 && p.data[2] == 1 &&
                          p.data[3] == 0xB3;
    // Fallback for a packet with no recorded read time. Older entries are dropped first, which
    // needs display indices that do not go backwards. A matching entry stays in the list, so
    // another packet with the same index finds it too.
    chunk->read = LiveClock::now();
    while (!reads_.empty() && reads_.front().first < p.display_index) reads_.pop_front();
    if (!reads_.empty() && reads_.front().first == p.display_index) chunk->read = reads_.front().second;
    server_.Publish(std::move(chunk));
    return true;
}

std::string LiveBroadcast::ProgressText() const {
    const serve::ServerStats s = server_.Stats();
    std::string text = std::to_string(s.clients) + (s.clients == 1 ? " viewer" : " viewers");
    if (s.dropped > 0) text += ", " + std::to_string(s.dropped) + " dropped";
    return text;
}

std::string LiveBroadcast::Summary() const {
    const serve::ServerStats s = server_.Stats();
    const serve::LatencyHistogram h = server_.Latency();
    char text[320];
    std::snprintf(text, sizeof text,
                  "live: %lld viewers joined, %lld dropped, %lld skipped forward, %lld requests refused; "
                  "picture read to sent: median %.1f ms, 99th percentile %.1f ms over %lld pictures sent",
                  static_cast<long long>(s.joined), static_cast<long long>(s.dropped),
                  static_cast<long long>(s.skipped), static_cast<long long>(s.refused), h.Quantile(0.5),
                  h.Quantile(0.99), static_cast<long long>(h.count()));
    return text;
}

}  // namespace mpeg1enc::cli
