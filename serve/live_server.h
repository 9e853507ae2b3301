// Live video to web pages: an HTTP server for one page, its player script
// and a WebSocket endpoint that carries the stream as MPEG-TS, one binary
// message per picture.
//
//   GET /, /index.html      the page (a canvas and the JSMpeg player)
//   GET /jsmpeg.min.js      the player, as installed from npm at build time
//   GET /jsmpeg-player-LICENSE.txt   its licence
//   GET /stream             WebSocket: the stream; /stream?stats=1 also sends,
//                           ahead of each picture, a text message
//                           {"n":picture,"type":"I","read":ms,"sent":ms} with
//                           the server clock's times (milliseconds) of the
//                           picture's reading and of its sending
//
// Anything else is 404; other methods 405; oversized or malformed requests
// 400 or 431; upgrades other than a WebSocket on /stream are refused; a
// connection that does not finish its request in time is closed.  Viewers
// start at the next picture marked random access (the tables, a sequence
// header and an I picture).  A viewer whose queue outgrows its limit is
// skipped forward to the next random access picture; one that takes no data
// for writeTimeout is dropped.  Publishing never waits for a viewer.
//
// Everything network-facing runs on one thread of its own.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace mpeg1enc::serve {

struct ServerConfig {
    std::string address = "127.0.0.1";  // IPv4 or IPv6 literal
    uint16_t port = 8080;                // 0: any free port (see LiveServer::port)
    int32_t maxClients = 16;             // stream viewers at once
    int32_t maxConnections = 256;        // TCP connections at once, viewers included
    std::size_t maxBacklogBytes = 1 << 20;  // queued for one viewer before it is skipped forward
    // A viewer socket's send buffer: left to grow (to 4 MiB on Linux), the
    // kernel would hold half a minute of stream for a slow viewer, who
    // would then fall that far behind instead of being skipped forward.
    std::size_t socketBufferBytes = 128 << 10;
    std::chrono::milliseconds requestTimeout{5000};  // to send a whole request, or finish a handshake
    std::chrono::milliseconds writeTimeout{5000};    // a viewer that takes nothing for this long goes
    std::string webDir;  // holds index.html, jsmpeg.min.js and jsmpeg-player-LICENSE.txt
};

// One picture's transport stream packets.
struct Chunk {
    std::vector<uint8_t> bytes;
    bool randomAccess = false;  // a viewer may start here
    char type = 'I';
    int64_t picture = 0;        // display index
    std::chrono::steady_clock::time_point read;  // when its input picture was read
};

// Milliseconds from a picture's reading to the last of its bytes handed to
// a viewer's socket, over all viewers and pictures.
class LatencyHistogram {
public:
    void Add(double ms);
    int64_t count() const { return count_; }
    // q in 0..1; 0 when empty.  Exact to the bin (0.1 ms below 1 s, then 10 ms).
    double Quantile(double q) const;

private:
    static constexpr int kFine = 10000;  // 0.1 ms bins up to 1 s
    static constexpr int kCoarse = 6000; // 10 ms bins up to 61 s
    std::vector<int64_t> bins_ = std::vector<int64_t>(kFine + kCoarse + 1, 0);
    int64_t count_ = 0;
};

struct ServerStats {
    int32_t clients = 0;        // viewers now
    int64_t joined = 0;         // viewers ever
    int64_t dropped = 0;        // viewers dropped for not taking their data
    int64_t skipped = 0;        // times a viewer was skipped forward
    int64_t refused = 0;        // requests refused (bad, unknown, over a limit)
    int64_t picturesSent = 0;   // pictures handed to sockets, over all viewers
};

class LiveServer {
public:
    LiveServer();
    ~LiveServer();
    LiveServer(const LiveServer&) = delete;
    LiveServer& operator=(const LiveServer&) = delete;

    // Loads the page files, binds and starts serving; false with a message.
    bool Start(const ServerConfig& config, std::string* error);
    // The port bound (the one asked for, or the one given for port 0).
    uint16_t port() const;
    // Any thread; returns at once.
    void Publish(std::shared_ptr<const Chunk> chunk);
    ServerStats Stats() const;
    LatencyHistogram Latency() const;
    // Closes the viewers and the listening socket and stops the thread
    // (also on destruction); connections still sending a request close when
    // the server is destroyed.
    void Stop();

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

// The address part of --serve: "8080" (the loopback), "0.0.0.0:8080",
// "[::1]:8080"; false with a message.
bool ParseServeAddress(const std::string& text, std::string* address, uint16_t* port, std::string* error);

}  // namespace mpeg1enc::serve
