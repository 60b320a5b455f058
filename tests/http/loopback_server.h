/*
 * Provides loopback servers for HTTP client tests. ScriptedServer accepts connections on one
 * thread and serves each connection on a thread of its own. It parses pipelined HTTP/1.1 requests
 * out of a growing buffer, records and counts each one under a shared mutex, then answers from the
 * answerer callback, the script queue or the default reply, in that order. RawServer hands raw
 * accepted sockets to a caller's function and joins every thread once its stopping flag is set.
 * refusedPort yields a port with no listener, and TestPki runs the openssl tool to build a CA and
 * four server certificates in a temporary directory.
 */
#pragma once
// Loopback test servers: a scripted HTTP/HTTPS server that records what it is
// asked, a raw TCP server for misbehaving peers, and a throw-away test CA.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>
#include <netinet/tcp.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <cctype>

#include "loopback_listen.h"

namespace mervo::testing {

using Clock = std::chrono::steady_clock;

// One parsed request as the server saw it; header keys are kept as the client sent them.
struct Recorded {
    std::string method;
    std::string path;
    std::string target;  // path with the raw query
    httplib::Headers headers;
    std::string body;
    // Set by parse_ from the peer's port on the accepted socket, so two requests with the same
    // value came over one connection.
    int remote_port = -1;  // tells connections apart
    // Stamped with the steady clock once the whole request is parsed, before it is answered or
    // held.
    Clock::time_point at;

    // Returns the value of the entry find gives, or an empty string when the key is absent, so an
    // empty value and a missing header look alike; hasHeader tells them apart.
    std::string header(const std::string& key) const {
        auto it = headers.find(key);
        return it == headers.end() ? std::string() : it->second;
    }
    bool hasHeader(const std::string& key) const { return headers.count(key) != 0; }
};

// One answer. Its defaults give status 200 with the two-byte body {}.
struct Reply {
    int status = 200;
    std::string body = "{}";
    std::string location;  // sent as "Location" when not empty
    // serve_ combines this with the request's own Connection: close, and either one ends the
    // connection.
    bool close = false;    // "Connection: close", and the connection ends after it
};

// Answers every request from a script (in order), then with the default reply.
// HTTP/1.1 of its own over plain TCP or TLS: requests pipelined on one
// connection are read and answered in order (cpp-httplib's server drops them),
// each connection on a thread of its own.
class ScriptedServer {
public:
    // Listening starts and the acceptor thread runs before the constructor returns, so port() and
    // url() can be used at once.
    ScriptedServer() { start_(); }
    // The results of the OpenSSL loading calls are not looked at here; each connection's
    // SSL_accept in serve_ decides whether that connection is served.
    ScriptedServer(const std::string& cert, const std::string& key) : tls_(true) {
        ctx_ = SSL_CTX_new(TLS_server_method());
        SSL_CTX_use_certificate_chain_file(ctx_, cert.c_str());
        SSL_CTX_use_PrivateKey_file(ctx_, key.c_str(), SSL_FILETYPE_PEM);
        start_();
    }
    // release() comes first: a request parked in answer_ by hold() would otherwise never return,
    // and the joins below would block. The acceptor then stops within one 20 ms poll. Open sockets
    // are shut down so that blocked reads return, and only then are the connection threads joined.
    ~ScriptedServer() {
        release();
        stopping_.store(true);
        if (acceptor_.joinable()) acceptor_.join();
        {
            // Taken under conn_mutex_ because connection threads erase their own descriptor from
            // open_ as they exit.
            std::lock_guard<std::mutex> lock(conn_mutex_);
            for (int fd : open_) ::shutdown(fd, SHUT_RDWR);
        }
        // No lock is taken here, because the acceptor has been joined and connections_ no longer
        // grows.
        for (auto& t : connections_) t.join();
        ::close(listen_fd_);
        if (ctx_ != nullptr) SSL_CTX_free(ctx_);
    }

    int port() const { return port_; }
    std::string url(const std::string& host = "127.0.0.1") const {
        return std::string(tls_ ? "https://" : "http://") + host + ":" + std::to_string(port_);
    }

    // Replaces whatever is left of the script. Each request not handled by an answerer pops the
    // front reply, and once the queue is empty the default reply is used.
    void script(std::vector<Reply> replies) {
        std::lock_guard<std::mutex> lock(mutex_);
        script_.assign(replies.begin(), replies.end());
    }
    void setDefault(Reply reply) {
        std::lock_guard<std::mutex> lock(mutex_);
        default_ = std::move(reply);
    }
    // Answers by what was asked instead (called with the server's lock held).
    void answerWith(std::function<Reply(const Recorded&)> answer) {
        std::lock_guard<std::mutex> lock(mutex_);
        answerer_ = std::move(answer);
    }
    // While held, each request is recorded and then waits for release.
    void hold() {
        std::lock_guard<std::mutex> lock(mutex_);
        held_ = true;
    }
    // Notifies after the lock is dropped, so woken threads do not block at once on mutex_; the
    // destructor also calls this.
    void release() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            held_ = false;
        }
        cv_.notify_all();
    }

    // Returns a copy taken under the lock. Requests answered after countOnly() are missing from
    // it.
    std::vector<Recorded> requests() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return requests_;
    }
    size_t count() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return counted_;
    }
    // Requests are counted, not kept (a benchmark's millions).
    void countOnly() {
        std::lock_guard<std::mutex> lock(mutex_);
        count_only_ = true;
    }
    // Waits on the condition variable that answer_ notifies after each count. It returns true once
    // n requests have arrived and false on timeout; a held request already counts.
    bool waitFor(size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const {
        std::unique_lock<std::mutex> lock(mutex_);
        return cv_.wait_for(lock, timeout, [&] { return counted_ >= n; });
    }
    // Counted at accept, before any bytes are read, so a connection whose TLS handshake fails
    // still counts.
    int accepted() const { return accepted_.load(); }

private:
    // Binding port 0 lets the kernel pick a free port, which getsockname reads back before the
    // acceptor thread starts.
    void start_() {
        listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int one = 1;
        ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        ::listen(listen_fd_, 128);
        socklen_t len = sizeof addr;
        ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
        port_ = ntohs(addr.sin_port);
        acceptor_ = std::thread([this] {
            while (!stopping_.load()) {
                pollfd p{listen_fd_, POLLIN, 0};
                // The 20 ms poll timeout bounds how long the destructor waits for stopping_ to be
                // noticed.
                if (::poll(&p, 1, 20) <= 0) continue;
                sockaddr_in peer{};
                socklen_t plen = sizeof peer;
                // Connection sockets are made close-on-exec, like the listener, so they are not
                // inherited across exec.
                const int fd = ::accept4(listen_fd_, reinterpret_cast<sockaddr*>(&peer), &plen, SOCK_CLOEXEC);
                if (fd < 0) continue;
                // With TCP_NODELAY set, small replies go out without waiting on Nagle's algorithm.
                const int nodelay = 1;
                ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &nodelay, sizeof nodelay);
                accepted_.fetch_add(1);
                // Holding the lock orders this push before the new thread's erase and keeps open_
                // consistent with the destructor's shutdown loop.
                std::lock_guard<std::mutex> lock(conn_mutex_);
                open_.push_back(fd);
                // The peer port is converted to host order here for Recorded::remote_port.
                connections_.emplace_back([this, fd, remote = static_cast<int>(ntohs(peer.sin_port))] {
                    serve_(fd, remote);
                    std::lock_guard<std::mutex> l(conn_mutex_);
                    // The erase comes before close, so the destructor never shuts down a
                    // descriptor number that is already closed and possibly reused.
                    open_.erase(std::find(open_.begin(), open_.end(), fd));
                    ::close(fd);
                });
            }
        });
    }

    // One connection: requests parsed as they come, answered in order.
    void serve_(int fd, int remote_port) {
        // OpenSSL writes to a peer that left with write(): its SIGPIPE stays on this thread.
        sigset_t pipe_only;
        sigemptyset(&pipe_only);
        sigaddset(&pipe_only, SIGPIPE);
        // Blocks SIGPIPE on this thread only; the plain path uses MSG_NOSIGNAL instead, a flag
        // SSL_write does not offer.
        pthread_sigmask(SIG_BLOCK, &pipe_only, nullptr);
        SSL* ssl = nullptr;
        if (tls_) {
            ssl = SSL_new(ctx_);
            SSL_set_fd(ssl, fd);
            // A failed handshake ends the connection with no request recorded.
            if (SSL_accept(ssl) != 1) {
                SSL_free(ssl);
                return;
            }
        }
        // Holds bytes read but not yet parsed. It lives across reads, so a request split over
        // several reads, or several requests in one read, are both handled.
        std::string in;
        for (;;) {
            Recorded r;
            bool close_after = false;
            // Every complete request already buffered is answered before reading more, so
            // pipelined requests get their answers in arrival order.
            while (parse_(in, r, close_after, remote_port)) {
                const Reply reply = answer_(r);
                close_after = close_after || reply.close;
                // The reason phrase is always X; only the status number varies.
                std::string out = "HTTP/1.1 " + std::to_string(reply.status) + " X\r\n";
                // Every reply carries Content-Length so its end is known without closing; for
                // example, body {} gives Content-Length: 2.
                out += "Content-Type: application/json\r\nContent-Length: " + std::to_string(reply.body.size()) + "\r\n";
                if (!reply.location.empty()) out += "Location: " + reply.location + "\r\n";
                out += close_after ? "Connection: close\r\n\r\n" : "\r\n";
                out += reply.body;
                if (!writeAll_(fd, ssl, out) || close_after) {
                    // A failed write just ends the connection. A requested close goes through
                    // lingeringClose_ first.
                    if (close_after) lingeringClose_(fd, ssl);
                    if (ssl != nullptr) SSL_free(ssl);
                    return;
                }
                // parse_ adds headers with emplace, so a fresh Recorded keeps one request's
                // headers out of the next.
                r = Recorded{};
            }
            char buf[16384];
            const int n = ssl != nullptr ? SSL_read(ssl, buf, sizeof buf)
                                         : static_cast<int>(::recv(fd, buf, sizeof buf, 0));
            // End of stream, an error or a stop ends the connection. The destructor's
            // shutdown(SHUT_RDWR) makes a blocked read return here.
            if (n <= 0 || stopping_.load()) break;
            in.append(buf, static_cast<size_t>(n));
        }
        if (ssl != nullptr) SSL_free(ssl);
    }

    // As HTTP servers close: no more to send, then what the client still sends
    // is read and dropped, so that no reset takes the answers already sent.
    void lingeringClose_(int fd, SSL* ssl) {
        // TLS close_notify is sent before the TCP write side is shut.
        if (ssl != nullptr) SSL_shutdown(ssl);
        ::shutdown(fd, SHUT_WR);
        char buf[16384];
        // Ends after 100 polls that found no data (at least about one second in all), when the
        // client closes, or when the server stops.
        for (int quiet = 0; quiet < 100 && !stopping_.load();) {
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 10) <= 0) {
                ++quiet;
                continue;
            }
            // Reads raw bytes even under TLS. They are thrown away, since only the draining
            // matters.
            if (::recv(fd, buf, sizeof buf, 0) <= 0) return;
        }
    }

    // Loops because send and SSL_write may write less than asked. It returns false on an error or
    // zero, which serve_ treats as the connection ending.
    static bool writeAll_(int fd, SSL* ssl, const std::string& text) {
        size_t off = 0;
        while (off < text.size()) {
            // MSG_NOSIGNAL on the plain path keeps a write to a closed peer from raising SIGPIPE.
            const long n = ssl != nullptr ? SSL_write(ssl, text.data() + off, static_cast<int>(text.size() - off))
                                          : ::send(fd, text.data() + off, text.size() - off, MSG_NOSIGNAL);
            if (n <= 0) return false;
            off += static_cast<size_t>(n);
        }
        return true;
    }

    // The first whole request of `in`, taken out of it.
    static bool parse_(std::string& in, Recorded& r, bool& close_after, int remote_port) {
        // Nothing is taken until the blank line that ends the head is buffered; a partial head
        // leaves in untouched.
        const size_t end = in.find("\r\n\r\n");
        if (end == std::string::npos) return false;
        const std::string head = in.substr(0, end);
        size_t length = 0;
        size_t at = head.find("\r\n");
        const std::string first = head.substr(0, at);
        // The method runs up to the first space and the target lies between the first and last
        // spaces. For example, "GET /api/v1/config?config=prod HTTP/1.1" gives target
        // /api/v1/config?config=prod and path /api/v1/config.
        const size_t sp1 = first.find(' '), sp2 = first.rfind(' ');
        r.method = first.substr(0, sp1);
        r.target = first.substr(sp1 + 1, sp2 - sp1 - 1);
        r.path = r.target.substr(0, r.target.find('?'));
        // at points at the CRLF before each header line. The last line has no CRLF of its own
        // inside head, so next is npos and that line runs to the end of head.
        while (at != std::string::npos && at < head.size()) {
            const size_t next = head.find("\r\n", at + 2);
            const std::string line = head.substr(at + 2, (next == std::string::npos ? head.size() : next) - at - 2);
            at = next;
            const size_t colon = line.find(':');
            if (colon == std::string::npos) continue;
            std::string value = line.substr(colon + 1);
            while (!value.empty() && value.front() == ' ') value.erase(0, 1);
            const std::string key = line.substr(0, colon);
            r.headers.emplace(key, value);
            std::string lower = key;
            for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            // Names are compared in lower case for the two headers that change framing. A request
            // with no Content-Length has no body.
            if (lower == "content-length") length = std::stoul(value);
            // Any Connection value that contains close, such as "keep-alive, close", sets
            // close_after.
            if (lower == "connection" && value.find("close") != std::string::npos) close_after = true;
        }
        // If the body is not all buffered, nothing is removed and the head is parsed again after
        // the next read. The partly filled r is dropped, since serve_ makes a fresh one after each
        // read.
        if (in.size() < end + 4 + length) return false;
        r.body = in.substr(end + 4, length);
        r.remote_port = remote_port;
        r.at = Clock::now();
        // For example, with a 60-byte head and Content-Length 2, the request spans 60+4+2 = 66
        // bytes, all of which are removed; any bytes left over start the next pipelined request.
        in.erase(0, end + 4 + length);
        return true;
    }

    // Records and counts the request, notifies waitFor, waits while held, then picks the reply.
    // The lock is held throughout except while waiting, so the answerer runs under it and script
    // pops stay serialized across connections.
    Reply answer_(const Recorded& r) {
        std::unique_lock<std::mutex> lock(mutex_);
        if (!count_only_) requests_.push_back(r);
        ++counted_;
        cv_.notify_all();
        // The same condition variable wakes both count waiters and held requests.
        cv_.wait(lock, [&] { return !held_; });
        if (answerer_) return answerer_(r);
        if (script_.empty()) return default_;
        Reply reply = script_.front();
        script_.pop_front();
        return reply;
    }

    bool tls_ = false;
    SSL_CTX* ctx_ = nullptr;
    int listen_fd_ = -1;
    int port_ = -1;
    // Read by the acceptor, serve_ and lingeringClose_ loops; only the destructor sets it.
    std::atomic<bool> stopping_{false};
    std::atomic<int> accepted_{0};
    std::thread acceptor_;
    // Guards open_ and connections_, which both the acceptor and the connection threads change.
    std::mutex conn_mutex_;
    // Descriptors of live connections, kept so the destructor can shut them down.
    std::vector<int> open_;
    std::vector<std::thread> connections_;
    // Guards every field below it; it is mutable so const readers can lock it.
    mutable std::mutex mutex_;
    mutable std::condition_variable cv_;
    std::deque<Reply> script_;
    Reply default_;
    std::function<Reply(const Recorded&)> answerer_;
    bool held_ = false;
    bool count_only_ = false;
    size_t counted_ = 0;
    std::vector<Recorded> requests_;
};

// A TCP listener on 127.0.0.1 that hands every accepted connection to `serve`
// on its own thread; `serve` should return once `stopping` is set.
class RawServer {
public:
    using Serve = std::function<void(int fd, const std::atomic<bool>& stopping)>;

    // ListenOnLoopback binds the port and starts listening before the acceptor thread starts.
    explicit RawServer(Serve serve) : serve_(std::move(serve)) {
        listen_fd_ = ListenOnLoopback(port_);
        acceptor_ = std::thread([this] { acceptLoop_(); });
    }
    // The acceptor is joined before the connection threads, so connections_ does not change while
    // it is iterated. Each serve function must return on stopping or on its peer leaving, or this
    // destructor blocks.
    ~RawServer() {
        stopping_.store(true);
        acceptor_.join();
        for (auto& t : connections_) t.join();
        ::close(listen_fd_);
    }

    int port() const { return port_; }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
    int accepted() const { return accepted_.load(); }

    // Reads until the blank line that ends a request head (or the peer stops).
    static void readRequestHead(int fd, const std::atomic<bool>& stopping) {
        // The bytes are discarded; only the terminator matters. The 50 ms poll rechecks stopping.
        std::string got;
        char buf[4096];
        while (!stopping.load() && got.find("\r\n\r\n") == std::string::npos) {
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0) continue;
            const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            if (n <= 0) return;
            got.append(buf, static_cast<size_t>(n));
        }
    }
    // Gives up without a word on an error; MSG_NOSIGNAL keeps a departed peer from raising
    // SIGPIPE.
    static void sendAll(int fd, const std::string& text) {
        size_t off = 0;
        while (off < text.size()) {
            const ssize_t n = ::send(fd, text.data() + off, text.size() - off, MSG_NOSIGNAL);
            if (n <= 0) return;
            off += static_cast<size_t>(n);
        }
    }
    // Keeps the connection open and silent until the server stops.
    static void idle(const std::atomic<bool>& stopping) {
        while (!stopping.load()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }

private:
    // connections_ is touched only on this thread and in the destructor after the join, so no lock
    // guards it. Each connection's own thread closes its descriptor after serve_ returns.
    void acceptLoop_() {
        while (!stopping_.load()) {
            pollfd p{listen_fd_, POLLIN, 0};
            if (::poll(&p, 1, 20) <= 0) continue;
            const int fd = ::accept(listen_fd_, nullptr, nullptr);
            if (fd < 0) continue;
            accepted_.fetch_add(1);
            connections_.emplace_back([this, fd] {
                serve_(fd, stopping_);
                ::close(fd);
            });
        }
    }

    Serve serve_;
    int listen_fd_ = -1;
    int port_ = 0;
    std::atomic<bool> stopping_{false};
    std::atomic<int> accepted_{0};
    std::thread acceptor_;
    std::vector<std::thread> connections_;
};

// A port on 127.0.0.1 that nothing listens on (bound, then released).
inline int refusedPort() {
    // Binding to port 0 makes the kernel pick a free port. Closing before any listen means
    // connections to it are refused, unless something else binds that port meanwhile.
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    ::close(fd);
    return ntohs(addr.sin_port);
}

// A test CA and server certificates made with the openssl tool in a temporary
// directory: one valid for localhost/127.0.0.1, and three that must be refused.
struct TestPki {
    std::string dir;
    std::string ca, key, good, self_signed, wrong_host, expired;

    // Returns false if the directory cannot be made or if any openssl step fails. set -e stops the
    // script at the first failure, and all output goes to openssl.log in the directory.
    bool make() {
        char tmpl[] = "/tmp/mervo-pki-XXXXXX";
        if (::mkdtemp(tmpl) == nullptr) return false;
        dir = tmpl;
        ca = dir + "/ca.pem";
        key = dir + "/server.key";
        good = dir + "/good.pem";
        self_signed = dir + "/self.pem";
        wrong_host = dir + "/wrong.pem";
        expired = dir + "/expired.pem";
        const std::string d = dir;
        const std::string ec = " -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
        const std::string script =
            "set -e; cd " + d + ";" +
            "openssl req -x509" + ec + " -keyout ca.key -out ca.pem -subj /CN=mervo-test-ca -days 2;" +
            "openssl req" + ec + " -keyout server.key -out server.csr -subj /CN=localhost;" +
            "printf 'subjectAltName=DNS:localhost,IP:127.0.0.1\\n' > good.ext;" +
            "printf 'subjectAltName=DNS:wrong.invalid\\n' > wrong.ext;" +
            "openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2"
            " -extfile good.ext -out good.pem;" +
            "openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2"
            " -extfile wrong.ext -out wrong.pem;" +
            "openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days -1"
            " -extfile good.ext -out expired.pem;" +
            "openssl req -x509 -key server.key -out self.pem -subj /CN=localhost -days 2"
            " -addext subjectAltName=DNS:localhost,IP:127.0.0.1;";
        // The script sits inside double quotes for sh -c, so it must hold no double quotes of its
        // own; the single-quoted printf strings are fine.
        const std::string cmd = "sh -c \"" + script + "\" >" + d + "/openssl.log 2>&1";
        return std::system(cmd.c_str()) == 0;
    }
    // Removes the directory only if make() got as far as creating it; a failed removal is ignored.
    ~TestPki() {
        if (!dir.empty() && std::system(("rm -rf " + dir).c_str()) != 0) {
        }
    }
};

}  // namespace mervo::testing
