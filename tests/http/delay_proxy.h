#pragma once
// A TCP proxy on 127.0.0.1 that holds every byte for a fixed delay in each
// direction before passing it on: a backend that far away, answering at once.
// Bounded: at most kMaxHeld bytes held per direction (it reads no more until
// some leave), and every thread it starts is joined when it goes.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "loopback_listen.h"

namespace mervo::testing {

class DelayProxy {
public:
    static constexpr size_t kMaxHeld = size_t{16} << 20;

    DelayProxy(int target_port, std::chrono::milliseconds delay) : target_port_(target_port), delay_(delay) {
        listen_fd_ = ListenOnLoopback(port_);
        acceptor_ = std::thread([this] { acceptLoop_(); });
    }
    ~DelayProxy() {
        stopping_.store(true);
        acceptor_.join();
        for (auto& t : links_) t.join();
        ::close(listen_fd_);
    }

    int port() const { return port_; }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
    // Requests ("POST /") passed on towards the backend so far.
    size_t requestsPassed() const { return requests_.load(); }

private:

    void acceptLoop_() {
        while (!stopping_.load()) {
            pollfd p{listen_fd_, POLLIN, 0};
            if (::poll(&p, 1, 20) <= 0) continue;
            const int client = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0) continue;
            const int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_in addr = LoopbackAddress(target_port_);
            if (::connect(server, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
                ::close(server);
                ::close(client);
                continue;
            }
            links_.emplace_back([this, client, server] {
                link_(client, server);
                ::close(client);
                ::close(server);
            });
        }
    }

    struct Held {
        std::chrono::steady_clock::time_point due;
        std::string bytes;
    };
    struct Direction {
        int from = -1, to = -1;
        std::deque<Held> held;
        size_t held_bytes = 0;
        bool open = true;
        std::string tail;  // the last bytes passed, to count requests across reads
    };

    void link_(int client, int server) {
        const int one = 1;
        ::setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        ::setsockopt(server, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        for (int fd : {client, server}) ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
        Direction up, down;
        up.from = down.to = client;
        up.to = down.from = server;
        while (!stopping_.load() && (up.open || !up.held.empty()) && (down.open || !down.held.empty())) {
            const auto now = std::chrono::steady_clock::now();
            int wait_ms = 20;
            pollfd p[2] = {{client, 0, 0}, {server, 0, 0}};
            for (Direction* d : {&up, &down}) {
                pollfd& in = d == &up ? p[0] : p[1];
                pollfd& out = d == &up ? p[1] : p[0];
                if (d->open && d->held_bytes < kMaxHeld) in.events |= POLLIN;
                if (!d->held.empty()) {
                    if (d->held.front().due <= now) {
                        out.events |= POLLOUT;
                        wait_ms = 0;
                    } else {
                        const auto until = std::chrono::duration_cast<std::chrono::milliseconds>(d->held.front().due - now);
                        wait_ms = std::min<int>(wait_ms, static_cast<int>(until.count()) + 1);
                    }
                }
            }
            ::poll(p, 2, wait_ms);
            for (Direction* d : {&up, &down}) {
                if (!pass_(*d, d == &up)) return;
            }
        }
    }

    // Reads what came and writes what is due; false when a side failed.
    bool pass_(Direction& d, bool towards_backend) {
        char buf[65536];
        while (d.open && d.held_bytes < kMaxHeld) {
            const ssize_t n = ::recv(d.from, buf, sizeof buf, 0);
            if (n == 0) {
                d.open = false;
                break;
            }
            if (n < 0) {
                if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) break;
                d.open = false;  // a reset: what is held still goes on, as a network would have carried it
                break;
            }
            d.held.push_back({std::chrono::steady_clock::now() + delay_, std::string(buf, static_cast<size_t>(n))});
            d.held_bytes += static_cast<size_t>(n);
        }
        const auto now = std::chrono::steady_clock::now();
        while (!d.held.empty() && d.held.front().due <= now) {
            std::string& bytes = d.held.front().bytes;
            const ssize_t n = ::send(d.to, bytes.data(), bytes.size(), MSG_NOSIGNAL);
            if (n < 0) {
                if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) break;
                return false;
            }
            if (towards_backend) count_(d, bytes.substr(0, static_cast<size_t>(n)));
            d.held_bytes -= static_cast<size_t>(n);
            if (static_cast<size_t>(n) < bytes.size()) {
                bytes.erase(0, static_cast<size_t>(n));
                break;
            }
            d.held.pop_front();
        }
        if (!d.open && d.held.empty()) ::shutdown(d.to, SHUT_WR);
        return true;
    }

    void count_(Direction& d, const std::string& passed) {
        static const std::string kStart = "POST /";
        const std::string text = d.tail + passed;
        for (size_t at = text.find(kStart); at != std::string::npos; at = text.find(kStart, at + 1))
            if (at + kStart.size() > d.tail.size()) requests_.fetch_add(1);
        d.tail = text.substr(text.size() > kStart.size() ? text.size() - kStart.size() + 1 : 0);
    }

    int target_port_;
    std::chrono::milliseconds delay_;
    int listen_fd_ = -1;
    int port_ = 0;
    std::atomic<bool> stopping_{false};
    std::atomic<size_t> requests_{0};
    std::thread acceptor_;
    std::vector<std::thread> links_;
};

}  // namespace mervo::testing
