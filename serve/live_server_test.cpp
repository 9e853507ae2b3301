/*
 * Runs a LiveServer inside the test process on a free loopback port and talks to it over real
 * sockets. A Publisher thread feeds it numbered chunks with patterned bytes, each Viewer turns the
 * messages it receives back into picture numbers, and IsUnbrokenRun judges the sequence.
 * HttpClient sends well-formed requests over one kept connection, while RawExchange sends
 * arbitrary bytes and times how long the server keeps the connection. Server counters change on
 * another thread, so the tests mostly poll them with WaitUntil. To compare whole runs, a test
 * stops the publisher first, then reads last(), then waits for the viewers to reach that picture.
 * The last two tests need no server.
 */
#include "live_server.h"

#include <gtest/gtest.h>

#include <stdlib.h>

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

namespace mpeg1enc::serve {
namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Deadlines are generous: the machine running the tests may be loaded and
// instrumented; nothing here should wait this long when the server works.
constexpr auto kDeadline = 10s;
// Short, so the cases that sit out a timeout end quickly, yet far enough below kDeadline that a
// timeout and a stuck server can be told apart.
constexpr auto kRequestTimeout = 300ms;
// Also a yardstick: in the stalled viewer test no call to Publish may take half of this, 250 ms.
constexpr auto kWriteTimeout = 500ms;

tcp::endpoint Loopback(uint16_t port) { return {net::ip::make_address("127.0.0.1"), port}; }

// Polls on the calling thread. The condition is tested before the clock, so it is tried at least
// once and still counts if it came true during the last sleep.
template <class Pred>
bool WaitUntil(Pred pred, Clock::duration timeout = kDeadline) {
    const auto end = Clock::now() + timeout;
    while (!pred()) {
        if (Clock::now() > end) return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

// The page files, with bytes a text-mode or truncating reader would spoil,
// and one more file the server must not hand out.
const std::string kPage = "<!doctype html>\r\n<title>live</title>\n";
constexpr char kScriptBytes[] = "var JSMpeg={};\0\xff\xfe\r\n// end";
// The length is given explicitly because the text contains a zero byte, where construction from a
// plain pointer would stop. The 1 taken off is the literal's own terminator.
const std::string kScript(kScriptBytes, sizeof kScriptBytes - 1);
const std::string kLicence = "The MIT License\n\nCopyright (c) 2024\n";

// A temporary directory of its own for each instance, removed with it, so a test may delete or
// empty a page file without touching the fixture's copy.
class WebDir {
public:
    WebDir() {
        // mkdtemp writes the unique name over the six X characters in place, so it needs a
        // writable string that outlives the call.
        std::string name = (std::filesystem::temp_directory_path() / "live-server-test-XXXXXX").string();
        if (!mkdtemp(name.data())) throw std::runtime_error("mkdtemp failed");
        path_ = name;
        Write("index.html", kPage);
        Write("jsmpeg.min.js", kScript);
        Write("jsmpeg-player-LICENSE.txt", kLicence);
        Write("secret.txt", "not for the web\n");
    }
    ~WebDir() {
        // The overload with an error code keeps a failed removal from throwing out of the
        // destructor.
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    // Replaces a file that already exists, so writing "" leaves it present but empty. Binary mode
    // keeps the line endings and the zero byte as they are.
    void Write(const std::string& name, const std::string& bytes) const {
        std::ofstream(path_ / name, std::ios::binary) << bytes;
    }
    std::string path() const { return path_.string(); }

private:
    std::filesystem::path path_;
};

// A chunk's bytes say which picture they are and how long they should be,
// and the rest follows a pattern, so a receiver can tell a truncated, mixed
// or reordered message from the real one.
uint8_t Pattern(int64_t picture, std::size_t i) { return static_cast<uint8_t>(picture * 7 + static_cast<int64_t>(i)); }

// Layout: bytes 0 to 7 the picture number, 8 to 15 the size, the pattern from 16 on. The size must
// be at least 16, as the two copies below write the header unconditionally. Both numbers are in
// host byte order, which is enough because DecodeChunk runs in the same process.
std::shared_ptr<const Chunk> MakeChunk(int64_t picture, std::size_t size) {
    auto chunk = std::make_shared<Chunk>();
    chunk->picture = picture;
    // Every fifth picture, counting from 0, is a place to start. IsUnbrokenRun and the checks on
    // type and gaps repeat this 5, so they must change together.
    chunk->randomAccess = picture % 5 == 0;
    chunk->type = chunk->randomAccess ? 'I' : 'P';
    // The latency and the "read" time of the stats text count from here.
    chunk->read = Clock::now();
    chunk->bytes.resize(size);
    // Picture 3 has 3 * 7 + 16 = 37 at byte 16 and picture 4 has 44, so bytes of neighbouring
    // pictures differ at the same position. Values wrap at 256.
    for (std::size_t i = 16; i < size; ++i) chunk->bytes[i] = Pattern(picture, i);
    const uint64_t length = size;
    std::memcpy(chunk->bytes.data(), &picture, 8);
    std::memcpy(chunk->bytes.data() + 8, &length, 8);
    return chunk;
}

// The picture a message carries, or -1 when its bytes are not a chunk's.
int64_t DecodeChunk(const uint8_t* p, std::size_t size) {
    // Too short to hold the header, which the copies below would otherwise read past the end of.
    if (size < 16) return -1;
    int64_t picture;
    uint64_t length;
    std::memcpy(&picture, p, 8);
    std::memcpy(&length, p + 8, 8);
    // Catches a message cut short or two run together before their contents are compared.
    if (length != size) return -1;
    for (std::size_t i = 16; i < size; ++i)
        if (p[i] != Pattern(picture, i)) return -1;
    return picture;
}

// Publishes a chunk every 10 ms from a thread of its own, as an encoder does.
class Publisher {
public:
    // size 0: small chunks of varying length.
    explicit Publisher(LiveServer& server, std::size_t size = 0) : server_(server), size_(size) {
        // Started in the constructor's body, when the members that Run uses, the atomics included,
        // are already initialised.
        thread_ = std::thread([this] { Run(); });
    }
    ~Publisher() { Stop(); }
    // May be called again: the destructor does so after a test already has. Once it returns the
    // thread has ended, so last() is final and nothing more is published.
    void Stop() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
    }
    // Set after Publish has returned, so the picture it names has already been handed to the
    // server.
    int64_t last() const { return last_; }  // -1 before the first
    Clock::duration slowest() const { return Clock::duration(slowest_.load()); }

private:
    void Run() {
        for (int64_t n = 0; !stop_; ++n) {
            // Without a fixed size the chunks are 1 to 7 transport packets of 188 bytes: picture 0
            // has 188 bytes, picture 6 has 1316, and picture 7 has 188 again.
            auto chunk = MakeChunk(n, size_ ? size_ : 188 * static_cast<std::size_t>(1 + n % 7));
            // The chunk is built before the clock starts, so slowest() measures the call to
            // Publish alone.
            const auto start = Clock::now();
            server_.Publish(std::move(chunk));
            const auto took = (Clock::now() - start).count();
            // A separate load and store is enough, since this thread is the one writer; the atomic
            // is for the test thread that reads it.
            if (took > slowest_) slowest_ = took;
            last_ = n;
            std::this_thread::sleep_for(10ms);
        }
    }

    // Held by reference, so the server must outlive the publisher or at least its Stop().
    LiveServer& server_;
    const std::size_t size_;
    std::atomic<bool> stop_{false};
    std::atomic<int64_t> last_{-1};
    std::atomic<Clock::rep> slowest_{0};
    std::thread thread_;
};

// The number stays -1 for a binary message that fails to decode and for a text without an "n", so
// damage shows up in the sequence checks.
struct Message {
    bool text = false;
    int64_t picture = -1;  // the chunk's, or the text's "n"
    std::string body;      // text messages only
};

// A WebSocket viewer: upgrades in the constructor, then reads on a thread of
// its own (unless told not to read at all).
struct ViewerOptions {
    std::string target = "/stream";
    int receiveBuffer = 0;  // 0: the system's
    // When false, the viewer gets no thread and reads nothing after the handshake, so the kernel's
    // buffers fill and the server finds it stalled.
    bool read = true;
};

// The constructor runs io_ on the caller's thread until the handshake is settled; after that io_
// belongs to thread_. From then on the test thread reaches the stream by posting to io_, and reads
// results under mutex_. A failed handshake is reported through upgraded(), error() and status(),
// not thrown.
class Viewer {
public:
    explicit Viewer(uint16_t port, const ViewerOptions& options = ViewerOptions()) {
        auto& socket = beast::get_lowest_layer(ws_).socket();
        beast::error_code ec;
        // Opened by hand instead of by connect, so that the receive buffer can be set first: TCP
        // settles its window scaling while connecting.
        socket.open(tcp::v4(), ec);
        if (!ec && options.receiveBuffer)
            socket.set_option(net::socket_base::receive_buffer_size(options.receiveBuffer), ec);
        if (!ec) socket.connect(Loopback(port), ec);
        if (ec) {
            error_ = "connect: " + ec.message();
            return;
        }
        bool done = false;
        // response_ is filled in for a refusal too, which is how status() can report 404 or 503
        // when the upgrade fails.
        ws_.async_handshake(response_, "127.0.0.1:" + std::to_string(port), options.target,
                            [&](beast::error_code e) {
                                ec = e;
                                done = true;
                            });
        io_.run_for(kDeadline);
        if (!done) {
            // The unfinished handshake holds references to the locals ec and done. The socket is
            // closed and io_ run until the handler has completed, before those locals go away.
            Abort();
            io_.restart();
            io_.run();
            error_ = "handshake timed out";
            return;
        }
        if (ec) {
            error_ = "handshake: " + ec.message();
            return;
        }
        upgraded_ = true;
        // The viewer stays connected but never takes another byte. With no thread, Close and
        // Resume have nobody to run what they post, and WaitClosed can only time out.
        if (!options.read) return;
        // Having run out of work after the handshake, io_ is stopped; without a restart the
        // thread's run() would return at once.
        io_.restart();
        work_.emplace(io_.get_executor());  // a paused viewer has nothing pending
        // Needs no post, because the thread that will run io_ does not exist yet.
        ReadNext();
        thread_ = std::thread([this] { io_.run(); });
    }

    // The stream is used by the viewer's thread, so the abort is posted there. It makes a pending
    // read fail, dropping the work guard lets run() return, and the join keeps the members alive
    // until then. Without a thread, destroying the stream closes the socket.
    ~Viewer() {
        if (thread_.joinable()) {
            net::post(io_, [this] { Abort(); });
            work_.reset();
            thread_.join();
        }
    }

    bool upgraded() const { return upgraded_; }
    const std::string& error() const { return error_; }
    int status() const { return static_cast<int>(response_.result_int()); }  // the handshake's answer

    // A clean WebSocket close, from the viewer's side.
    void Close() {
        // The outstanding read then ends with an error, and that is what sets closed_. A paused
        // viewer with no read pending would not notice the close.
        net::post(io_, [this] { ws_.async_close(websocket::close_code::normal, [](beast::error_code) {}); });
    }

    // Stops reading after the message being read; the socket's buffers fill.
    void Pause() { paused_ = true; }
    // Posted because reading_ belongs to the viewer's thread. If the read under way at Pause() has
    // not finished yet, it carries on by itself; starting a second would break the stream's rule
    // of one read at a time.
    void Resume() {
        net::post(io_, [this] {
            paused_ = false;
            if (!reading_) ReadNext();
        });
    }

    // Returns a copy, as the viewer's thread may be appending meanwhile.
    std::vector<Message> Messages() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return messages_;
    }
    // Binary messages in order of arrival; damaged ones stay in as -1 so that the callers' checks
    // fail on them.
    std::vector<int64_t> Pictures() const {
        std::lock_guard<std::mutex> lock(mutex_);
        std::vector<int64_t> pictures;
        for (const auto& m : messages_)
            if (!m.text) pictures.push_back(m.picture);
        return pictures;
    }
    std::size_t PictureCount() const { return Pictures().size(); }

    // Until a picture numbered at least n arrives; false on a close or the deadline.
    bool WaitForPicture(int64_t n) {
        std::unique_lock<std::mutex> lock(mutex_);
        // The wait also ends on a close, so the number is tested again to tell the two apart. It
        // compares the latest picture with n, and a viewer that was skipped forward may pass n
        // without ever receiving it.
        return cv_.wait_for(lock, kDeadline, [&] { return lastPicture_ >= n || closed_; }) && lastPicture_ >= n;
    }
    // Counts from the start of the connection, not from this call: to wait for five more, add five
    // to the present count.
    bool WaitForPictures(std::size_t count) {
        std::unique_lock<std::mutex> lock(mutex_);
        return cv_.wait_for(lock, kDeadline, [&] { return pictureCount_ >= count || closed_; }) &&
               pictureCount_ >= count;
    }
    // Until the connection ends (the server closed it, or a close completed).
    bool WaitClosed(Clock::duration timeout = kDeadline) {
        // A failed read is what sets closed_, so this suits viewers that are reading.
        std::unique_lock<std::mutex> lock(mutex_);
        return cv_.wait_for(lock, timeout, [&] { return closed_; });
    }

private:
    // Ends the connection without a WebSocket close handshake. Must run where io_ runs; errors are
    // ignored because the socket may be closed already.
    void Abort() {
        beast::error_code ignored;
        beast::get_lowest_layer(ws_).socket().shutdown(tcp::socket::shutdown_both, ignored);
        beast::get_lowest_layer(ws_).close();
    }

    // Keeps one read outstanding by calling itself from the completion handler. This does not
    // deepen the stack, as the handler is run later by io_ and not from inside async_read.
    void ReadNext() {
        reading_ = true;
        ws_.async_read(buffer_, [this](beast::error_code ec, std::size_t) {
            reading_ = false;
            // A clean close and a broken connection both arrive as a read error and count alike as
            // closed. No further read is started.
            if (ec) {
                std::lock_guard<std::mutex> lock(mutex_);
                closed_ = true;
                cv_.notify_all();
                return;
            }
            Message m;
            m.text = ws_.got_text();
            const auto* data = static_cast<const uint8_t*>(buffer_.cdata().data());
            if (m.text) {
                m.body = beast::buffers_to_string(buffer_.cdata());
                // The search text is four characters long, so in {"n":15,"type":... it is found at
                // 1 and the number is parsed from 5, stopping at the comma.
                const std::size_t at = m.body.find("\"n\":");
                if (at != std::string::npos) m.picture = std::strtoll(m.body.c_str() + at + 4, nullptr, 10);
            } else {
                m.picture = DecodeChunk(data, buffer_.size());
            }
            // Emptied only after decoding, since data points into it. The next read appends, so
            // bytes left here would be taken for the start of the next message.
            buffer_.consume(buffer_.size());
            {
                // The counters and the list change under one lock, so a waiter woken by
                // lastPicture_ or pictureCount_ also finds that message in Pictures().
                std::lock_guard<std::mutex> lock(mutex_);
                if (!m.text) {
                    lastPicture_ = m.picture;
                    ++pictureCount_;
                }
                messages_.push_back(std::move(m));
                cv_.notify_all();
            }
            // When paused, no read is left pending and the work guard alone keeps io_ running
            // until Resume() or the destructor.
            if (!paused_) ReadNext();
        });
    }

    // Declared before the stream, which is built on it and has to be destroyed first.
    net::io_context io_;
    websocket::stream<beast::tcp_stream> ws_{io_};
    websocket::response_type response_;
    beast::flat_buffer buffer_;
    std::string error_;
    bool upgraded_ = false;
    std::optional<net::executor_work_guard<net::io_context::executor_type>> work_;
    std::atomic<bool> paused_{false};
    bool reading_ = false;  // the viewer's thread only

    // Guards the five members from messages_ to closed_ that follow cv_, written by the viewer's
    // thread and read by the test's.
    mutable std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<Message> messages_;
    int64_t lastPicture_ = -1;
    std::size_t pictureCount_ = 0;
    bool closed_ = false;

    std::thread thread_;
};

// The pictures a viewer got are a run starting at a random access picture
// and ending at `last`, with nothing missing, repeated or damaged.
::testing::AssertionResult IsUnbrokenRun(const std::vector<int64_t>& pictures, int64_t last) {
    if (pictures.empty()) return ::testing::AssertionFailure() << "no pictures";
    // The first check also catches a damaged first message, which decodes as -1.
    if (pictures[0] < 0 || pictures[0] % 5 != 0)
        return ::testing::AssertionFailure() << "starts at picture " << pictures[0] << ", not a random access one";
    // For 10, 11, 13 it stops at message 2, because 13 is not 11 + 1. A damaged message, being -1,
    // breaks the run in the same way.
    for (std::size_t i = 1; i < pictures.size(); ++i)
        if (pictures[i] != pictures[i - 1] + 1)
            return ::testing::AssertionFailure()
                   << "picture " << pictures[i] << " follows " << pictures[i - 1] << " (message " << i << ")";
    // Pictures lost at the end leave no gap to find, so the last number is compared with what was
    // published.
    if (pictures.back() != last)
        return ::testing::AssertionFailure() << "ends at " << pictures.back() << ", not " << last;
    return ::testing::AssertionSuccess();
}

// One keep-alive HTTP connection.
class HttpClient {
public:
    // A failed connection is not reported here; the next Send then returns nothing.
    explicit HttpClient(uint16_t port) {
        beast::error_code ec;
        stream_.socket().connect(Loopback(port), ec);
    }

    // The response, or nothing when the connection failed or was closed.
    std::optional<http::response<http::string_body>> Send(http::verb method, const std::string& target,
                                                          const std::string& body = "") {
        // 11 stands for HTTP/1.1, where a connection stays open unless one side says otherwise.
        http::request<http::string_body> request{method, target, 11};
        request.set(http::field::host, "127.0.0.1");
        request.body() = body;
        // Sets the length from the body, so the server can tell where this request ends and the
        // next on the connection begins.
        request.prepare_payload();
        http::response_parser<http::string_body> parser;
        parser.skip(method == http::verb::head);  // a HEAD answer has a length but no body
        bool ok = false;
        // One deadline covers the write and the read. When it passes, the operation under way
        // fails and ok stays false.
        stream_.expires_after(kDeadline);
        // Reading starts once the whole request is written. Both handlers refer to locals, which
        // is sound because run() below returns after the last of them has completed.
        http::async_write(stream_, request, [&](beast::error_code ec, std::size_t) {
            if (ec) return;
            http::async_read(stream_, buffer_, parser, [&](beast::error_code e, std::size_t) { ok = !e; });
        });
        // The previous Send left io_ stopped for lack of work.
        io_.restart();
        io_.run();
        if (!ok) return std::nullopt;
        return parser.release();
    }

private:
    net::io_context io_;
    beast::tcp_stream stream_{io_};
    beast::flat_buffer buffer_;
};

struct RawResult {
    std::string received;
    bool closed = false;     // by the server (end of stream or reset) before the deadline
    Clock::duration elapsed{};  // from connecting to the close
};

// Sends raw bytes (all at once, or one every byteInterval) and collects
// whatever comes back until the server closes the connection.
RawResult RawExchange(uint16_t port, const std::string& bytes, Clock::duration byteInterval = {}) {
    net::io_context io;
    tcp::socket socket(io);
    RawResult result;
    beast::error_code ec;
    socket.connect(Loopback(port), ec);
    // Leaves closed false, so the caller fails instead of taking this for a refusal by the server.
    if (ec) return result;
    const auto start = Clock::now();
    bool timedOut = false;

    net::steady_timer timer(io);
    std::size_t sent = 0;
    // Sends a byte, waits byteInterval, then calls itself for the next. A failed write or a
    // cancelled timer breaks the chain; reaching the end does not close the socket, so ending the
    // connection is left to the server.
    std::function<void()> trickle = [&] {
        if (sent == bytes.size()) return;
        net::async_write(socket, net::buffer(bytes.data() + sent, 1), [&](beast::error_code e, std::size_t) {
            if (e) return;
            ++sent;
            timer.expires_after(byteInterval);
            timer.async_wait([&](beast::error_code te) {
                if (!te) trickle();
            });
        });
    };
    // With no interval everything goes in one write, and an empty string sends nothing at all. The
    // result of that write is ignored, as the server may answer and close before taking it all.
    if (byteInterval.count()) trickle();
    else if (!bytes.empty()) net::async_write(socket, net::buffer(bytes), [](beast::error_code, std::size_t) {});

    std::array<char, 4096> buffer;
    std::function<void()> read = [&] {
        socket.async_read_some(net::buffer(buffer), [&](beast::error_code e, std::size_t n) {
            // Appended before the error is looked at, so bytes delivered along with the end are
            // kept.
            result.received.append(buffer.data(), n);
            if (!e) return read();
            // Tells the server's close from our own: at the deadline the socket is closed below,
            // and this handler then runs with an error as well.
            if (!timedOut) {
                result.closed = true;
                result.elapsed = Clock::now() - start;
            }
            // Stops the trickle, so that io has no work left and run_for returns early.
            timer.cancel();
        });
    };
    read();
    io.run_for(kDeadline);
    // Must be set before the close, or the aborted read would be recorded as a close by the
    // server. The second run lets the remaining handlers finish while the locals they refer to
    // still exist.
    timedOut = true;
    socket.close(ec);
    timer.cancel();
    io.restart();
    io.run();
    return result;
}

// Gives each test its own page directory and server. The server is created but not started, so a
// test can adjust Config() first. web_ is declared before server_ and so outlives it.
class LiveServerTest : public ::testing::Test {
protected:
    ServerConfig Config() const {
        ServerConfig config;
        // A free port lets tests run side by side; StartServer puts the one really bound in port_.
        config.port = 0;
        config.webDir = web_.path();
        config.requestTimeout = kRequestTimeout;
        config.writeTimeout = kWriteTimeout;
        return config;
    }
    // A failed ASSERT here returns from this helper alone, so callers wrap it in
    // ASSERT_NO_FATAL_FAILURE to end the test too.
    void StartServer(const ServerConfig& config) {
        std::string error;
        ASSERT_TRUE(server_->Start(config, &error)) << error;
        port_ = server_->port();
        ASSERT_NE(port_, 0);
    }
    void SetUp() override { server_ = std::make_unique<LiveServer>(); }

    WebDir web_;
    std::unique_ptr<LiveServer> server_;
    uint16_t port_ = 0;
};

// Three causes: a port in use, an address that is not a literal, and a page file that is missing
// or empty. For the port and the files the message must name the culprit.
TEST_F(LiveServerTest, StartFailsWithAMessage) {
    {
        LiveServer busy;  // the port is taken
        // The fixture's server keeps the port bound while the second one asks for it.
        ASSERT_NO_FATAL_FAILURE(StartServer(Config()));
        ServerConfig config = Config();
        config.port = port_;
        std::string error;
        EXPECT_FALSE(busy.Start(config, &error));
        EXPECT_NE(error.find(std::to_string(port_)), std::string::npos) << error;
    }
    {
        LiveServer server;
        ServerConfig config = Config();
        config.address = "localhost";  // a name, not an address
        std::string error;
        EXPECT_FALSE(server.Start(config, &error));
        EXPECT_FALSE(error.empty());
    }
    for (const char* name : {"index.html", "jsmpeg.min.js", "jsmpeg-player-LICENSE.txt"}) {
        // Each of the three files is tried both deleted and emptied, in a fresh directory, so
        // exactly one thing is wrong in each of the six starts.
        for (bool remove : {true, false}) {
            WebDir dir;
            if (remove) std::filesystem::remove(std::filesystem::path(dir.path()) / name);
            else dir.Write(name, "");
            ServerConfig config = Config();
            config.webDir = dir.path();
            LiveServer server;
            std::string error;
            EXPECT_FALSE(server.Start(config, &error)) << name << (remove ? " missing" : " empty");
            EXPECT_NE(error.find(name), std::string::npos) << error;
        }
    }
}

TEST_F(LiveServerTest, ServesThePageFilesAndNothingElse) {
    ASSERT_NO_FATAL_FAILURE(StartServer(Config()));
    const struct {
        http::verb method;
        const char* target;
        int status;
        const std::string* body;  // nullptr: not checked
        const char* contentType;  // nullptr: not checked
    } cases[] = {
        {http::verb::get, "/", 200, &kPage, "text/html; charset=utf-8"},
        {http::verb::get, "/index.html", 200, &kPage, "text/html; charset=utf-8"},
        {http::verb::get, "/jsmpeg.min.js", 200, &kScript, "text/javascript; charset=utf-8"},
        {http::verb::get, "/jsmpeg-player-LICENSE.txt", 200, &kLicence, "text/plain; charset=utf-8"},
        {http::verb::head, "/", 200, &kPage, "text/html; charset=utf-8"},
        {http::verb::head, "/jsmpeg.min.js", 200, &kScript, "text/javascript; charset=utf-8"},
        // Nothing else, however spelt; the web dir's other files included.
        {http::verb::get, "/secret.txt", 404, nullptr, nullptr},
        {http::verb::get, "/index.htm", 404, nullptr, nullptr},
        {http::verb::get, "/INDEX.HTML", 404, nullptr, nullptr},
        {http::verb::get, "/index.html/", 404, nullptr, nullptr},
        {http::verb::get, "/./index.html", 404, nullptr, nullptr},
        {http::verb::get, "//index.html", 404, nullptr, nullptr},
        {http::verb::get, "/../index.html", 404, nullptr, nullptr},
        {http::verb::get, "/%2e%2e/x", 404, nullptr, nullptr},
        {http::verb::get, "/%2e%2e/%2e%2e/etc/passwd", 404, nullptr, nullptr},
        {http::verb::get, "/../../../../etc/passwd", 404, nullptr, nullptr},
        {http::verb::get, "/jsmpeg.min.js.map", 404, nullptr, nullptr},
        {http::verb::head, "/secret.txt", 404, nullptr, nullptr},
        {http::verb::head, "/stream", 426, nullptr, nullptr},
        {http::verb::post, "/", 405, nullptr, nullptr},
        {http::verb::post, "/stream", 405, nullptr, nullptr},
        {http::verb::put, "/index.html", 405, nullptr, nullptr},
        {http::verb::delete_, "/index.html", 405, nullptr, nullptr},
        {http::verb::options, "/", 405, nullptr, nullptr},
        {http::verb::get, "/stream", 426, nullptr, nullptr},
        {http::verb::get, "/stream?stats=1", 426, nullptr, nullptr},
    };
    // One connection for all of them: every answer keeps it usable.
    auto client = std::make_unique<HttpClient>(port_);
    // Named in the failure message because a missing answer may be due to the request before it,
    // which left the shared connection unusable.
    std::string previous = "none";
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(http::to_string(c.method)) + " " + c.target);
        // PUT carries a body, which must not be mistaken for the start of the next request on this
        // connection.
        const auto response = client->Send(c.method, c.target, c.method == http::verb::put ? "data" : "");
        if (!response) {
            ADD_FAILURE() << "no response (the previous request: " << previous << ")";
            // A new connection keeps one failure from spreading to the remaining cases.
            client = std::make_unique<HttpClient>(port_);
            continue;
        }
        previous = std::string(http::to_string(c.method)) + " " + c.target;
        EXPECT_EQ(response->result_int(), c.status);
        if (c.body) {
            if (c.method == http::verb::head) {
                // HEAD must announce the length a GET would deliver, yet send no body.
                EXPECT_EQ((*response)[http::field::content_length], std::to_string(c.body->size()));
                EXPECT_TRUE(response->body().empty());
            } else {
                EXPECT_EQ(response->body(), *c.body);
            }
        }
        if (c.contentType) {
            EXPECT_EQ((*response)[http::field::content_type], c.contentType);
            EXPECT_EQ((*response)["X-Content-Type-Options"], "nosniff");
        }
        if (c.status == 405) {
            EXPECT_EQ((*response)[http::field::allow], "GET, HEAD");
        }
        if (c.status == 426) {
            // Protocol names are compared without regard to case.
            EXPECT_TRUE(beast::iequals((*response)[http::field::upgrade], "websocket"));
        }
        // The text is part of secret.txt, looked for in every answer, errors included.
        EXPECT_EQ(response->body().find("not for the web"), std::string::npos);
    }
}

// A healthy viewer stays connected throughout while others send broken, oversized, unfinished or
// misdirected requests, and at the end its run of pictures must have no gap.
TEST_F(LiveServerTest, HostileRequestsAreRefusedWithoutDisturbingTheStream) {
    ASSERT_NO_FATAL_FAILURE(StartServer(Config()));
    Publisher publisher(*server_);
    Viewer healthy(port_);
    ASSERT_TRUE(healthy.upgraded()) << healthy.error();
    ASSERT_TRUE(healthy.WaitForPictures(1));

    // All an upgrade needs except the key, which the first WebSocket case leaves out on purpose.
    const std::string wsHeaders =
        "Host: 127.0.0.1\r\nConnection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 13\r\n";
    const std::string key = "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n";
    const struct {
        const char* name;
        std::string bytes;
        const char* answer;  // the status line expected, "" for none
        bool mayReset;       // the server may reset instead of answering
        bool timesOut;       // closed for not finishing in time
        Clock::duration byteInterval;
    } cases[] = {
        {"64 KiB header", "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Big: " + std::string(64 << 10, 'a') + "\r\n\r\n",
         "HTTP/1.1 431", true, false, {}},
        {"garbage request line", "HELLO THERE\r\n\r\n", "HTTP/1.1 400", false, false, {}},
        {"binary garbage", std::string("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03\r\n\r\n", 15), "HTTP/1.1 400",
         false, false, {}},
        {"body over its limit", "POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 1000000\r\n\r\n",
         "HTTP/1.1 413", false, false, {}},
        {"Upgrade: h2c",
         "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: Upgrade, HTTP2-Settings\r\nUpgrade: h2c\r\n"
         "HTTP2-Settings: AAMAAABkAAQAAP__\r\n\r\n",
         "HTTP/1.1 400", false, false, {}},
        {"WebSocket without a key", "GET /stream HTTP/1.1\r\n" + wsHeaders + "\r\n", "HTTP/1.1 400", false, false, {}},
        {"WebSocket version 8",
         "GET /stream HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
         "Sec-WebSocket-Version: 8\r\n" + key + "\r\n",
         "HTTP/1.1 426", false, false, {}},
        {"nothing sent", "", "", false, true, {}},
        {"half a header", "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Partial: ", "", false, true, {}},
        // A byte at a time never finishes either: the limit is for the whole request.
        {"trickled header", "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: " + std::string(200, 'a'), "", false, true,
         50ms},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Taken before each exchange, so the check at the end sees this request counted and not an
        // earlier one.
        const int64_t refusedBefore = server_->Stats().refused;
        const RawResult result = RawExchange(port_, c.bytes, c.byteInterval);
        ASSERT_TRUE(result.closed) << "still open after " << kDeadline.count() << " s";
        // An unfinished request is closed without any answer.
        if (!*c.answer) {
            EXPECT_EQ(result.received, "");
        } else if (!(c.mayReset && result.received.empty())) {
            // A server that closes with request bytes still unread can cause a TCP reset that
            // discards its answer, so nothing received is accepted where mayReset is set. Whatever
            // did arrive must still begin with the expected status.
            EXPECT_EQ(result.received.substr(0, std::strlen(c.answer)), c.answer) << result.received;
        }
        if (c.timesOut) {
            // Between 280 ms and 3.3 s from connecting. The trickled header has 241 bytes at 50 ms
            // each, over 12 s, so a limit restarted by every byte would miss the upper bound.
            EXPECT_GE(result.elapsed, kRequestTimeout - 20ms);
            EXPECT_LT(result.elapsed, kRequestTimeout + 3s);
        }
        // A timed-out connection is closed first and counted just after.
        EXPECT_TRUE(WaitUntil([&] { return server_->Stats().refused > refusedBefore; }));
    }

    // Well-formed upgrades anywhere but /stream.
    for (const char* target : {"/", "/index.html", "/stream/", "/streams", "/stream/../stream"}) {
        SCOPED_TRACE(target);
        const int64_t refusedBefore = server_->Stats().refused;
        // The request is a valid WebSocket handshake, so the path alone is the reason for the 404.
        Viewer stray(port_, {.target = target});
        EXPECT_FALSE(stray.upgraded());
        EXPECT_EQ(stray.status(), 404);
        EXPECT_TRUE(WaitUntil([&] { return server_->Stats().refused > refusedBefore; }));
    }

    // Still serving, and the viewer saw none of it.
    HttpClient client(port_);
    const auto page = client.Send(http::verb::get, "/");
    ASSERT_TRUE(page);
    EXPECT_EQ(page->body(), kPage);
    // Stopped before last() is read, so the number is final; otherwise a picture still on its way
    // would make a complete run look short.
    publisher.Stop();
    const int64_t last = publisher.last();
    ASSERT_TRUE(healthy.WaitForPicture(last));
    EXPECT_TRUE(IsUnbrokenRun(healthy.Pictures(), last));
    // The one viewer left is the healthy one.
    EXPECT_EQ(server_->Stats().clients, 1);
    EXPECT_EQ(server_->Stats().skipped, 0);
    EXPECT_EQ(server_->Stats().dropped, 0);
}

TEST_F(LiveServerTest, ViewerJoiningMidStreamStartsAtRandomAccess) {
    ASSERT_NO_FATAL_FAILURE(StartServer(Config()));
    Publisher publisher(*server_);
    // Lets the stream get well past picture 0, so that joining in the middle differs from joining
    // at the start.
    ASSERT_TRUE(WaitUntil([&] { return publisher.last() >= 12; }));
    // Nothing published before the viewers connect can reach them.
    const int64_t before = publisher.last();
    Viewer plain(port_);
    Viewer withStats(port_, {.target = "/stream?stats=1"});
    ASSERT_TRUE(plain.upgraded()) << plain.error();
    ASSERT_TRUE(withStats.upgraded()) << withStats.error();
    ASSERT_TRUE(plain.WaitForPictures(12));
    ASSERT_TRUE(withStats.WaitForPictures(12));
    publisher.Stop();
    const int64_t last = publisher.last();
    ASSERT_TRUE(plain.WaitForPicture(last));
    ASSERT_TRUE(withStats.WaitForPicture(last));

    for (const Viewer* v : {&plain, &withStats}) {
        const auto pictures = v->Pictures();
        EXPECT_TRUE(IsUnbrokenRun(pictures, last));
        // No older picture is replayed to a newcomer. As before is at least 12, the first picture
        // has to be 15 or later.
        EXPECT_GT(pictures.front(), before);
    }
    for (const auto& m : plain.Messages()) EXPECT_FALSE(m.text) << m.body;

    // With stats: text, then the picture it describes, every time.
    const auto messages = withStats.Messages();
    // Every picture has its text, so the messages come in pairs and the loop can step by two.
    ASSERT_EQ(messages.size() % 2, 0u);
    for (std::size_t i = 0; i < messages.size(); i += 2) {
        const Message& text = messages[i];
        const Message& picture = messages[i + 1];
        ASSERT_TRUE(text.text) << "message " << i;
        ASSERT_FALSE(picture.text) << "message " << i + 1;
        EXPECT_EQ(text.picture, picture.picture) << text.body;
        // The same rule as in MakeChunk: picture 20 must be announced as I, 21 as P.
        const std::string type = picture.picture % 5 == 0 ? "\"type\":\"I\"" : "\"type\":\"P\"";
        EXPECT_NE(text.body.find(type), std::string::npos) << text.body;
        const std::size_t read = text.body.find("\"read\":"), sent = text.body.find("\"sent\":");
        ASSERT_NE(read, std::string::npos) << text.body;
        ASSERT_NE(sent, std::string::npos) << text.body;
        // Both keys are seven characters long with quotes and colon, hence the 7; strtod stops at
        // the first character that is not part of the number.
        const double readMs = std::strtod(text.body.c_str() + read + 7, nullptr);
        const double sentMs = std::strtod(text.body.c_str() + sent + 7, nullptr);
        EXPECT_GE(readMs, 0) << text.body;
        // Both times come from the server's clock, so they can be compared with each other, though
        // not with a time of the viewer's.
        EXPECT_GE(sentMs, readMs) << text.body;
    }

    // Counted when the server's write completes, which may be just after
    // the viewer has the bytes.
    const auto sent = static_cast<int64_t>(plain.PictureCount() + withStats.PictureCount());
    EXPECT_TRUE(WaitUntil([&] { return server_->Stats().picturesSent == sent; }))
        << server_->Stats().picturesSent << " of " << sent;
    // One latency entry per picture and viewer, the same unit picturesSent counts in.
    EXPECT_EQ(server_->Latency().count(), sent);
    EXPECT_EQ(server_->Stats().clients, 2);
    EXPECT_EQ(server_->Stats().joined, 2);
}

TEST_F(LiveServerTest, ClientLimitRefusesFurtherViewersUntilOneLeaves) {
    ServerConfig config = Config();
    config.maxClients = 2;
    ASSERT_NO_FATAL_FAILURE(StartServer(config));
    Publisher publisher(*server_);
    auto first = std::make_unique<Viewer>(port_);
    Viewer second(port_);
    ASSERT_TRUE(first->upgraded()) << first->error();
    ASSERT_TRUE(second.upgraded()) << second.error();
    // The limit is tested once both viewers are counted, not merely upgraded.
    ASSERT_TRUE(WaitUntil([&] { return server_->Stats().clients == 2; }));

    {
        Viewer third(port_);
        EXPECT_FALSE(third.upgraded());
        EXPECT_EQ(third.status(), 503);
    }
    EXPECT_GE(server_->Stats().refused, 1);
    // Counted after the refusal, so five more pictures each show that turning the third viewer
    // away did not interrupt the others.
    const std::size_t firstHad = first->PictureCount(), secondHad = second.PictureCount();
    EXPECT_TRUE(first->WaitForPictures(firstHad + 5));
    EXPECT_TRUE(second.WaitForPictures(secondHad + 5));
    EXPECT_EQ(server_->Stats().clients, 2);

    first->Close();
    EXPECT_TRUE(first->WaitClosed());
    // The place is free when the server has noticed the close, which may be after the viewer has;
    // connecting sooner could still be refused.
    ASSERT_TRUE(WaitUntil([&] { return server_->Stats().clients == 1; }));
    first.reset();

    Viewer fourth(port_);
    ASSERT_TRUE(fourth.upgraded()) << fourth.error();
    EXPECT_TRUE(WaitUntil([&] { return server_->Stats().clients == 2; }));
    EXPECT_TRUE(fourth.WaitForPictures(5));
    publisher.Stop();
    const int64_t last = publisher.last();
    ASSERT_TRUE(second.WaitForPicture(last));
    ASSERT_TRUE(fourth.WaitForPicture(last));
    EXPECT_TRUE(IsUnbrokenRun(second.Pictures(), last));
    EXPECT_TRUE(IsUnbrokenRun(fourth.Pictures(), last));
    // The first, second and fourth viewers; the refused third does not count as joined.
    EXPECT_EQ(server_->Stats().joined, 3);
}

TEST_F(LiveServerTest, StalledViewerIsDroppedWithoutHoldingOthers) {
    ServerConfig config = Config();
    // Room for four of the 64 KiB chunks published below.
    config.maxBacklogBytes = 256 << 10;
    ASSERT_NO_FATAL_FAILURE(StartServer(config));
    Viewer healthy(port_);
    ASSERT_TRUE(healthy.upgraded()) << healthy.error();
    // Takes the handshake's answer and then nothing: its window closes at once.
    Viewer stalled(port_, {.receiveBuffer = 4096, .read = false});
    ASSERT_TRUE(stalled.upgraded()) << stalled.error();
    ASSERT_TRUE(WaitUntil([&] { return server_->Stats().clients == 2; }));

    // Started when both viewers are counted. At 64 KiB every 10 ms, about 6.5 MB a second, the
    // stalled viewer's buffers fill quickly and its write timeout can begin.
    Publisher publisher(*server_, 64 << 10);
    EXPECT_TRUE(WaitUntil([&] { return server_->Stats().dropped >= 1; }));
    EXPECT_TRUE(WaitUntil([&] { return server_->Stats().clients == 1; }));
    ASSERT_TRUE(healthy.WaitForPictures(10));  // and some after the drop
    publisher.Stop();
    const int64_t last = publisher.last();

    // Exactly one, so the healthy viewer was not dropped along with the stalled one.
    EXPECT_EQ(server_->Stats().dropped, 1);
    ASSERT_TRUE(healthy.WaitForPicture(last));
    EXPECT_TRUE(IsUnbrokenRun(healthy.Pictures(), last));
    // A publisher held up by the stalled viewer would wait for its write timeout.
    EXPECT_LT(publisher.slowest(), kWriteTimeout / 2);
}

TEST_F(LiveServerTest, ViewerFallingBehindResumesAtRandomAccess) {
    ServerConfig config = Config();
    // Four chunks, or about 40 ms of stream, once the socket buffers are full.
    config.maxBacklogBytes = 256 << 10;
    config.writeTimeout = 20s;  // behind, not gone
    ASSERT_NO_FATAL_FAILURE(StartServer(config));
    // A buffer of a few segments: little slack while paused, full speed after.
    Viewer slow(port_, {.receiveBuffer = 256 << 10});
    ASSERT_TRUE(slow.upgraded()) << slow.error();
    ASSERT_TRUE(WaitUntil([&] { return server_->Stats().clients == 1; }));
    Publisher publisher(*server_, 64 << 10);
    // The viewer must have started before it pauses, so that a later jump shows as a gap between
    // pictures it received.
    ASSERT_TRUE(slow.WaitForPictures(3));
    slow.Pause();
    // Proof from the server that the viewer was really skipped while it was not reading.
    ASSERT_TRUE(WaitUntil([&] { return server_->Stats().skipped >= 2; }));
    slow.Resume();
    // Live again: it gets what is published from now on.
    ASSERT_TRUE(slow.WaitForPicture(publisher.last() + 20));
    publisher.Stop();
    const int64_t last = publisher.last();
    ASSERT_TRUE(slow.WaitForPicture(last));

    // Whole pictures in order; every gap ends at a random access picture.
    const auto pictures = slow.Pictures();
    int gaps = 0;
    for (std::size_t i = 1; i < pictures.size(); ++i) {
        // A damaged message is -1, reported here by itself instead of as a wrong order.
        ASSERT_GE(pictures[i], 0) << "damaged message " << i;
        ASSERT_GT(pictures[i], pictures[i - 1]) << "message " << i;
        if (pictures[i] == pictures[i - 1] + 1) continue;
        ++gaps;
        // Going from 7 to 15 is allowed, from 7 to 16 is not: a decoder could not start at 16.
        EXPECT_EQ(pictures[i] % 5, 0) << "resumed at " << pictures[i] << " after " << pictures[i - 1];
    }
    // Without a gap the pause would have tested nothing.
    EXPECT_GE(gaps, 1);
    EXPECT_EQ(server_->Stats().dropped, 0);
    EXPECT_EQ(server_->Stats().clients, 1);
}

TEST_F(LiveServerTest, StopWithViewersConnectedIsPromptAndFinal) {
    ASSERT_NO_FATAL_FAILURE(StartServer(Config()));
    Publisher publisher(*server_);
    Viewer plain(port_);
    Viewer withStats(port_, {.target = "/stream?stats=1"});
    // A viewer that takes nothing, so that Stop() cannot count on every viewer cooperating.
    Viewer stalled(port_, {.receiveBuffer = 4096, .read = false});
    ASSERT_TRUE(plain.upgraded() && withStats.upgraded() && stalled.upgraded());
    ASSERT_TRUE(plain.WaitForPictures(3));
    ASSERT_TRUE(withStats.WaitForPictures(3));

    const auto start = Clock::now();
    server_->Stop();
    EXPECT_LT(Clock::now() - start, 3s);
    // Asked of the two reading viewers only, as the stalled one has no read that could notice the
    // close.
    EXPECT_TRUE(plain.WaitClosed());
    EXPECT_TRUE(withStats.WaitClosed());
    server_->Stop();  // again: nothing to do
    // Publishing into a stopped server is harmless.
    const int64_t after = publisher.last();
    // The publisher ran on across Stop(). Its last() moves after Publish returns, so three more
    // pictures show that those calls still come back.
    EXPECT_TRUE(WaitUntil([&] { return publisher.last() >= after + 3; }));
    publisher.Stop();
    // Nothing listens any more.
    net::io_context io;
    tcp::socket probe(io);
    beast::error_code ec;
    probe.connect(Loopback(port_), ec);
    EXPECT_EQ(ec, net::error::connection_refused);
    // Possible because the publisher, which holds a reference to the server, has been stopped. The
    // viewers still in scope use sockets of their own.
    server_.reset();  // the destructor after Stop
}

TEST(LiveServerLatency, QuantilesToTheBin) {
    LatencyHistogram empty;
    EXPECT_EQ(empty.count(), 0);
    EXPECT_EQ(empty.Quantile(0.5), 0);

    LatencyHistogram fine;  // 1..10 ms
    for (int ms = 1; ms <= 10; ++ms) fine.Add(ms);
    EXPECT_EQ(fine.count(), 10);
    // The expected value is the sample at rank q times the count, rounded up, and at least the
    // first. With ten samples 0.5 gives the fifth, 5 ms, while 0.51 gives 5.1, so the sixth, 6 ms.
    const struct {
        double q, expected;
    } fineCases[] = {{0, 1}, {0.1, 1}, {0.5, 5}, {0.51, 6}, {0.9, 9}, {0.95, 10}, {1, 10}};
    for (const auto& c : fineCases) EXPECT_NEAR(fine.Quantile(c.q), c.expected, 0.1) << "q " << c.q;

    LatencyHistogram mixed;  // beyond a second the bins are 10 ms wide
    mixed.Add(-3);           // a clock step: counts as 0
    mixed.Add(999.9);
    mixed.Add(1500);
    mixed.Add(2500);
    mixed.Add(1e9);  // past the last bin
    // With five samples each step of 0.2 moves on by one, so the five checks visit them in
    // ascending order. The tolerance is the width of the bin concerned, 0.1 ms below a second and
    // 10 ms above.
    EXPECT_NEAR(mixed.Quantile(0.2), 0, 0.1);
    EXPECT_NEAR(mixed.Quantile(0.4), 999.9, 0.1);
    EXPECT_NEAR(mixed.Quantile(0.6), 1500, 10);
    EXPECT_NEAR(mixed.Quantile(0.8), 2500, 10);
    // The regular bins end at 61 s, so for anything longer just a lower bound can be expected.
    EXPECT_GE(mixed.Quantile(1), 60000);
}

TEST(ServeAddress, ParsesAddressAndPort) {
    const struct {
        const char* text;
        bool ok;
        const char* address;
        uint16_t port;
    } cases[] = {
        {"8080", true, "127.0.0.1", 8080},
        {"0", true, "127.0.0.1", 0},
        {"65535", true, "127.0.0.1", 65535},
        {"0.0.0.0:80", true, "0.0.0.0", 80},
        {"192.168.1.20:8000", true, "192.168.1.20", 8000},
        {"[::1]:8080", true, "::1", 8080},
        {"[::]:443", true, "::", 443},
        {"localhost:1", true, "127.0.0.1", 1},
        {"", false, "", 0},
        {"x:80", false, "", 0},
        {"example.com:80", false, "", 0},
        {"1.2.3.4:99999", false, "", 0},
        {"65536", false, "", 0},
        {"1.2.3.4:", false, "", 0},
        {":80", false, "", 0},
        {"[::1]", false, "", 0},
        {"[::1]8080", false, "", 0},
        {"[::1:8080", false, "", 0},
        {"80a", false, "", 0},
        {"-1", false, "", 0},
        {" 80", false, "", 0},
        {"localhost", false, "", 0},
    };
    for (const auto& c : cases) {
        // The quotes make the empty text and the leading space visible in a failure message.
        SCOPED_TRACE(std::string("'") + c.text + "'");
        // Filled with values no case expects, so a success that leaves an output unset fails the
        // comparison.
        std::string address = "unset", error;
        uint16_t port = 12345;
        const bool ok = ParseServeAddress(c.text, &address, &port, &error);
        ASSERT_EQ(ok, c.ok) << error;
        if (ok) {
            EXPECT_EQ(address, c.address);
            EXPECT_EQ(port, c.port);
        } else {
            // On failure a message is required; what the address and port then hold is not
            // checked.
            EXPECT_FALSE(error.empty());
        }
    }
}

}  // namespace
}  // namespace mpeg1enc::serve
