#pragma once
// Loopback test servers: a scripted HTTP/HTTPS server that records what it is
// asked, a raw TCP server for misbehaving peers, and a throw-away test CA.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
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

namespace mervo::testing {

using Clock = std::chrono::steady_clock;

struct Recorded {
    std::string method;
    std::string path;
    std::string target;  // path with the raw query
    httplib::Headers headers;
    std::string body;
    int remote_port = -1;  // tells connections apart
    Clock::time_point at;

    std::string header(const std::string& key) const {
        auto it = headers.find(key);
        return it == headers.end() ? std::string() : it->second;
    }
    bool hasHeader(const std::string& key) const { return headers.count(key) != 0; }
};

struct Reply {
    int status = 200;
    std::string body = "{}";
    std::string location;  // sent as "Location" when not empty
};

// Answers every request from a script (in order), then with the default reply.
class ScriptedServer {
public:
    ScriptedServer() : server_(std::make_unique<httplib::Server>()) { start_(); }
    ScriptedServer(const std::string& cert, const std::string& key)
        : server_(std::make_unique<httplib::SSLServer>(cert.c_str(), key.c_str())), tls_(true) {
        start_();
    }
    ~ScriptedServer() {
        release();
        server_->stop();
        if (thread_.joinable()) thread_.join();
    }

    int port() const { return port_; }
    std::string url(const std::string& host = "127.0.0.1") const {
        return std::string(tls_ ? "https://" : "http://") + host + ":" + std::to_string(port_);
    }

    void script(std::vector<Reply> replies) {
        std::lock_guard<std::mutex> lock(mutex_);
        script_.assign(replies.begin(), replies.end());
    }
    void setDefault(Reply reply) {
        std::lock_guard<std::mutex> lock(mutex_);
        default_ = std::move(reply);
    }
    // While held, each request is recorded and then waits for release.
    void hold() {
        std::lock_guard<std::mutex> lock(mutex_);
        held_ = true;
    }
    void release() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            held_ = false;
        }
        cv_.notify_all();
    }

    std::vector<Recorded> requests() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return requests_;
    }
    size_t count() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return requests_.size();
    }
    bool waitFor(size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const {
        std::unique_lock<std::mutex> lock(mutex_);
        return cv_.wait_for(lock, timeout, [&] { return requests_.size() >= n; });
    }

private:
    void start_() {
        server_->set_keep_alive_max_count(100000);
        server_->set_tcp_nodelay(true);
        auto handler = [this](const httplib::Request& req, httplib::Response& res) { handle_(req, res); };
        server_->Get(".*", handler);
        server_->Post(".*", handler);
        port_ = server_->bind_to_any_port("127.0.0.1");
        thread_ = std::thread([this] { server_->listen_after_bind(); });
        // stop() is a no-op until the loop runs, so wait for it.
        while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }

    void handle_(const httplib::Request& req, httplib::Response& res) {
        Reply reply;
        {
            std::unique_lock<std::mutex> lock(mutex_);
            requests_.push_back({req.method, req.path, req.target, req.headers, req.body, req.remote_port,
                                 Clock::now()});
            cv_.notify_all();
            cv_.wait(lock, [&] { return !held_; });
            if (!script_.empty()) {
                reply = script_.front();
                script_.pop_front();
            } else {
                reply = default_;
            }
        }
        res.status = reply.status;
        if (!reply.location.empty()) res.set_header("Location", reply.location);
        res.set_content(reply.body, "application/json");
    }

    std::unique_ptr<httplib::Server> server_;
    bool tls_ = false;
    int port_ = -1;
    std::thread thread_;
    mutable std::mutex mutex_;
    mutable std::condition_variable cv_;
    std::deque<Reply> script_;
    Reply default_;
    bool held_ = false;
    std::vector<Recorded> requests_;
};

// A TCP listener on 127.0.0.1 that hands every accepted connection to `serve`
// on its own thread; `serve` should return once `stopping` is set.
class RawServer {
public:
    using Serve = std::function<void(int fd, const std::atomic<bool>& stopping)>;

    explicit RawServer(Serve serve) : serve_(std::move(serve)) {
        listen_fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        int one = 1;
        ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = 0;
        ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        ::listen(listen_fd_, 64);
        socklen_t len = sizeof addr;
        ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
        port_ = ntohs(addr.sin_port);
        acceptor_ = std::thread([this] { acceptLoop_(); });
    }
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
        const std::string cmd = "sh -c \"" + script + "\" >" + d + "/openssl.log 2>&1";
        return std::system(cmd.c_str()) == 0;
    }
    ~TestPki() {
        if (!dir.empty() && std::system(("rm -rf " + dir).c_str()) != 0) {
        }
    }
};

}  // namespace mervo::testing
