// The tool's live mode (--live, --serve): input paced in real time, each
// picture's packet passed on as soon as it is coded, and the web server
// that carries them to browsers as MPEG-TS.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "live_server.h"
#include "mpeg1enc/host.h"
#include "ts_muxer.h"

namespace mpeg1enc::cli {

using LiveClock = std::chrono::steady_clock;

// SIGINT and SIGTERM end a live stream cleanly (a second one ends the
// program); StopRequested says when one came.
void InstallLiveStopHandlers();
bool StopRequested();

// A host packet as the container writers take it (live or not).
mux::VideoPacket ToVideoPacket(const Mpeg1encPacket& packet);

// Holds input picture n back until n picture periods after the first.
// Late pictures are not waited for (and the lag does not pile up as a
// burst: the schedule restarts from a late picture).
class LivePacer {
public:
    explicit LivePacer(double picturesPerSecond) : period_(1.0 / picturesPerSecond) {}
    void Wait();

private:
    double period_;
    LiveClock::time_point start_{};
    int64_t next_ = 0;
};

// Where the page and its player are installed: share/mpeg1enc/web beside
// the binary's folder, or the install prefix's.
std::string WebDirectory();

// The live transport stream: one chunk of TS packets per picture, handed
// to the server as soon as the picture is coded.
class LiveBroadcast {
public:
    // Starts the server; false with a message.
    bool Start(const serve::ServerConfig& config, std::string* error);
    uint16_t port() const { return server_.port(); }

    // When input picture `index` was read.
    void NoteRead(int64_t index, LiveClock::time_point when);
    // A host packet (an 'E' packet included); false when the muxer refuses it.
    bool Add(const Mpeg1encPacket& packet, std::string* error);
    void Stop() { server_.Stop(); }

    // "3 viewers, 1 dropped" for the progress line.
    std::string ProgressText() const;
    // Viewers and the latency from reading a picture to its leaving the socket.
    std::string Summary() const;

private:
    serve::LiveServer server_;
    std::vector<uint8_t> pending_;
    mux::TsMuxer ts_{[this](const uint8_t* d, std::size_t n) {
        pending_.insert(pending_.end(), d, d + n);
        return true;
    }};
    bool tablesSet_ = false;
    std::deque<std::pair<int64_t, LiveClock::time_point>> reads_;
};

}  // namespace mpeg1enc::cli
