/*
 * Keeps one client connection to an HTTP or HTTPS backend and pipelines POST requests over it
 * without blocking, taking the answers back in the order the requests went. A caller runs ready
 * once (it makes the TLS context for https), then connect, which resolves the host, tries each
 * address and does the TLS handshake under one deadline, polled in short slices so that a stop is
 * seen. request builds the bytes of one request; send queues them in the outgoing buffer and
 * counts one more answer owed. pump does one round: it polls, writes what is queued, and reads and
 * parses answers, whose parse state (part_, answer_, left_, in_) carries over from round to round.
 * A failure closes the connection and resets that state, but the TLS context stays for the next
 * connect.
 */
#include "core/logger/upload/http_pipe.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <httplib.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include "core/util/own_fd.h"

namespace mervo::detail {

namespace {

using Clock = std::chrono::steady_clock;

// Each wait is cut in slices so that the owner's stop is seen within one.
constexpr int kSliceMs = 50;

// Returns the time left, clamped to 0..kSliceMs: a deadline 120 ms away gives 50, and one already
// passed gives 0, so poll returns at once and the caller's loop sees the deadline.
int msUntil(Clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return static_cast<int>(std::clamp<int64_t>(left, 0, kSliceMs));
}

// Decides in handshake_ whether the certificate is checked against an address or against a host
// name; both IPv4 and IPv6 literals count.
bool isIp(const std::string& host) {
    in_addr v4{};
    in6_addr v6{};
    return inet_pton(AF_INET, host.c_str(), &v4) == 1 || inet_pton(AF_INET6, host.c_str(), &v6) == 1;
}

// Each char goes through unsigned char, so bytes above 127 do not reach tolower as negative
// values.
std::string lower(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
    return s;
}

// Strips spaces and tabs from both ends and a trailing CR, so header keys and values compare
// without their padding.
std::string_view trimmed(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
    return s;
}

}  // namespace

// Negative timeouts become 0. The cutter is held by reference, so it must outlive the pipe.
HttpPipe::HttpPipe(BackendUrl url, int connect_timeout_ms, int read_timeout_ms, SocketCutter& cutter)
    : url_(std::move(url)),
      connect_timeout_ms_(std::max(connect_timeout_ms, 0)),
      read_timeout_ms_(std::max(read_timeout_ms, 0)),
      cutter_(cutter) {}

// The connection and its SSL object go first, then the context they were made from.
HttpPipe::~HttpPipe() {
    close();
    if (ctx_ != nullptr) SSL_CTX_free(ctx_);
}

// Only https needs a context, and it is made once and kept across reconnects; problem is set only
// when false is returned.
bool HttpPipe::ready(std::string& problem) {
    if (url_.scheme != "https" || ctx_ != nullptr) return true;
    ctx_ = SSL_CTX_new(TLS_client_method());
    if (ctx_ == nullptr) {
        problem = "no TLS context could be made";
        return false;
    }
    SSL_CTX_set_min_proto_version(ctx_, TLS1_2_VERSION);
    // The trusted certificates as the library's client takes them (SSL_CERT_FILE
    // and SSL_CERT_DIR, else the system's), and the peer checked against them.
    SSL_CTX_set_default_verify_paths(ctx_);
    SSL_CTX_set_verify(ctx_, SSL_VERIFY_PEER, nullptr);
    // Partial writes let SSL_write report part of out_ as sent, as plain send does. A moving
    // buffer is accepted because a retried write may come from a different address once pump has
    // erased the written prefix or send has appended to out_.
    SSL_CTX_set_mode(ctx_, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    return true;
}

// An IPv6 literal host is bracketed, and the port is added only when the URL gives one: host "::1"
// with port 8443 gives "Host: [::1]:8443". Content-Length is always sent, "0" for an empty body.
std::string HttpPipe::request(const std::string& path,
                              const std::vector<std::pair<std::string, std::string>>& headers,
                              const std::string& body) const {
    std::string host = url_.host.find(':') != std::string::npos ? "[" + url_.host + "]" : url_.host;
    if (url_.port > 0) host += ":" + std::to_string(url_.port);
    std::string r;
    r.reserve(body.size() + 256);
    r += "POST " + path + " HTTP/1.1\r\nHost: " + host + "\r\n";
    for (const auto& [key, value] : headers) r += key + ": " + value + "\r\n";
    r += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
    r += body;
    return r;
}

// The buffer starts over only once all of it is written. last_progress_ restarts only when nothing
// was owed, so pump's timeout counts from the first request after an idle spell. Each call counts
// one answer, so one call must carry exactly one request.
void HttpPipe::send(const std::string& request) {
    if (out_at_ == out_.size()) {
        out_.clear();
        out_at_ = 0;
    }
    if (unanswered_ == 0) last_progress_ = Clock::now();
    out_ += request;
    ++unanswered_;
}

// All parse and buffer state goes with the connection, so the next one starts at a response head.
// The context is kept.
void HttpPipe::close() {
    if (ssl_ != nullptr) {
        SSL_free(ssl_);  // no goodbye: the peer may be gone, and nothing may wait for it
        ssl_ = nullptr;
    }
    if (fd_ >= 0) {
        cutter_.release();
        ::close(fd_);
        fd_ = -1;
    }
    out_.clear();
    out_at_ = 0;
    in_.clear();
    unanswered_ = 0;
    part_ = Part::Head;
    answer_ = Answer{};
    head_scanned_ = 0;
    tls_wants_read_ = tls_wants_write_ = false;
}

// Only an idle connection is checked, without waiting: if it is readable, hung up or in error, the
// peer has closed it or sent something no request asked for.
void HttpPipe::dropIfStale() {
    if (fd_ < 0 || unanswered_ != 0) return;
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, 0) <= 0 || (p.revents & (POLLIN | POLLHUP | POLLERR)) == 0) return;
    if (ssl_ != nullptr && (p.revents & (POLLHUP | POLLERR)) == 0) {
        // TLS records that carry no data (a session ticket) are no reason to go.
        char byte;
        bool again = false, want_write = false;
        // A one-byte read that gives nothing and asks to be retried means the record carried no
        // data; data or a close ends the connection.
        if (read_(&byte, 1, again, want_write) == 0 && again) return;
    }
    close();
}

void HttpPipe::fail_(httplib::Error& error, httplib::Error what) {
    error = what;
    close();
}

// One deadline covers resolution, every address and the handshake. The next address is tried only
// after a plain connection failure; a timeout, a cancel or no address at all ends the attempt, the
// last with Connection.
bool HttpPipe::connect(httplib::Error& error, const std::function<bool()>& stop) {
    if (fd_ >= 0) return true;
    begun_ = false;
    const auto deadline = Clock::now() + std::chrono::milliseconds(connect_timeout_ms_);
    const std::vector<std::string> addresses = resolveHost(url_.host, url_.effectivePort(), deadline, stop);
    error = httplib::Error::Connection;
    for (const std::string& address : addresses) {
        if (connectTo_(address, deadline, error, stop)) return handshake_(deadline, error, stop);
        if (error != httplib::Error::Connection || (stop && stop())) return false;
    }
    return false;
}

bool HttpPipe::connectTo_(const std::string& address, Clock::time_point deadline, httplib::Error& error,
                          const std::function<bool()>& stop) {
    addrinfo hints{};
    hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* ai = nullptr;
    // The address is numeric already, so getaddrinfo only fills in the socket address and does no
    // lookup.
    if (getaddrinfo(address.c_str(), std::to_string(url_.effectivePort()).c_str(), &hints, &ai) != 0) {
        error = httplib::Error::Connection;
        return false;
    }
    fd_ = detail::AboveStdStreams(::socket(ai->ai_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (fd_ < 0) {
        freeaddrinfo(ai);
        error = httplib::Error::Connection;
        return false;
    }
    // The socket is handed to the cutter as soon as it exists; close releases it again.
    cutter_.adopt(fd_);
    const int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    const int rc = ::connect(fd_, ai->ai_addr, ai->ai_addrlen);
    freeaddrinfo(ai);
    // On a non-blocking socket EINPROGRESS is the normal start; any other error fails this
    // address.
    if (rc != 0 && errno != EINPROGRESS) {
        fail_(error, httplib::Error::Connection);
        return false;
    }
    // A poll that times out or is interrupted just loops to check stop and the deadline again;
    // once the socket is writable, SO_ERROR tells whether the connect worked.
    while (rc != 0) {
        if ((stop && stop()) || Clock::now() >= deadline) {
            fail_(error, (stop && stop()) ? httplib::Error::Canceled : httplib::Error::ConnectionTimeout);
            return false;
        }
        pollfd p{fd_, POLLOUT, 0};
        if (::poll(&p, 1, msUntil(deadline)) <= 0) continue;
        int err = 0;
        socklen_t len = sizeof err;
        ::getsockopt(fd_, SOL_SOCKET, SO_ERROR, &err, &len);
        if (err != 0) {
            fail_(error, httplib::Error::Connection);
            return false;
        }
        break;
    }
    last_progress_ = Clock::now();
    return true;
}

// Plain http has no context, so it skips TLS. An address host is matched against the certificate's
// IP entries and sends no SNI; a name is sent as SNI and matched without partial wildcards.
bool HttpPipe::handshake_(Clock::time_point deadline, httplib::Error& error, const std::function<bool()>& stop) {
    if (ctx_ == nullptr) return true;
    ssl_ = SSL_new(ctx_);
    if (ssl_ == nullptr || SSL_set_fd(ssl_, fd_) != 1) {
        fail_(error, httplib::Error::SSLConnection);
        return false;
    }
    // The name or address the URL gives is the one the certificate must hold.
    X509_VERIFY_PARAM* param = SSL_get0_param(ssl_);
    if (isIp(url_.host)) {
        X509_VERIFY_PARAM_set1_ip_asc(param, url_.host.c_str());
    } else {
        SSL_set_tlsext_host_name(ssl_, url_.host.c_str());
        X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
        X509_VERIFY_PARAM_set1_host(param, url_.host.c_str(), url_.host.size());
    }
    // The non-blocking handshake asks to read or to write, and the poll waits for that direction
    // before it is tried again. When it fails, the verify result tells a rejected certificate from
    // other TLS errors.
    for (;;) {
        ERR_clear_error();
        const int rc = SSL_connect(ssl_);
        if (rc == 1) break;
        const int why = SSL_get_error(ssl_, rc);
        if (why != SSL_ERROR_WANT_READ && why != SSL_ERROR_WANT_WRITE) {
            const bool unverified = SSL_get_verify_result(ssl_) != X509_V_OK;
            fail_(error, unverified ? httplib::Error::SSLServerVerification : httplib::Error::SSLConnection);
            return false;
        }
        if ((stop && stop()) || Clock::now() >= deadline) {
            fail_(error, (stop && stop()) ? httplib::Error::Canceled : httplib::Error::SSLConnection);
            return false;
        }
        pollfd p{fd_, static_cast<short>(why == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT), 0};
        ::poll(&p, 1, msUntil(deadline));
    }
    // Leaves no stale error in the thread's queue for a later SSL_get_error to misread.
    ERR_clear_error();
    return true;
}

// Returns the bytes written, 0 with again when nothing could go yet, or -1 on failure.
// MSG_NOSIGNAL keeps a closed peer from raising SIGPIPE. SSL_write takes an int, hence the 1 MiB
// cap per call; want_read means TLS must read from the peer before it can write.
long HttpPipe::write_(const char* data, size_t size, bool& again, bool& want_read) {
    again = want_read = false;
    if (ssl_ == nullptr) {
        const ssize_t n = ::send(fd_, data, size, MSG_NOSIGNAL);
        if (n >= 0) return static_cast<long>(n);
        again = errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
        return again ? 0 : -1;
    }
    ERR_clear_error();
    const int n = SSL_write(ssl_, data, static_cast<int>(std::min<size_t>(size, 1 << 20)));
    if (n > 0) return n;
    const int why = SSL_get_error(ssl_, n);
    again = why == SSL_ERROR_WANT_WRITE || why == SSL_ERROR_WANT_READ;
    want_read = why == SSL_ERROR_WANT_READ;
    return again ? 0 : -1;
}

// Returns 0 without again for an orderly close (recv of 0, or a TLS close notice), and 0 with
// again when nothing has arrived yet.
long HttpPipe::read_(char* into, size_t size, bool& again, bool& want_write) {
    again = want_write = false;
    if (ssl_ == nullptr) {
        const ssize_t n = ::recv(fd_, into, size, 0);
        if (n >= 0) return static_cast<long>(n);
        again = errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
        return again ? 0 : -1;
    }
    ERR_clear_error();
    const int n = SSL_read(ssl_, into, static_cast<int>(size));
    if (n > 0) return n;
    const int why = SSL_get_error(ssl_, n);
    if (why == SSL_ERROR_ZERO_RETURN) return 0;
    again = why == SSL_ERROR_WANT_READ || why == SSL_ERROR_WANT_WRITE;
    want_write = why == SSL_ERROR_WANT_WRITE;
    return again ? 0 : -1;
}

// Returns false only after closing the connection and setting error. Answers completed in this
// round are appended to answers.
bool HttpPipe::pump(int wait_ms, std::vector<Answer>& answers, httplib::Error& error) {
    if (fd_ < 0) {
        error = httplib::Error::Connection;
        return false;
    }
    short events = POLLIN;
    // Write readiness is asked for only when bytes are queued or TLS needs to write in order to
    // read.
    if (out_at_ < out_.size() || tls_wants_write_) events |= POLLOUT;
    pollfd p{fd_, events, 0};
    const int ready = ::poll(&p, 1, std::max(wait_ms, 0));
    const auto now = Clock::now();
    if (ready < 0 && errno != EINTR) {
        fail_(error, httplib::Error::Read);
        return false;
    }
    // Writes first: what the peer has not been sent, it cannot answer.
    while (out_at_ < out_.size() && (!tls_wants_read_ || (p.revents & POLLIN) != 0)) {
        bool again = false, want_read = false;
        const long n = write_(out_.data() + out_at_, out_.size() - out_at_, again, want_read);
        if (n < 0) {
            fail_(error, httplib::Error::Write);
            return false;
        }
        tls_wants_read_ = want_read;
        if (n == 0) break;
        out_at_ += static_cast<size_t>(n);
        last_progress_ = now;
    }
    // Compacting once half is written keeps each erase's copy no larger than what was sent: with
    // 1000 bytes queued and 600 written, 400 move to the front.
    if (out_at_ == out_.size() || out_at_ >= out_.size() / 2) {
        out_.erase(0, out_at_);  // what is written goes, so a window kept full cannot grow it
        out_at_ = 0;
    }
    bool closed = false;
    // Reads until the socket would block or closes, parsing after each chunk so that pipelined
    // answers complete in the same round.
    for (;;) {
        char buf[16384];
        bool again = false, want_write = false;
        const long n = read_(buf, sizeof buf, again, want_write);
        tls_wants_write_ = want_write;
        if (n < 0) {
            fail_(error, httplib::Error::Read);
            return false;
        }
        if (n == 0) {
            closed = !again;
            break;
        }
        in_.append(buf, static_cast<size_t>(n));
        last_progress_ = now;
        if (!parse_(answers)) {
            fail_(error, httplib::Error::Read);
            return false;
        }
        // A finished answer marked close, or one cut short, closes the connection and clears in_,
        // so reading stops here.
        if (fd_ < 0) return true;  // an answer closed the connection
    }
    if (closed) {
        // Said by the end of the connection: an answer without a length.
        if (part_ == Part::UntilClose) {
            answers.push_back(std::move(answer_));
            answers.back().close = true;
            --unanswered_;
            close();
            return true;
        }
        if (unanswered_ == 0 && in_.empty()) {
            close();  // an idle connection the peer let go
            return true;
        }
        // Records that bytes of an answer had arrived before the connection broke.
        begun_ = begun_ || !in_.empty();
        fail_(error, httplib::Error::Read);
        return false;
    }
    // With answers owed and no byte written or read for read_timeout_ms_, the connection goes: a
    // Write error if queued bytes are still unsent, otherwise a Read error.
    if (unanswered_ > 0 && now - last_progress_ > std::chrono::milliseconds(read_timeout_ms_)) {
        fail_(error, out_.empty() ? httplib::Error::Read : httplib::Error::Write);
        return false;
    }
    return true;
}

// The search resumes 3 bytes before where the last one ended, so a terminator split across reads
// is still found: with 100 bytes ending in CR LF CR, it starts at 97. A head with no terminator
// fails once it exceeds kMaxHead.
bool HttpPipe::parseHead_() {
    const size_t end = in_.find("\r\n\r\n", head_scanned_ > 3 ? head_scanned_ - 3 : 0);
    if (end == std::string::npos) {
        head_scanned_ = in_.size();
        return in_.size() <= kMaxHead;
    }
    const std::string_view head(in_.data(), end);
    head_scanned_ = 0;
    answer_ = Answer{};
    // "HTTP/1.1 200 OK"
    if (head.compare(0, 5, "HTTP/") != 0 || head.size() < 12) return false;
    const bool http10 = head.compare(0, 8, "HTTP/1.0") == 0;
    int status = 0;
    for (size_t i = 9; i < 12; ++i) {
        if (head[i] < '0' || head[i] > '9') return false;
        status = status * 10 + (head[i] - '0');
    }
    answer_.status = status;
    bool chunked = false, has_length = false, keep_alive = false;
    uint64_t length = 0;
    // Each line between CRLFs is taken as a header and lines without a colon are skipped. A
    // repeated Content-Length replaces the earlier one, and the bound checked before each digit
    // keeps the length from overflowing.
    for (size_t at = head.find("\r\n"); at != std::string_view::npos && at < head.size();) {
        const size_t next = head.find("\r\n", at + 2);
        const std::string_view line = head.substr(at + 2, (next == std::string_view::npos ? head.size() : next) - at - 2);
        at = next;
        const size_t colon = line.find(':');
        if (colon == std::string_view::npos) continue;
        const std::string key = lower(std::string(trimmed(line.substr(0, colon))));
        const std::string_view value = trimmed(line.substr(colon + 1));
        if (key == "content-length") {
            has_length = true;
            length = 0;
            for (char c : value) {
                if (c < '0' || c > '9' || length > (UINT64_MAX - 9) / 10) return false;
                length = length * 10 + static_cast<uint64_t>(c - '0');
            }
        } else if (key == "transfer-encoding") {
            chunked = lower(std::string(value)).find("chunked") != std::string::npos;
        } else if (key == "connection") {
            const std::string v = lower(std::string(value));
            // Once a Connection header says close it stays set; keep-alive matters only for an
            // HTTP/1.0 answer.
            answer_.close = answer_.close || v.find("close") != std::string::npos;
            keep_alive = v.find("keep-alive") != std::string::npos;
        } else if (key == "location") {
            answer_.location = std::string(value.substr(0, 4096));
        }
    }
    if (http10 && !keep_alive) answer_.close = true;
    // The head and its four terminator bytes leave in_; what follows is body or the next answer.
    in_.erase(0, end + 4);
    begun_ = true;
    // A 1xx answer is dropped and does not count against unanswered_.
    if (status >= 100 && status < 200) {
        part_ = Part::Head;  // an interim answer: the final one follows
        answer_ = Answer{};
        return true;
    }
    // 204 and 304 have no body whatever their headers say; after them chunked encoding wins over
    // Content-Length, and an answer with neither ends with the connection.
    if (status == 204 || status == 304) {
        part_ = Part::Length;
        left_ = 0;
    } else if (chunked) {
        part_ = Part::Chunks;
        chunk_data_ = trailers_ = false;
    } else if (has_length) {
        part_ = Part::Length;
        left_ = length;
    } else {
        part_ = Part::UntilClose;
    }
    return true;
}

// Works through in_ for as long as it makes progress. It returns true when it needs more bytes (or
// the connection was closed by an answer) and false for a malformed answer, which pump turns into
// a Read error.
bool HttpPipe::parse_(std::vector<Answer>& answers) {
    for (;;) {
        const Part before = part_;
        const size_t had = in_.size();
        if (part_ == Part::Head) {
            if (in_.empty()) return true;
            begun_ = true;
            if (!parseHead_()) return false;
            // An incomplete head leaves in_ as it was, so parsing waits; after a 1xx answer in_
            // has shrunk and the next head is tried.
            if (part_ == Part::Head && in_.size() == had) return true;
            if (part_ == Part::Head) continue;
        }
        // Stores at most kMaxBody bytes of body but always consumes all n bytes from in_.
        const auto keep = [&](size_t n) {
            const size_t room = kMaxBody - std::min(kMaxBody, answer_.body.size());
            answer_.body.append(in_.data(), std::min(room, n));
            in_.erase(0, n);
        };
        // Only the start of a long answer is kept, and the rest is not read at
        // all: the answer counts as it stands, and the connection goes.
        const auto cutShort = [&] {
            answer_.close = true;
            answers.push_back(std::move(answer_));
            answer_ = Answer{};
            if (unanswered_ > 0) --unanswered_;
            close();
            return true;
        };
        if (part_ == Part::UntilClose) {
            keep(in_.size());
            return answer_.body.size() >= kMaxBody ? cutShort() : true;
        }
        // Once the stored body reaches kMaxBody, the answer is handed over as it stands.
        if (part_ != Part::Head && answer_.body.size() >= kMaxBody) return cutShort();
        if (part_ == Part::Chunks) {
            // The size is read in hex up to the first non-hex character, so "1a;x" gives 26 and
            // left_ becomes 28 with its CRLF. A size line without its CRLF waits for more, up to
            // kMaxHead.
            if (!chunk_data_) {
                const size_t eol = in_.find("\r\n");
                if (eol == std::string::npos) return in_.size() <= kMaxHead;
                const std::string line = in_.substr(0, eol);
                in_.erase(0, eol + 2);
                // Trailer lines are skipped until the empty line that ends the answer.
                if (trailers_) {
                    if (!line.empty()) continue;
                    left_ = 0;
                    part_ = Part::Length;  // complete: handed over below
                } else {
                    uint64_t size = 0;
                    size_t digits = 0;
                    for (char c : line) {
                        const int v = std::isxdigit(static_cast<unsigned char>(c))
                                          ? (std::isdigit(static_cast<unsigned char>(c)) ? c - '0' : (c | 0x20) - 'a' + 10)
                                          : -1;
                        if (v < 0) break;
                        if (size > (UINT64_MAX >> 4)) return false;
                        size = size * 16 + static_cast<uint64_t>(v);
                        ++digits;
                    }
                    if (digits == 0) return false;
                    // A zero-size chunk is the last one; the trailers follow.
                    if (size == 0) {
                        trailers_ = true;
                        continue;
                    }
                    left_ = size + 2;  // with its CRLF
                    chunk_data_ = true;
                    continue;
                }
            } else {
                // Of the bytes at hand, up to left_ are consumed, but the chunk's final two are
                // not stored: with left_ 28 and 10 bytes in, 10 are stored and 18 are left; when
                // left_ is 2, those bytes are dropped.
                const size_t n = static_cast<size_t>(std::min<uint64_t>(left_, in_.size()));
                const size_t data = left_ > 2 ? static_cast<size_t>(std::min<uint64_t>(left_ - 2, n)) : 0;
                keep(data);
                in_.erase(0, n - data);
                left_ -= n;
                if (left_ == 0) chunk_data_ = false;
                if (in_.empty()) return true;
                continue;
            }
        }
        // When left_ reaches 0, the answer is handed over, one fewer is owed and parsing returns
        // to the next head, unless the answer closed the connection.
        if (part_ == Part::Length) {
            const size_t n = static_cast<size_t>(std::min<uint64_t>(left_, in_.size()));
            keep(n);
            left_ -= n;
            if (left_ > 0) return true;
            const bool close_after = answer_.close;
            answers.push_back(std::move(answer_));
            answer_ = Answer{};
            part_ = Part::Head;
            begun_ = false;
            if (unanswered_ > 0) --unanswered_;
            if (close_after) {
                close();
                return true;
            }
            continue;
        }
        // Stops the loop when a pass neither changed the state nor consumed any bytes.
        if (part_ == before && in_.size() == had) return true;
    }
}

}  // namespace mervo::detail
