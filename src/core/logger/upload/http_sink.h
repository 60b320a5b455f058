#pragma once
// Upload sink: posts every logged line to the collection backend, one request per
// line, from its own worker thread. The file sink stays the complete record; this
// sink drops the oldest queued line when its queue is full.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <signal.h>
#include <string_view>
#include <thread>

#include "core/util/client_thread.h"

#include "core/logger/log_line.h"
#include "core/util/sigpipe.h"

namespace httplib {
class Client;
struct Request;
struct Response;
enum class Error;
}

namespace mervo {

// What every request to the backend identifies itself with.
inline constexpr const char* kBackendClientVersion = "1.0.2";
inline constexpr const char* kBackendWireVersion = "1";
inline constexpr const char* kBackendUserAgent = "mervo/1.0.2";

namespace detail {

class HttpPipe;  // core/logger/upload/http_pipe.h
struct PipeAnswer;

// Longest backend URL and host name taken; longer ones are refused before any
// client is built (its URL parser recurses per character).
inline constexpr size_t kMaxBackendUrlChars = 4096;
inline constexpr size_t kMaxHostNameChars = 253;

// The parts of a backend URL that matter: scheme, host and port (-1: the
// scheme's default). Trailing slashes aside, a URL holding anything more is refused.
struct BackendUrl {
    std::string scheme;
    std::string host;
    int port = -1;

    int effectivePort() const { return port > 0 ? port : (scheme == "https" ? 443 : 80); }
    // "scheme://host[:port]", what the HTTP client is built from.
    std::string target() const;
};

// False when the URL is unusable: longer than kMaxBackendUrlChars, holding a
// path, query, fragment or user-info, a scheme other than http/https, a host
// that is neither an IP address nor a name of at most kMaxHostNameChars
// letters, digits, '-', '_' and '.', or a port that is not a number in
// 1..65535. `problem`, when given, says which.
bool parseBackendUrl(const std::string& url, BackendUrl& out, std::string* problem = nullptr);

// The URL as a log line may show it: redacted and cut to a readable length.
std::string shownUrl(const std::string& url);

// True when a header value holds a byte below 0x20 or 0x7f: sent as it is, it
// could end the header and start another.
bool hasControlChar(std::string_view text);

// The URL without user-info, query and fragment, fit for a log line.
std::string redactUrl(const std::string& url);

// localhost, 127.0.0.0/8 or ::1.
bool isLoopbackHost(const std::string& host);

// A key may travel over plain http only to this machine.
bool keyMayTravel(const BackendUrl& url);

// Makes OpenSSL check the peer's name as well (subject alternative names first,
// the common name only when there are none). No effect on a plain http client.
void verifyPeerName(httplib::Client& client, const std::string& host);

// A transport failure in the user's words (no library names): "could not connect", ...
std::string describeError(httplib::Error error);

// First `max` bytes of an untrusted text, escaped so it cannot forge log lines.
std::string printable(std::string_view text, size_t max);

// OpenSSL writes to a reset TLS connection with plain write(): its SIGPIPE is
// kept away from the process as every other write of ours (core/util/sigpipe.h).
using mervo::SigpipeShield;

// Lets another thread cut a connection short in any phase, the connect and
// the TLS handshake included, which httplib runs under a lock that
// Client::stop waits for. It holds a duplicate of the client's socket and
// shuts that down; once cut, every new socket is shut down as it is made.
class SocketCutter {
public:
    SocketCutter() = default;
    ~SocketCutter();
    SocketCutter(const SocketCutter&) = delete;
    SocketCutter& operator=(const SocketCutter&) = delete;

    // Makes `client` report its new sockets here.
    void attach(httplib::Client& client);
    // A socket of our own to cut; the one before is let go.
    void adopt(int fd) { adopt_(fd); }
    // Any thread; later sockets are cut as they are made.
    void cut();
    // After a request: lets go of the duplicate once the client has closed its socket.
    void releaseIfClosed(const httplib::Client& client);
    void release();

private:
    void adopt_(int fd);

    std::mutex mutex_;
    int fd_ = -1;
    // The duplicate and the client's own socket, both closed by a forked
    // child that lives on, which would otherwise keep the connection open.
    int fd_slot_ = -1;
    int client_slot_ = -1;
    bool cut_ = false;
};

// Resolves `host` for a TCP connection, giving up at `deadline` or as soon as
// `stop()` is true, so no blocking getaddrinfo can outlast either. Returns the
// numeric addresses in the resolver's order; none on failure. An IP literal is
// returned as it is.
std::vector<std::string> resolveHost(const std::string& host, int port,
                                     std::chrono::steady_clock::time_point deadline,
                                     const std::function<bool()>& stop);

// Sends `req`. When the client has no open connection, `url`'s host is first
// resolved within `deadline` (see resolveHost) and its addresses are tried in
// turn while one refuses. False with `error` set when nothing was answered.
bool sendResolved(httplib::Client& client, const BackendUrl& url, httplib::Request& req, httplib::Response& res,
                  httplib::Error& error, std::chrono::steady_clock::time_point deadline,
                  const std::function<bool()>& stop);

}  // namespace detail

class HttpLogSink : public ILogSink {
public:
    struct Options {
        std::string base_url;
        std::string api_path;
        std::string api_key;
        uint64_t queue_capacity = 4096;
        int connect_timeout_ms = 10000;
        int read_timeout_ms = 30000;
        int max_retries = 3;
        int drain_timeout_ms = 5000;
        // Requests in flight at once on the connection (1: each waits for the
        // answer before it), at most kMaxInFlight.
        size_t max_in_flight = 256;
    };
    static constexpr size_t kMaxInFlight = 1024;

    // A snapshot of the counters. Every accepted line ends in exactly one of
    // dropped, uploaded, failed or discarded (after an authentication failure),
    // unless it is still queued.
    struct Stats {
        uint64_t enqueued = 0;
        uint64_t dropped = 0;
        uint64_t uploaded = 0;
        uint64_t failed = 0;
        uint64_t discarded = 0;
        uint64_t rejected = 0;  // writes refused: sink closed, disabled or after auth failure
        uint64_t bytes_sent = 0;
    };

    explicit HttpLogSink(Options options);
    ~HttpLogSink() override;
    HttpLogSink(const HttpLogSink&) = delete;
    HttpLogSink& operator=(const HttpLogSink&) = delete;

    void write(Channel channel, std::string_view line) override;
    void close() override;

    // The value of the line's first "type" field, as a view into `line`; empty when none.
    static std::string_view extractType(std::string_view line);

    Stats stats() const;
    // Lines given to write that did not reach the backend (dropped, given up,
    // discarded or refused); lines still queued are not among them until close.
    uint64_t linesNotUploaded() const override;
    // Waits, within the drain bound, until the queue is empty and no line is
    // being sent; past the bound the rest is given up (counted) as close would.
    // From here on a line that fails is not retried, and once one has failed
    // the rest is given up at once: a backend that refuses at the end of the
    // session takes nothing more, and nothing waits for it.
    void settle() override;
    // True when a line given now would not reach the backend.
    bool uploadsGivenUp() const override;
    // True while the worker was started and close has not run.
    bool running() const { return running_.load(); }
    bool authFailed() const { return auth_failed_.load(); }

private:
    // A line taken off the queue, from its request until it is settled. Its
    // body is built once: every attempt sends the same bytes.
    struct Flight {
        std::string line;
        std::string path;
        std::string body;
        int64_t attempts = 0;  // failed attempts so far
        int64_t wait_ms = 0;   // before its next attempt
    };
    // Most bytes of the bodies in flight (one line is always let go).
    static constexpr size_t kWindowBytes = size_t{4} << 20;

    void workerLoop();
    // One turn of the worker: connect, send what the window takes, read the
    // answers; false when the worker ends.
    bool step_(detail::HttpPipe& pipe);
    // Waits for lines while nothing is in flight; false when the worker ends.
    bool waitForLines_();
    // Lines to send again first, then queued ones, while the window has room.
    void fill_(detail::HttpPipe& pipe);
    // A queued line made a flight; none when it is settled without a request.
    std::optional<Flight> prepare_(std::string line);
    void sendFlight_(detail::HttpPipe& pipe, Flight flight);
    // The answer to the oldest request in flight.
    void settleAnswer_(const detail::PipeAnswer& answer);
    // The connection failed: the oldest request takes the failed attempt, the
    // rest are sent again (in order) on the next one.
    void transportFailed_(httplib::Error error);
    // A failed attempt of `flight`: sent again after its wait (at `place` among
    // the lines to send again, which keep the order written), or given up.
    void failedAttempt_(Flight flight, size_t place);
    // Nothing in flight and lines to send again: their wait, then the window opens.
    bool waitBeforeAgain_();
    void endWorker_();
    // The request's body: the line with the sending time and this host.
    std::string uploadBody_(const std::string& line) const;
    // Waits up to `ms`, returning early when the session ends; false when
    // close abandons the queue.
    bool backoff_(int64_t ms);
    // The one drain deadline of settle and close, set by the first of them;
    // `session_ends` (settle) also stops retries and the waits between them.
    std::chrono::steady_clock::time_point endDeadline_(bool session_ends);
    // A line failed after the end began: this one and every other not yet
    // answered are given up.
    void giveUpAtEnd_(int64_t attempts);
    void giveUp_(int64_t attempts);
    // Standard error, once per sink: why lines are not reaching the backend.
    void tellNotDelivered_(const std::string& why);

    Options options_;
    detail::BackendUrl url_;

    std::mutex mutex_;
    std::condition_variable cv_;       // the worker's wake-ups
    std::condition_variable done_cv_;  // close waits here for worker_done_
    std::deque<std::string> queue_;
    bool worker_done_ = false;  // guarded by mutex_; the worker has left its loop

    std::atomic<bool> auth_failed_{false};
    std::atomic<bool> running_{false};
    std::atomic<bool> abandon_{false};  // close's drain time-out passed: stop sending
    std::atomic<bool> ending_{false};   // settle began: no retries, no waits between attempts
    std::atomic<bool> backend_down_{false};  // a line failed after ending_: nothing more is sent
    bool end_deadline_set_ = false;     // guarded by mutex_
    std::chrono::steady_clock::time_point end_deadline_{};
    ClientThread worker_;

    // Lets close cut the worker's connection short, whatever phase it is in.
    detail::SocketCutter cutter_;

    // The worker's own: requests in flight (oldest first) and lines to send
    // again before anything queued; while paused (a line failed) nothing new
    // is sent until the window is empty and the wait is over.
    std::deque<Flight> inflight_;
    std::deque<Flight> again_;
    size_t inflight_bytes_ = 0;
    bool paused_ = false;

    std::atomic<uint64_t> enqueued_{0};
    std::atomic<uint64_t> dropped_{0};
    std::atomic<uint64_t> uploaded_{0};
    std::atomic<uint64_t> failed_{0};
    std::atomic<uint64_t> discarded_{0};
    std::atomic<uint64_t> rejected_{0};
    std::atomic<uint64_t> bytes_sent_{0};

    std::atomic<bool> queue_full_warned_{false};
    std::atomic<bool> auth_warned_{false};
    std::atomic<bool> redirect_warned_{false};
    std::atomic<bool> undelivered_told_{false};
    std::string last_problem_;  // worker only: the last attempt's failure
    bool answer_unfinished_ = false;  // worker only: the last answer's body did not end
    // Why lines are lost when the end of the session's bound gives the queue up.
    std::string boundProblem_() const;
    bool idle_ = true;  // guarded by mutex_: no line taken off the queue is in flight or to be sent again
};

}  // namespace mervo
