/*
 * Serves a web player page over HTTP and pushes published chunks to WebSocket viewers, with the
 * network work done on one thread. Accept gives each admitted socket to an HttpSession, which
 * answers page requests or hands socket and connection slot to a StreamSession. Publish may run on
 * another thread: it posts the chunk to the network thread, which offers it to the sessions in
 * viewers, and each session writes one chunk at a time. Viewers and the connection count need no
 * lock because the network thread owns them while it runs; statistics and latency are shared under
 * the mutex. Start comes before Publish, and Stop closes the viewers and joins the thread.
 */
#include "live_server.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <deque>
#include <fstream>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <thread>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

namespace mpeg1enc::serve {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;
using SteadyClock = std::chrono::steady_clock;

// Bins are 0.1 ms wide up to kFine * 0.1 ms and 10 ms wide above that; whatever lies beyond the
// coarse range is collected in the last bin, index kFine + kCoarse. In the fine range 3.27 ms
// falls in bin 32.
void LatencyHistogram::Add(double ms) {
    int bin;
    if (ms < 0) ms = 0;
    if (ms < kFine * 0.1) bin = static_cast<int>(ms * 10);
    else bin = std::min(kFine + static_cast<int>((ms - kFine * 0.1) / 10), kFine + kCoarse);
    ++bins_[static_cast<std::size_t>(bin)];
    ++count_;
}

// Walks the bins until the running count reaches the wanted rank and returns the middle of that
// bin, so the result is only as exact as the bin is wide. With 4 samples, q = 0.5 gives rank 2; if
// that sample is in fine bin 32 the answer is 3.25 ms. An empty histogram gives 0.
double LatencyHistogram::Quantile(double q) const {
    if (count_ == 0) return 0;
    // The clamp makes q = 0 mean the smallest sample and keeps rounding from asking for a sample
    // past the last.
    const int64_t rank = std::clamp<int64_t>(static_cast<int64_t>(std::ceil(q * static_cast<double>(count_))), 1, count_);
    int64_t seen = 0;
    for (std::size_t i = 0; i < bins_.size(); ++i) {
        seen += bins_[i];
        if (seen >= rank) {
            const int b = static_cast<int>(i);
            return b < kFine ? (b + 0.5) * 0.1 : kFine * 0.1 + (b - kFine + 0.5) * 10;
        }
    }
    return kFine * 0.1 + kCoarse * 10.0;
}

// Accepts PORT, HOST:PORT or [IPv6]:PORT. The outputs are written only on success, so a caller's
// defaults survive a failure.
bool ParseServeAddress(const std::string& text, std::string* address, uint16_t* port, std::string* error) {
    std::string host = "127.0.0.1", portText = text;
    if (!text.empty() && text[0] == '[') {
        const std::size_t close = text.find(']');
        if (close == std::string::npos || close + 1 >= text.size() || text[close + 1] != ':') {
            *error = "'" + text + "' is not [IPv6]:PORT";
            return false;
        }
        // For "[::1]:8080" the bracket closes at index 4, which gives the host "::1" and the port
        // text "8080".
        host = text.substr(1, close - 1);
        portText = text.substr(close + 2);
    } else if (const std::size_t colon = text.rfind(':'); colon != std::string::npos) {
        host = text.substr(0, colon);
        portText = text.substr(colon + 1);
    }
    // make_address parses numeric addresses and resolves no names, so this one name is mapped by
    // hand.
    if (host == "localhost") host = "127.0.0.1";
    boost::system::error_code ec;
    net::ip::make_address(host, ec);
    if (ec) {
        *error = "'" + host + "' is not an IP address (127.0.0.1, 0.0.0.0, ::1, [::]:8080 ...)";
        return false;
    }
    // The order of the tests matters: std::stol throws on text without digits or on a value out of
    // range, and the length and digit tests rule out both before it runs. Port 0 passes; Start
    // then lets the system choose.
    if (portText.empty() || portText.size() > 5 ||
        !std::all_of(portText.begin(), portText.end(), [](char c) { return c >= '0' && c <= '9'; }) ||
        std::stol(portText) > 65535) {
        *error = "'" + portText + "' is not a port (0..65535)";
        return false;
    }
    *address = host;
    *port = static_cast<uint16_t>(std::stol(portText));
    return true;
}

namespace {

class StreamSession;

double Milliseconds(SteadyClock::time_point t, SteadyClock::time_point since) {
    return std::chrono::duration<double, std::milli>(t - since).count();
}

// An empty file still counts as read, which is why Start tests for empty contents separately.
bool ReadFile(const std::string& path, std::string* bytes) {
    std::ifstream f(path, std::ios::binary);
    if (!f) return false;
    std::ostringstream s;
    s << f.rdbuf();
    *bytes = s.str();
    return !f.bad();
}

}  // namespace

struct LiveServer::Impl {
    ServerConfig config;
    std::string page, script, licence;
    // Zero point of the "read" and "sent" times in the stats messages.
    const SteadyClock::time_point epoch = SteadyClock::now();

    // The network thread only.
    std::set<std::shared_ptr<StreamSession>> viewers;
    int32_t connections = 0;

    mutable std::mutex mutex;  // stats and latency
    ServerStats stats;
    LatencyHistogram latency;
    // Atomic because port() reads it without the mutex.
    std::atomic<uint16_t> boundPort{0};

    // Members are destroyed in reverse order, so io goes before connections and viewers. Handlers
    // left in io can own sessions whose slots still decrement connections, so io must stay
    // declared after it.
    net::io_context io;
    tcp::acceptor acceptor{io};
    net::steady_timer watchdog{io};
    std::thread thread;
    // Atomic because Publish reads it on the caller's thread while Stop clears it on the network
    // thread.
    std::atomic<bool> running{false};

    // Takes the mutex itself, so it must not be called with the mutex held: std::mutex is not
    // recursive.
    void Count(int64_t ServerStats::*field) {
        std::lock_guard<std::mutex> lock(mutex);
        ++(stats.*field);
    }
    void Accept();
    void Watch();
};

namespace {

// A TCP connection's share of the connection limit, passed from the HTTP
// session to the stream session that takes its socket over.
class ConnectionSlot {
public:
    explicit ConnectionSlot(LiveServer::Impl* server) : server_(server) { ++server_->connections; }
    // The source is left with a null server, so a connection is counted once however often its
    // slot is moved, and only the last holder gives it back.
    ConnectionSlot(ConnectionSlot&& other) noexcept : server_(std::exchange(other.server_, nullptr)) {}
    ConnectionSlot(const ConnectionSlot&) = delete;
    ConnectionSlot& operator=(const ConnectionSlot&) = delete;
    ConnectionSlot& operator=(ConnectionSlot&&) = delete;
    ~ConnectionSlot() {
        if (server_) --server_->connections;
    }

private:
    LiveServer::Impl* server_;
};

// One WebSocket viewer. It joins server_.viewers when the handshake succeeds and leaves in Close;
// pending handlers hold a shared_ptr to it, so it lives until the last of them has finished, and
// its connection slot is freed then.
class StreamSession : public std::enable_shared_from_this<StreamSession> {
public:
    StreamSession(tcp::socket socket, LiveServer::Impl& server, ConnectionSlot slot, bool stats)
        : ws_(std::move(socket)), server_(server), slot_(std::move(slot)), stats_(stats) {}

    void Accept(http::request<http::string_body> request) {
        // The handshake's own timeout replaces the HTTP one.
        beast::get_lowest_layer(ws_).expires_never();
        websocket::stream_base::timeout timeouts{};
        timeouts.handshake_timeout = server_.config.requestTimeout;
        // A viewer that sends nothing is normal, so silence is no reason to disconnect. A stalled
        // viewer is found by Check, through writes that do not finish.
        timeouts.idle_timeout = websocket::stream_base::none();
        timeouts.keep_alive_pings = false;
        ws_.set_option(timeouts);
        ws_.set_option(websocket::stream_base::decorator(
            [](websocket::response_type& r) { r.set(http::field::server, "mpeg1enc"); }));
        ws_.read_message_max(4096);  // viewers have nothing to say
        beast::error_code ignored;
        // The less the kernel buffers, the sooner a slow viewer's backlog shows up in
        // queuedBytes_, where Offer can discard it. If the option fails, the session goes on with
        // the system's size.
        beast::get_lowest_layer(ws_).socket().set_option(
            net::socket_base::send_buffer_size(static_cast<int>(server_.config.socketBufferBytes)), ignored);
        ws_.async_accept(request, [self = shared_from_this()](beast::error_code ec) { self->OnAccept(ec); });
    }

    // A picture published: queued, or skipped until the next place to start.
    void Offer(const std::shared_ptr<const Chunk>& chunk) {
        if (closed_) return;
        // A viewer cannot decode from the middle of a group, so chunks are passed over until one
        // offers random access.
        if (!started_) {
            if (!chunk->randomAccess) return;
            started_ = true;
        }
        // The chunk in flight cannot be withdrawn and stays counted. With a limit of 1000000,
        // 100000 in flight and 850000 queued, a chunk of 80000 would make 1030000: the queue is
        // dropped, 100000 remain, and a random access chunk then brings the total to 180000. The
        // limit is not tested again, so such a chunk is queued whatever its size.
        if (queuedBytes_ + chunk->bytes.size() > server_.config.maxBacklogBytes) {
            // Behind: what waits is forgotten, and the viewer starts again
            // at a random access picture.
            for (const auto& c : queue_) queuedBytes_ -= c->bytes.size();
            queue_.clear();
            server_.Count(&ServerStats::skipped);
            if (!chunk->randomAccess) {
                started_ = false;
                return;
            }
        }
        queue_.push_back(chunk);
        queuedBytes_ += chunk->bytes.size();
        // A WebSocket stream allows one write at a time. While one is running, its completion
        // handler calls WriteNext and picks up this chunk.
        if (!inFlight_) WriteNext();
    }

    // A viewer whose socket took nothing for the write timeout is dropped.
    void Check(SteadyClock::time_point now) {
        // The time runs from writeStart_, which WriteNext sets once per chunk, so a stats text and
        // the picture after it share one timeout.
        if (inFlight_ && now - writeStart_ > server_.config.writeTimeout) {
            server_.Count(&ServerStats::dropped);
            Close();
        }
    }

    // May be called repeatedly, from failed reads and writes, the watchdog or Stop; the first call
    // does the work. Closing the socket makes pending operations end with an error, and their
    // handlers come back here and return at once.
    void Close() {
        if (closed_) return;
        closed_ = true;
        // Erasing from viewers may drop the last other reference, so this one keeps the object
        // alive to the end of the function.
        auto self = shared_from_this();
        // erase returns 0 for a session that never joined, so clients goes down only for a viewer
        // that was counted.
        if (server_.viewers.erase(self)) {
            std::lock_guard<std::mutex> lock(server_.mutex);
            --server_.stats.clients;
        }
        beast::error_code ignored;
        beast::get_lowest_layer(ws_).socket().shutdown(tcp::socket::shutdown_both, ignored);
        beast::get_lowest_layer(ws_).socket().close(ignored);
    }

private:
    void OnAccept(beast::error_code ec) {
        if (ec) {  // the handshake failed; the stream has answered it
            server_.Count(&ServerStats::refused);
            return;
        }
        // Handle has tested the limit already, but viewers grows only here: with one place free,
        // two upgrades can both pass that test while their handshakes run. The second to finish is
        // turned away with a close frame.
        if (!server_.running || static_cast<int32_t>(server_.viewers.size()) >= server_.config.maxClients) {
            server_.Count(&ServerStats::refused);
            ws_.async_close(websocket::close_code::try_again_later,
                            [self = shared_from_this()](beast::error_code) {});
            return;
        }
        server_.viewers.insert(shared_from_this());
        {
            std::lock_guard<std::mutex> lock(server_.mutex);
            ++server_.stats.clients;
            ++server_.stats.joined;
        }
        Read();
    }

    // A read is kept pending although the data is thrown away, because Beast handles pings and
    // close frames during reads, and a failed read is how a departed viewer is noticed between
    // pictures.
    void Read() {
        ws_.async_read(readBuffer_, [self = shared_from_this()](beast::error_code ec, std::size_t n) {
            if (ec) {
                self->Close();
                return;
            }
            self->readBuffer_.consume(n);
            self->Read();
        });
    }

    // Runs when nothing is being written: from Offer with an idle socket, or after a finished
    // write. Clearing inFlight_ on an empty queue tells Offer to start the next write itself.
    void WriteNext() {
        if (closed_ || queue_.empty()) {
            inFlight_.reset();
            return;
        }
        // Moving the chunk out of the queue leaves queuedBytes_ alone; its bytes are subtracted
        // when the picture has been written.
        inFlight_ = std::move(queue_.front());
        queue_.pop_front();
        writeStart_ = SteadyClock::now();
        if (!stats_) {
            WritePicture();
            return;
        }
        char text[160];
        // Sent as a text message just before the picture it describes, for example
        // {"n":12,"type":"P","read":1500.000,"sent":1503.250}, with times in milliseconds.
        std::snprintf(text, sizeof text, "{\"n\":%lld,\"type\":\"%c\",\"read\":%.3f,\"sent\":%.3f}",
                      static_cast<long long>(inFlight_->picture), inFlight_->type,
                      Milliseconds(inFlight_->read, server_.epoch), Milliseconds(writeStart_, server_.epoch));
        // Held in a member because async_write does not copy the buffer, and the local array is
        // gone before the write ends.
        statsText_ = text;
        ws_.text(true);
        ws_.async_write(net::buffer(statsText_), [self = shared_from_this()](beast::error_code ec, std::size_t) {
            if (ec) {
                self->Close();
                return;
            }
            self->WritePicture();
        });
    }

    void WritePicture() {
        ws_.binary(true);
        ws_.async_write(net::buffer(inFlight_->bytes), [self = shared_from_this()](beast::error_code ec, std::size_t) {
            if (ec) {
                self->Close();
                return;
            }
            // Measured from the chunk's read time to the end of the socket write, so time on the
            // network and in the player is not included.
            const double ms = Milliseconds(SteadyClock::now(), self->inFlight_->read);
            {
                std::lock_guard<std::mutex> lock(self->server_.mutex);
                self->server_.latency.Add(ms);
                ++self->server_.stats.picturesSent;
            }
            self->queuedBytes_ -= self->inFlight_->bytes.size();
            self->WriteNext();
        });
    }

    websocket::stream<beast::tcp_stream> ws_;
    LiveServer::Impl& server_;
    ConnectionSlot slot_;
    const bool stats_;
    beast::flat_buffer readBuffer_;
    // Viewers share the chunks by pointer, so a queued picture is not copied for each of them.
    std::deque<std::shared_ptr<const Chunk>> queue_;
    std::shared_ptr<const Chunk> inFlight_;
    std::size_t queuedBytes_ = 0;  // queue_ and inFlight_
    std::string statsText_;
    SteadyClock::time_point writeStart_;
    // Set once a random access chunk has been taken, and cleared again when a backlog is dropped
    // at a chunk that is not one.
    bool started_ = false;
    bool closed_ = false;
};

// One HTTP connection, handled a request at a time: Read, OnRead, Handle, Send, then Read again if
// the connection is kept alive. The pending handler's shared_ptr keeps it alive, so it ends, and
// frees its slot, when no new operation is started.
class HttpSession : public std::enable_shared_from_this<HttpSession> {
public:
    HttpSession(tcp::socket socket, LiveServer::Impl& server)
        : stream_(std::move(socket)), server_(server), slot_(&server) {}

    void Read() {
        head_ = false;
        // A Beast parser serves a single message, so each request gets a new one. buffer_ is kept,
        // as it may already hold the start of the next request.
        parser_.emplace();
        parser_->header_limit(8192);
        parser_->body_limit(4096);
        // Covers the wait for a request as well as reading it, so an idle kept-alive connection
        // ends after the same time.
        stream_.expires_after(server_.config.requestTimeout);
        http::async_read(stream_, buffer_, *parser_,
                         [self = shared_from_this()](beast::error_code ec, std::size_t) { self->OnRead(ec); });
    }

private:
    void OnRead(beast::error_code ec) {
        // The client closed its side between requests, which is a normal end and not counted as
        // refused.
        if (ec == http::error::end_of_stream) {
            stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
            return;
        }
        if (ec) {
            // A kept-alive connection that goes quiet after its requests, or
            // a client that closes it, is no refusal.
            const bool idle = answered_ > 0 && !parser_->got_some();
            if (idle || ec == net::error::connection_reset || ec == net::error::eof) return;
            server_.Count(&ServerStats::refused);
            // Both limit errors belong to the HTTP error category that the last branch tests, so
            // they have to be compared first. The connection is not kept alive, because the rest
            // of the request may still be unread.
            if (ec == http::error::header_limit) Reply(http::status::request_header_fields_too_large, false);
            else if (ec == http::error::body_limit) Reply(http::status::payload_too_large, false);
            else if (ec.category() == http::make_error_code(http::error::bad_target).category())
                Reply(http::status::bad_request, false);  // malformed
            // A timeout or a reset: nothing to answer.
            return;
        }
        Handle(parser_->release());
    }

    void Handle(http::request<http::string_body> request) {
        const std::string target(request.target());
        // "/stream?stats=1" splits into path "/stream" and query "stats=1"; without a question
        // mark the whole target is the path.
        const std::size_t q = target.find('?');
        const std::string path = target.substr(0, q);
        const std::string query = q == std::string::npos ? "" : target.substr(q + 1);
        head_ = request.method() == http::verb::head;
        if (websocket::is_upgrade(request)) {
            if (path != "/stream") return Refuse(http::status::not_found, request.keep_alive());
            // Tested before the handshake so that a full server can still answer with a plain HTTP
            // 503.
            if (static_cast<int32_t>(server_.viewers.size()) >= server_.config.maxClients)
                return Refuse(http::status::service_unavailable, false);
            const bool stats = query == "stats=1";
            // From here on the socket and the slot belong to the stream session, and stream_ must
            // not be used again. This object goes away when the handler returns.
            auto session = std::make_shared<StreamSession>(stream_.release_socket(), server_, std::move(slot_), stats);
            // Called on the finished shared_ptr, since Accept uses shared_from_this, which does
            // not work inside the constructor.
            session->Accept(std::move(request));
            return;
        }
        // Reached by upgrade requests that are not a valid WebSocket upgrade, such as one for
        // another protocol.
        if (request.find(http::field::upgrade) != request.end()) return Refuse(http::status::bad_request, false);
        if (request.method() != http::verb::get && request.method() != http::verb::head)
            return Refuse(http::status::method_not_allowed, request.keep_alive());
        const std::string* body = nullptr;
        const char* type = nullptr;
        if (path == "/" || path == "/index.html") {
            body = &server_.page;
            type = "text/html; charset=utf-8";
        } else if (path == "/jsmpeg.min.js") {
            body = &server_.script;
            type = "text/javascript; charset=utf-8";
        } else if (path == "/jsmpeg-player-LICENSE.txt") {
            body = &server_.licence;
            type = "text/plain; charset=utf-8";
        } else if (path == "/stream") {
            return Refuse(http::status::upgrade_required, request.keep_alive());
        } else {
            return Refuse(http::status::not_found, request.keep_alive());
        }
        auto response = std::make_shared<http::response<http::string_body>>(http::status::ok, request.version());
        response->set(http::field::server, "mpeg1enc");
        response->set(http::field::content_type, type);
        response->set(http::field::cache_control, "no-cache");
        response->set("X-Content-Type-Options", "nosniff");
        response->keep_alive(request.keep_alive());
        // A HEAD answer states the length a GET would return but carries no body.
        if (request.method() == http::verb::head) response->content_length(body->size());
        else {
            response->body() = *body;
            response->prepare_payload();
        }
        Send(response);
    }

    // Counts the refusal before answering. OnRead counts its failures itself and calls Reply
    // directly, so none is counted twice.
    void Refuse(http::status status, bool keepAlive) {
        server_.Count(&ServerStats::refused);
        Reply(status, keepAlive);
    }

    void Reply(http::status status, bool keepAlive) {
        auto response = std::make_shared<http::response<http::string_body>>(status, 11);
        response->set(http::field::server, "mpeg1enc");
        response->set(http::field::content_type, "text/plain; charset=utf-8");
        if (status == http::status::method_not_allowed) response->set(http::field::allow, "GET, HEAD");
        if (status == http::status::upgrade_required) {
            response->set(http::field::upgrade, "websocket");
            response->set(http::field::connection, "Upgrade");
        }
        response->body() = std::to_string(static_cast<int>(status)) + " " + std::string(http::obsolete_reason(status)) + "\n";
        response->keep_alive(keepAlive);
        // Sets Content-Length while the body is still there, so a HEAD answer gives the length of
        // the full text: 14 for "404 Not Found" and its newline.
        response->prepare_payload();
        // A body after a HEAD answer would be read as the next response.
        if (head_) response->body().clear();
        Send(response);
    }

    void Send(const std::shared_ptr<http::response<http::string_body>>& response) {
        ++answered_;
        stream_.expires_after(server_.config.requestTimeout);
        // The handler captures the response because the write refers to it until it completes.
        http::async_write(stream_, *response, [self = shared_from_this(), response](beast::error_code ec, std::size_t) {
            if (ec || !response->keep_alive()) {
                beast::error_code ignored;
                self->stream_.socket().shutdown(tcp::socket::shutdown_both, ignored);
                return;
            }
            self->Read();
        });
    }

    beast::tcp_stream stream_;
    LiveServer::Impl& server_;
    ConnectionSlot slot_;
    // The cap leaves room for the largest request the parser accepts, 8192 bytes of header and
    // 4096 of body.
    beast::flat_buffer buffer_{16384};
    std::optional<http::request_parser<http::string_body>> parser_;
    bool head_ = false;  // the request being answered is a HEAD
    int64_t answered_ = 0;  // responses sent on this connection
};

}  // namespace

// Keeps one accept pending and starts the next after each result, including a failed one, until
// the acceptor is closed.
void LiveServer::Impl::Accept() {
    acceptor.async_accept([this](beast::error_code ec, tcp::socket socket) {
        if (ec == net::error::operation_aborted || !acceptor.is_open()) return;
        if (!ec) {
            // Over the limit the socket is closed without an HTTP answer, and no slot is taken.
            if (connections >= config.maxConnections) {
                Count(&ServerStats::refused);
                beast::error_code ignored;
                socket.close(ignored);
            } else {
                beast::error_code ignored;
                // Sends small writes at once instead of holding them back to be combined, which
                // would delay pictures.
                socket.set_option(tcp::no_delay(true), ignored);
                std::make_shared<HttpSession>(std::move(socket), *this)->Read();
            }
        }
        Accept();
    });
}

// Tests viewers every 250 ms, so with a write timeout of 5 s a stalled one is dropped after
// roughly 5 to 5.25 s. Cancelling the timer ends the cycle.
void LiveServer::Impl::Watch() {
    watchdog.expires_after(std::chrono::milliseconds(250));
    watchdog.async_wait([this](beast::error_code ec) {
        if (ec) return;
        const auto now = SteadyClock::now();
        // A copy, because Check may call Close, which erases from viewers and would invalidate the
        // iteration.
        const std::vector<std::shared_ptr<StreamSession>> all(viewers.begin(), viewers.end());
        for (const auto& v : all) v->Check(now);
        Watch();
    });
}

LiveServer::LiveServer() : impl_(std::make_unique<Impl>()) {}

// The thread must be joined before Impl is destroyed, as destroying a joinable std::thread
// terminates the program.
LiveServer::~LiveServer() { Stop(); }

// Reads the player's files into memory, then opens the port, and starts the thread last, so that
// the setup needs no locking. The files are not read again while serving.
bool LiveServer::Start(const ServerConfig& config, std::string* error) {
    Impl& s = *impl_;
    s.config = config;
    const std::string dir = config.webDir.empty() ? "." : config.webDir;
    const struct {
        const char* name;
        std::string* bytes;
    } files[] = {{"index.html", &s.page}, {"jsmpeg.min.js", &s.script}, {"jsmpeg-player-LICENSE.txt", &s.licence}};
    for (const auto& f : files) {
        if (!ReadFile(dir + "/" + f.name, f.bytes) || f.bytes->empty()) {
            *error = "the web player's files are not installed (" + dir + "/" + f.name +
                     " is missing): build mpeg1enc with npm present, which fetches the player";
            return false;
        }
    }
    beast::error_code ec;
    const net::ip::address address = net::ip::make_address(config.address, ec);
    if (ec) {
        *error = "'" + config.address + "' is not an IP address";
        return false;
    }
    const tcp::endpoint endpoint(address, config.port);
    const std::string where = (address.is_v6() ? "[" + config.address + "]" : config.address) + ":" +
                              std::to_string(config.port);
    s.acceptor.open(endpoint.protocol(), ec);
    // Each step runs only if the one before succeeded, so ec keeps the first failure for the
    // message.
    if (!ec) s.acceptor.set_option(net::socket_base::reuse_address(true), ec);
    if (!ec) s.acceptor.bind(endpoint, ec);
    if (!ec) s.acceptor.listen(net::socket_base::max_listen_connections, ec);
    if (ec) {
        *error = "cannot serve on " + where + ": " + ec.message();
        return false;
    }
    // With port 0 the system picks a free port, and this is where the real number becomes known.
    s.boundPort = s.acceptor.local_endpoint().port();
    s.running = true;
    // Accept and Watch queue their work before the thread starts; io.run() would return at once if
    // it found nothing to do.
    s.Accept();
    s.Watch();
    s.thread = std::thread([&s] { s.io.run(); });
    return true;
}

uint16_t LiveServer::port() const { return impl_->boundPort; }

// Does nothing before Start or after Stop. Otherwise it returns without waiting for viewers, and
// the posted handler holds a reference to the chunk.
void LiveServer::Publish(std::shared_ptr<const Chunk> chunk) {
    Impl& s = *impl_;
    if (!s.running) return;
    net::post(s.io, [&s, chunk = std::move(chunk)] {
        const std::vector<std::shared_ptr<StreamSession>> all(s.viewers.begin(), s.viewers.end());
        for (const auto& v : all) v->Offer(chunk);
    });
}

// Returns a copy made under the mutex, so the counters in it belong to the same moment.
ServerStats LiveServer::Stats() const {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    return impl_->stats;
}

LatencyHistogram LiveServer::Latency() const {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    return impl_->latency;
}

// Does nothing if the server never started or has already stopped. It must not be called on the
// network thread, which cannot join itself.
void LiveServer::Stop() {
    Impl& s = *impl_;
    if (!s.thread.joinable()) return;
    // Closing is posted because viewers and the sockets belong to the network thread.
    net::post(s.io, [&s] {
        s.running = false;
        beast::error_code ignored;
        s.acceptor.close(ignored);
        s.watchdog.cancel();
        // A copy again, since each Close erases its session from viewers.
        const std::vector<std::shared_ptr<StreamSession>> all(s.viewers.begin(), s.viewers.end());
        for (const auto& v : all) v->Close();
        // What is left (requests being read) goes with the context.
        s.io.stop();
    });
    s.thread.join();
}

}  // namespace mpeg1enc::serve
