/*
 * Checks and parses the backend URL, decides whether the API key may be sent to it, resolves host
 * names with a bounded and interruptible wait, and runs HttpLogSink. write() fills a bounded queue
 * under mutex_ and wakes a worker thread started by the constructor. settle() and close() share
 * one drain deadline, fixed by whichever of them runs first. When that deadline passes, close()
 * has SocketCutter shut down the client's socket repeatedly until the worker reports it is done.
 * SocketCutter keeps its own duplicate of each socket the client opens, so another thread can cut
 * the connection in any phase.
 */
#include "core/logger/upload/http_sink.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstring>
#include <map>
#include <memory>
#include <system_error>
#include <thread>

#include <httplib.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include "core/util/debug_logger.h"
#include "core/util/fork_closed.h"
#include "core/util/host_identity.h"
#include "core/util/time_utils.h"
#include "json/json.h"
#include "core/util/client_thread.h"

namespace mervo {

namespace detail {

namespace {

// Reads the number a port text begins with (blanks and a sign allowed, trailing
// characters ignored). Only 1..65535 names a port.
bool parsePortText(const std::string& text, int& port) {
    // Leading blanks and one sign are skipped and anything after the digits is ignored. " +8080x"
    // gives 8080; "-1", "0", "" and ":1" are refused.
    size_t i = 0;
    while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    long value = 0;
    size_t digits = 0;
    while (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i]))) {
        value = value * 10 + (text[i++] - '0');
        // Checked on every digit, so a long run such as "99999999999" stops at its sixth digit and
        // the long never overflows.
        if (value > 65535) return false;
        ++digits;
    }
    if (digits == 0 || negative || value < 1) return false;
    port = static_cast<int>(value);
    return true;
}

// Accepts only the textual forms inet_pton accepts, so an IPv6 address counts only without its
// brackets.
bool isIpLiteral(const std::string& host) {
    in_addr v4{};
    in6_addr v6{};
    return inet_pton(AF_INET, host.c_str(), &v4) == 1 || inet_pton(AF_INET6, host.c_str(), &v6) == 1;
}

bool isHostName(const std::string& host) {
    // Only the length bound and the character set are checked, not how the dots split the name.
    if (host.empty() || host.size() > kMaxHostNameChars) return false;
    return std::all_of(host.begin(), host.end(), [](unsigned char c) {
        return std::isalnum(c) || c == '-' || c == '_' || c == '.';
    });
}

// Always returns false, so a caller can refuse and set the reason in one return statement.
bool refuse(std::string* problem, const char* why) {
    if (problem != nullptr) *problem = why;
    return false;
}

}  // namespace

std::string BackendUrl::target() const {
    std::string t = scheme + "://";
    if (host.find(':') != std::string::npos) {
        t += "[" + host + "]";
    } else {
        t += host;
    }
    if (port > 0) t += ":" + std::to_string(port);
    return t;
}

bool parseBackendUrl(const std::string& url, BackendUrl& out, std::string* problem) {
    // Starts from defaults, so nothing from an earlier parse into the same object survives.
    out = BackendUrl{};
    if (url.size() > kMaxBackendUrlChars) return refuse(problem, "the URL is longer than 4096 characters");
    std::string u = url;
    while (!u.empty() && u.back() == '/') u.pop_back();
    const size_t sep = u.find("://");
    if (sep != std::string::npos) {
        out.scheme = u.substr(0, sep);
        u = u.substr(sep + 3);
    } else {
        out.scheme = "http";
    }
    // Requests go to scheme://host[:port] and nothing else: a URL naming more
    // (a path, query, fragment or user-info) would be sent elsewhere than it says.
    // The shown URL leaves the query, fragment and user-info out (they may hold
    // a secret): the problem names the part that was found.
    if (const size_t at = u.find_first_of("/?#"); at != std::string::npos) {
        // Only the path is shown, up to any '?' or '#': "h/api?k=s" reports "/api". When neither
        // follows, the npos count makes substr take the rest.
        if (u[at] == '/') {
            if (problem != nullptr)
                *problem = "it has a path ('" + printable(u.substr(at, u.find_first_of("?#", at) - at), 200) +
                           "'; give scheme://host[:port], api_path sets the path)";
            return false;
        }
        return refuse(problem, u[at] == '?' ? "it has a query (the text from '?', not shown; give scheme://host[:port])"
                                            : "it has a fragment (the text from '#', not shown; give "
                                              "scheme://host[:port])");
    }
    // Any '/', '?' or '#' was refused above, so all of u is the authority here.
    if (u.find('@') != std::string::npos)
        return refuse(problem, "it has user-info (the text before '@', not shown; the API key goes in api_key)");

    std::string port_text;
    bool has_port = false;
    bool bracketed = false;
    // "[::1]:443" gives host "::1" and port text "443"; "[::1]x" is refused.
    if (!u.empty() && u.front() == '[') {
        const size_t close = u.find(']');
        if (close == std::string::npos) return refuse(problem, "an IPv6 address without its closing ']'");
        bracketed = true;
        out.host = u.substr(1, close - 1);
        const std::string rest = u.substr(close + 1);
        if (!rest.empty()) {
            if (rest.front() != ':') return refuse(problem, "text after the IPv6 address");
            has_port = true;
            port_text = rest.substr(1);
        }
    } else {
        // The first colon splits host and port, so an unbracketed "::1" yields host "" and port
        // text ":1". It is then refused at the port check, which runs before the empty-host check.
        const size_t colon = u.find(':');
        if (colon != std::string::npos) {
            out.host = u.substr(0, colon);
            has_port = true;
            port_text = u.substr(colon + 1);
        } else {
            out.host = u;
        }
    }
    if (has_port && !parsePortText(port_text, out.port)) return refuse(problem, "the port is not a number in 1..65535");
    if (out.host.empty()) return refuse(problem, "no host");
    // A bracketed host must be an IP literal; an unbracketed one may be an IP literal or a host
    // name.
    if (bracketed ? !isIpLiteral(out.host) : !(isIpLiteral(out.host) || isHostName(out.host))) {
        return refuse(problem,
                      "the host is neither an IP address nor a name of at most 253 letters, digits, '-', '_' "
                      "and '.'");
    }
    if (out.scheme != "http" && out.scheme != "https") return refuse(problem, "the scheme is not http or https");
    return true;
}

// The length appended is that of the redacted text: 350 redacted characters show the first 200,
// then "... (350 characters)".
std::string shownUrl(const std::string& url) {
    constexpr size_t kShown = 200;
    const std::string r = redactUrl(url);
    if (r.size() <= kShown) return printable(r, kShown);
    return printable(r, kShown) + "... (" + std::to_string(r.size()) + " characters)";
}

// Only bytes below 0x20 and DEL count, so UTF-8 bytes of 0x80 and above pass.
bool hasControlChar(std::string_view text) {
    return std::any_of(text.begin(), text.end(), [](unsigned char c) { return c < 0x20 || c == 0x7f; });
}

std::string redactUrl(const std::string& url) {
    std::string u = url;
    const size_t cut = u.find_first_of("?#");
    if (cut != std::string::npos) u.resize(cut);
    const size_t sep = u.find("://");
    const size_t auth_begin = sep == std::string::npos ? 0 : sep + 3;
    size_t auth_end = u.find('/', auth_begin);
    if (auth_end == std::string::npos) auth_end = u.size();
    // Searching back from the end of the authority finds its last '@', so "a@b@h" loses everything
    // up to "h". The bounds check ignores an '@' that lies outside the authority.
    const size_t at = u.rfind('@', auth_end == 0 ? 0 : auth_end - 1);
    if (at != std::string::npos && at >= auth_begin && at < auth_end) {
        u.erase(auth_begin, at + 1 - auth_begin);
    }
    return u;
}

// "localhost" matches in any letter case, any 127.x.x.x address matches, and for IPv6 only exactly
// ::1 matches.
bool isLoopbackHost(const std::string& host) {
    std::string h = host;
    std::transform(h.begin(), h.end(), h.begin(), [](unsigned char c) { return std::tolower(c); });
    if (h == "localhost") return true;
    in_addr v4{};
    if (inet_pton(AF_INET, h.c_str(), &v4) == 1) {
        return (ntohl(v4.s_addr) >> 24) == 127;
    }
    in6_addr v6{};
    if (inet_pton(AF_INET6, h.c_str(), &v6) == 1) {
        return std::memcmp(&v6, &in6addr_loopback, sizeof v6) == 0;
    }
    return false;
}

bool keyMayTravel(const BackendUrl& url) {
    return url.scheme == "https" || isLoopbackHost(url.host);
}

// With no TLS context there is nothing to set. An IP host is matched against the certificate's IP
// entries. A name is matched against its DNS names, with partial-label wildcards not accepted.
void verifyPeerName(httplib::Client& client, const std::string& host) {
    SSL_CTX* ctx = client.ssl_context();
    if (ctx == nullptr) return;
    X509_VERIFY_PARAM* param = SSL_CTX_get0_param(ctx);
    in_addr v4{};
    in6_addr v6{};
    if (inet_pton(AF_INET, host.c_str(), &v4) == 1 || inet_pton(AF_INET6, host.c_str(), &v6) == 1) {
        X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str());
    } else {
        X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
        X509_VERIFY_PARAM_set1_host(param, host.c_str(), host.size());
    }
}

std::string describeError(httplib::Error error) {
    switch (error) {
        case httplib::Error::Success: return "no error";
        case httplib::Error::Connection: return "could not connect (nothing listening, or the host not found)";
        case httplib::Error::ConnectionTimeout: return "the connection timed out";
        case httplib::Error::Read: return "the answer could not be read (the connection was cut or timed out)";
        case httplib::Error::Write: return "the request could not be sent (the connection was cut)";
        case httplib::Error::Canceled: return "the request was given up at its deadline";
        case httplib::Error::SSLConnection: return "the TLS handshake failed";
        case httplib::Error::SSLServerVerification:
            return "the server's certificate could not be verified (untrusted, expired or for another name)";
        case httplib::Error::SSLLoadingCerts: return "the trusted certificates could not be loaded";
        case httplib::Error::Compression: return "the answer could not be decompressed";
        default: return "the request failed (error " + std::to_string(static_cast<int>(error)) + ")";
    }
}

// The text is cut before escaping, so max counts input bytes and the escaped result may be longer.
std::string printable(std::string_view text, size_t max) {
    return json::escape(std::string(text.substr(0, std::min(max, text.size()))));
}

SocketCutter::~SocketCutter() { release(); }

void SocketCutter::attach(httplib::Client& client) {
    client.set_socket_options([this](socket_t fd) { adopt_(fd); });
}

// Called for each socket the client opens, through the socket-options hook set in attach().
// Whatever was held for the previous socket is let go first.
void SocketCutter::adopt_(int fd) {
    std::lock_guard<std::mutex> lock(mutex_);
    detail::ForkClosedClose(fd_, fd_slot_);
    detail::ForkClosedDrop(client_slot_);
    // Nothing the program executes inherits the connection.
    (void)::fcntl(fd, F_SETFD, FD_CLOEXEC);
    client_slot_ = detail::ForkClosedAdd(fd);
    // A duplicate, so its number cannot be reused for someone else's file
    // while we may still shut it down.
    fd_ = ::fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
    fd_slot_ = detail::ForkClosedAdd(fd_);
    // A cut that came before this socket existed shuts it down on arrival, so a connect started
    // after close() began cutting cannot linger.
    if (cut_) ::shutdown(fd, SHUT_RDWR);
}

// cut_ is left set by release() too, so every socket adopted afterwards is shut down at once.
void SocketCutter::cut() {
    std::lock_guard<std::mutex> lock(mutex_);
    cut_ = true;
    if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
}

void SocketCutter::releaseIfClosed(const httplib::Client& client) {
    // The duplicate keeps the connection open, so it goes with the client's own.
    if (client.is_socket_open() == 0) release();
}

// All three handles go back to -1, so a second release() or a later adopt_() has nothing stale to
// close.
void SocketCutter::release() {
    std::lock_guard<std::mutex> lock(mutex_);
    detail::ForkClosedClose(fd_, fd_slot_);
    detail::ForkClosedDrop(client_slot_);
    fd_ = fd_slot_ = client_slot_ = -1;
}

namespace {

// One name lookup, shared by the thread that runs it and the one that waits.
struct Lookup {
    // Held through a shared_ptr, so it outlives a waiter that gives up before the lookup thread
    // finishes.
    std::mutex mutex;
    std::condition_variable cv;
    bool done = false;
    std::vector<std::string> addresses;
};

// Only IPv4 and IPv6 entries are kept, in the order given. Duplicates are dropped, since
// getaddrinfo may list one address once per protocol.
std::vector<std::string> numericAddresses(const addrinfo* list) {
    std::vector<std::string> out;
    for (const addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
        char text[INET6_ADDRSTRLEN] = {};
        const void* addr = nullptr;
        if (ai->ai_family == AF_INET) addr = &reinterpret_cast<const sockaddr_in*>(ai->ai_addr)->sin_addr;
        if (ai->ai_family == AF_INET6) addr = &reinterpret_cast<const sockaddr_in6*>(ai->ai_addr)->sin6_addr;
        if (addr == nullptr || inet_ntop(ai->ai_family, addr, text, sizeof text) == nullptr) continue;
        if (std::find(out.begin(), out.end(), text) == out.end()) out.emplace_back(text);
    }
    return out;
}

}  // namespace

// An empty result stands for every failure: no address, deadline reached, stop() true, or no
// thread available.
std::vector<std::string> resolveHost(const std::string& host, int port,
                                     std::chrono::steady_clock::time_point deadline,
                                     const std::function<bool()>& stop) {
    if (isIpLiteral(host)) return {host};
    // getaddrinfo cannot be interrupted, so it runs on a thread of its own that
    // is left to finish alone when the wait is over. Like every thread of the
    // client it blocks SIGPIPE (a lookup over TCP writes too).
    auto lookup = std::make_shared<Lookup>();
    try {
        // host and the port text are captured by value, since this function may return before the
        // thread runs.
        StartClientThread(ClientStack::Deep, [lookup, host, service = std::to_string(port)] {
            addrinfo hints{};
            hints.ai_family = AF_UNSPEC;
            hints.ai_socktype = SOCK_STREAM;
            addrinfo* list = nullptr;
            std::vector<std::string> found;
            if (getaddrinfo(host.c_str(), service.c_str(), &hints, &list) == 0) {
                found = numericAddresses(list);
                freeaddrinfo(list);
            }
            std::lock_guard<std::mutex> lock(lookup->mutex);
            lookup->addresses = std::move(found);
            lookup->done = true;
            lookup->cv.notify_all();
        }).detach();
    } catch (const std::system_error&) {
        return {};  // no thread to spare: no lookup that could outlast the deadline
    }
    std::unique_lock<std::mutex> lock(lookup->mutex);
    for (;;) {
        if (lookup->done) return std::move(lookup->addresses);
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline || (stop && stop())) return {};
        // The wait is sliced into at most 50 ms, so stop() is polled even when the deadline is
        // seconds away.
        lookup->cv.wait_until(lock, std::min(deadline, now + std::chrono::milliseconds(50)));
    }
}

// A socket that is already open, or an IP host, needs no lookup. Otherwise the addresses are tried
// in turn.
bool sendResolved(httplib::Client& client, const BackendUrl& url, httplib::Request& req, httplib::Response& res,
                  httplib::Error& error, std::chrono::steady_clock::time_point deadline,
                  const std::function<bool()>& stop) {
    if (client.is_socket_open() != 0 || isIpLiteral(url.host)) return client.send(req, res, error);
    const std::vector<std::string> addresses = resolveHost(url.host, url.effectivePort(), deadline, stop);
    if (addresses.empty()) {
        error = httplib::Error::Connection;
        return false;
    }
    for (size_t i = 0; i < addresses.size(); ++i) {
        // The name stays the client's host, so the Host header, SNI and the
        // certificate check still use it; only the address to dial is given.
        client.set_hostname_addr_map({{url.host, addresses[i]}});
        // Cleared so that nothing from a failed attempt is carried into the next one.
        res = httplib::Response{};
        if (client.send(req, res, error)) return true;
        // Only a failure to connect moves on to the next address. TLS, read and write failures, or
        // stop(), end the attempt.
        if (error != httplib::Error::Connection || (stop && stop())) return false;
    }
    return false;
}

}  // namespace detail

// A capacity of 0 becomes 1, and max_in_flight is clamped to 1..kMaxInFlight. Each refusal below
// returns with running_ still false, so every later write() is counted as rejected.
HttpLogSink::HttpLogSink(Options options) : options_(std::move(options)) {
    if (options_.queue_capacity == 0) options_.queue_capacity = 1;
    options_.max_in_flight = std::clamp<size_t>(options_.max_in_flight, 1, kMaxInFlight);
    DebugLogger::log("[MERVO] ", "[HttpLogSink] ctor base_url='", detail::shownUrl(options_.base_url),
                     "' api_key_len=", options_.api_key.size(),
                     " queue_capacity=", options_.queue_capacity);
    if (options_.base_url.empty() || options_.api_key.empty()) {
        DebugLogger::tell("upload off: ", options_.base_url.empty() ? "backend_url" : "api_key",
                          " is empty. Set it (or MERVO_BACKEND_URL / MERVO_API_KEY) to upload.");
        return;
    }
    std::string problem;
    if (!detail::parseBackendUrl(options_.base_url, url_, &problem)) {
        DebugLogger::tell("upload off: backend_url '", detail::shownUrl(options_.base_url), "' refused: ", problem,
                          ".");
        return;
    }
    if (detail::hasControlChar(options_.api_key)) {
        DebugLogger::tell("upload off: the API key (api_key / MERVO_API_KEY) holds a control character, "
                          "which could forge request headers. Give the key without line breaks or tabs.");
        return;
    }
    if (!detail::keyMayTravel(url_)) {
        DebugLogger::tell("upload off: the API key is not sent over plain http to ", url_.host,
                          ". Use https:// (plain http is allowed only to a loopback host).");
        return;
    }
    DebugLogger::log("[MERVO] ", "[HttpLogSink] parsed URL: scheme=", url_.scheme, " host=", url_.host,
                     " port=", url_.effectivePort(), " → worker thread starting");
    // Set before the worker starts, so workerLoop sees the sink running from its first check.
    running_.store(true);
    worker_ = StartClientThread(ClientStack::Deep, [this] { workerLoop(); });
}

HttpLogSink::~HttpLogSink() { close(); }

// The lock-free checks turn lines away cheaply; the check under mutex_ is the one that counts
// against close().
void HttpLogSink::write(Channel /*channel*/, std::string_view line) {
    if (!running_.load()) {
        rejected_.fetch_add(1);
        DebugLogger::log("[MERVO] ",
                         "[HttpLogSink] write skipped: running_=false (ctor failed or close() already ran)");
        return;
    }
    if (auth_failed_.load()) {
        rejected_.fetch_add(1);
        DebugLogger::log("[MERVO] ",
                         "[HttpLogSink] write skipped: auth_failed_=true (backend returned 401/403 earlier)");
        return;
    }
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Checked again under the lock: close clears running_ while holding it, so
        // no line can slip in after the worker saw the queue empty for the last time.
        if (!running_.load()) {
            rejected_.fetch_add(1);
            return;
        }
        // A full queue drops its oldest line. With capacity 3 holding a, b and c, writing d leaves
        // b, c and d and adds 1 to dropped_. The warning is given once per sink.
        if (queue_.size() >= options_.queue_capacity) {
            queue_.pop_front();
            dropped_.fetch_add(1);
            if (!queue_full_warned_.exchange(true)) {
                tellNotDelivered_("the upload queue is full (" + std::to_string(options_.queue_capacity) +
                                  " lines): the backend takes them more slowly than the session writes them");
                MERVO_LOG_ERROR("[HttpLogSink] queue full (", options_.queue_capacity,
                                " entries); dropping oldest. Backend may be slow or unreachable. File sink "
                                "still persists everything — use the agent to back-fill later.");
            }
        }
        queue_.emplace_back(line);
        enqueued_.fetch_add(1);
    }
    cv_.notify_one();
    if (DebugLogger::isEnabled()) {
        // Rejected lines never entered the queue, so they are not subtracted. For example, 10
        // enqueued, 6 uploaded and 1 dropped leave 3.
        const uint64_t settled = dropped_.load() + uploaded_.load() + failed_.load() + discarded_.load();
        DebugLogger::log("[MERVO] ", "[HttpLogSink] write enqueued ", line.size(),
                         " bytes; queue size now=", enqueued_.load() - settled);
    }
}

// Takes the first "\"type\"" anywhere in the line and returns the text up to the next quote, as a
// view into line. {"type":"span","x":1} gives "span".
std::string_view HttpLogSink::extractType(std::string_view line) {
    const size_t key = line.find("\"type\"");
    if (key == std::string_view::npos) return {};
    size_t i = key + 6;
    while (i < line.size() && (line[i] == ' ' || line[i] == ':')) ++i;
    // Refuses a value that does not start with a quote, and a line that ends at the opening quote.
    if (i >= line.size() || line[i] != '"' || i + 1 >= line.size()) return {};
    const size_t begin = i + 1;
    const size_t end = line.find('"', begin);
    if (end == std::string_view::npos) return {};
    return line.substr(begin, end - begin);
}

// Each counter is loaded on its own, so the figures may come from slightly different moments.
HttpLogSink::Stats HttpLogSink::stats() const {
    Stats s;
    s.enqueued = enqueued_.load();
    s.dropped = dropped_.load();
    s.uploaded = uploaded_.load();
    s.failed = failed_.load();
    s.discarded = discarded_.load();
    s.rejected = rejected_.load();
    s.bytes_sent = bytes_sent_.load();
    return s;
}

uint64_t HttpLogSink::linesNotUploaded() const {
    return dropped_.load() + failed_.load() + discarded_.load() + rejected_.load();
}

// Only the first reason is ever told; later calls return at once.
void HttpLogSink::tellNotDelivered_(const std::string& why) {
    if (undelivered_told_.exchange(true)) return;
    DebugLogger::tell("lines are not reaching the backend at ", url_.target(), ": ", why,
                      ". The log files have every line; those not delivered are counted at shutdown.");
}

// The bound is shown truncated to tenths of a second: 2500 ms gives "2.5", 2050 gives "2.0", and a
// negative bound gives "0".
std::string HttpLogSink::boundProblem_() const {
    const int ms = std::max(options_.drain_timeout_ms, 0);
    std::string bound = std::to_string(ms / 1000);
    if (ms % 1000 != 0) bound += "." + std::to_string(ms % 1000 / 100);
    return (answer_unfinished_ ? "its answer did not end within the " : "it did not answer within the ") + bound +
           " s the end of the session gives the upload" +
           (answer_unfinished_ ? " (an answer without a length, or one cut short)" : "");
}

bool HttpLogSink::uploadsGivenUp() const {
    return !running_.load() || auth_failed_.load() || abandon_.load() || backend_down_.load();
}

// Whichever of settle() and close() runs first fixes the deadline as now plus the drain time-out;
// later calls reuse it.
std::chrono::steady_clock::time_point HttpLogSink::endDeadline_(bool session_ends) {
    std::chrono::steady_clock::time_point deadline;
    {
        // One drain bound for settle and close together, counted from the first.
        std::lock_guard<std::mutex> lock(mutex_);
        if (!end_deadline_set_) {
            end_deadline_ =
                std::chrono::steady_clock::now() + std::chrono::milliseconds(std::max(options_.drain_timeout_ms, 0));
            end_deadline_set_ = true;
        }
        deadline = end_deadline_;
        if (session_ends) ending_.store(true);
    }
    if (session_ends) cv_.notify_all();  // a wait between attempts ends now
    return deadline;
}

void HttpLogSink::settle() {
    if (!running_.load()) return;
    const auto deadline = endDeadline_(/*session_ends=*/true);
    bool settled;
    {
        std::unique_lock<std::mutex> lock(mutex_);
        // Succeeds once the worker has finished, or once the queue is empty and the worker is
        // idle.
        settled = done_cv_.wait_until(lock, deadline, [this] { return worker_done_ || (queue_.empty() && idle_); });
        if (!settled) abandon_.store(true);
    }
    // Past the bound what is left is given up now (close counts it), and later
    // lines are refused and counted.
    if (!settled) close();
}

// running_ is cleared under mutex_, so write()'s locked check and the worker's last look at the
// queue agree. A second call only joins.
void HttpLogSink::close() {
    bool was_running;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        was_running = running_.exchange(false);
    }
    if (!was_running) {
        if (worker_.joinable()) worker_.join();
        return;
    }
    cv_.notify_all();

    // After a settle that ran out of time, no second wait; after one that did
    // not, what is left of the same bound.
    const auto deadline = abandon_.load() ? std::chrono::steady_clock::now() : endDeadline_(/*session_ends=*/false);
    bool done;
    {
        std::unique_lock<std::mutex> lock(mutex_);
        done = done_cv_.wait_until(lock, deadline, [this] { return worker_done_; });
        if (!done) abandon_.store(true);
    }
    if (!done) {
        // Drain time-out: no new attempt starts, and the connection is cut in
        // whatever phase it is (name lookup, connect, handshake, request), so
        // a dead backend cannot hold shutdown for its time-outs. Repeated: a
        // cut between two requests would miss the next one's socket otherwise.
        cv_.notify_all();
        // The socket is cut every 20 ms until the worker reports done, catching each new socket
        // the worker opens in between.
        for (;;) {
            cutter_.cut();
            std::unique_lock<std::mutex> lock(mutex_);
            if (done_cv_.wait_for(lock, std::chrono::milliseconds(20), [this] { return worker_done_; })) break;
        }
    }
    if (worker_.joinable()) worker_.join();
    {
        // Left behind by a worker that stopped early or was cut short.
        std::lock_guard<std::mutex> lock(mutex_);
        // Lines still queued are told once and counted as dropped, so linesNotUploaded() includes
        // them.
        if (!queue_.empty()) tellNotDelivered_("the backend did not take them before the session closed");
        dropped_.fetch_add(queue_.size());
        queue_.clear();
    }
    DebugLogger::log("[MERVO] ", "[HttpLogSink] session totals: ", bytes_sent_.load(),
                     " bytes sent over HTTP across ", uploaded_.load(), " uploaded line(s) (enqueued=",
                     enqueued_.load(), ", dropped=", dropped_.load(), ", failed=", failed_.load(),
                     ", discarded=", discarded_.load(), ")");
}

}  // namespace mervo
