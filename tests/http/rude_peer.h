#pragma once
// Starts rude_peer.py in a process of its own and tells its port. Nothing here
// builds an httplib server, whose constructor would ignore SIGPIPE for the
// whole test process and so hide the faults these peers provoke.

#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace mervo::testing {

class PeerProcess {
public:
    // `cert`/`key` empty: plain TCP.
    explicit PeerProcess(const std::string& mode, const std::string& cert = "", const std::string& key = "") {
        int out[2];
        if (::pipe(out) != 0) return;
        std::vector<std::string> args = {MERVO_TEST_PYTHON, MERVO_RUDE_PEER, mode};
        if (!cert.empty()) {
            args.push_back(cert);
            args.push_back(key);
        }
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        const pid_t parent = ::getpid();
        pid_ = ::fork();
        if (pid_ == 0) {
            // A test killed by the very fault it looks for must not leave its peer behind.
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            if (::getppid() != parent) ::_exit(1);
            ::dup2(out[1], STDOUT_FILENO);
            ::close(out[0]);
            ::close(out[1]);
            ::execv(argv[0], argv.data());
            ::_exit(127);
        }
        ::close(out[1]);
        std::string line;
        char c;
        pollfd p{out[0], POLLIN, 0};
        while (::poll(&p, 1, 20000) > 0 && ::read(out[0], &c, 1) == 1 && c != '\n') line += c;
        ::close(out[0]);
        port_ = std::atoi(line.c_str());
    }
    ~PeerProcess() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    PeerProcess(const PeerProcess&) = delete;
    PeerProcess& operator=(const PeerProcess&) = delete;

    int port() const { return port_; }
    std::string url(const char* scheme) const {
        return std::string(scheme) + "://127.0.0.1:" + std::to_string(port_);
    }

private:
    pid_t pid_ = -1;
    int port_ = 0;
};

}  // namespace mervo::testing
