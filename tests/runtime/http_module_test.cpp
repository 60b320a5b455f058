// libmervo opens libmervo_http.so only for a session with a backend URL, never
// closes it, and goes on without it (saying so once) when it cannot be loaded.

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "mervo/mervo.h"

namespace {

namespace fs = std::filesystem;

bool moduleLoaded() {
    void* h = dlopen(MERVO_HTTP_MODULE, RTLD_NOW | RTLD_NOLOAD);
    if (h != nullptr) dlclose(h);
    return h != nullptr;
}

// A loopback port nothing listens on: connections to it are refused at once.
int closedPort() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    int port = 0;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
        port = ntohs(a.sin_port);
    }
    ::close(fd);
    return port;
}

std::string readFile(const fs::path& p) {
    std::ifstream in(p);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

int countLines(const std::string& text, const std::string& needle) {
    int n = 0;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) n += line.find(needle) != std::string::npos;
    return n;
}

class HttpModuleTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() / ("mervo-http-module-" + std::to_string(::getpid()));
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }

    bool session(const std::string& name, const std::string& backend_url) {
        mervo::InitOptions o;
        o.app_name = name;
        o.log_path = (dir_ / (name + ".log")).string();
        o.backend = mervo::BackendKind::None;
        o.profiling_engine = mervo::ProfilingEngine::None;
        o.backend_url = backend_url;
        const bool ok = mervo::init(o);
        mervo::shutdown();
        return ok;
    }

    // Runs the two-session program; its standard error.
    std::string runProgram(const std::string& env, const std::string& mode, int* status) {
        const fs::path err = dir_ / "program.err";
        // Bounded, so that a program that hangs is ended, not left running.
        const std::string cmd = env + " timeout -s KILL 120 " MERVO_HTTP_MODULE_PROGRAM " " + dir_.string() + " " + mode + " 2>" +
                                err.string();
        *status = std::system(cmd.c_str());
        return readFile(err);
    }

    fs::path dir_;
};

constexpr const char* kNotLoaded = "the HTTP module could not be loaded (";

TEST_F(HttpModuleTest, OpenedOnlyForABackendUrlAndNeverClosed) {
    ASSERT_FALSE(moduleLoaded()) << "the test must not link the module";
    ASSERT_TRUE(session("plain", ""));
    EXPECT_FALSE(moduleLoaded()) << "a session without a backend URL opened the HTTP module";

    ASSERT_TRUE(session("backend", "http://127.0.0.1:" + std::to_string(closedPort())));
    ASSERT_TRUE(moduleLoaded());
    // Whatever else closes it, the code a detached probe may run stays mapped.
    void* h = dlopen(MERVO_HTTP_MODULE, RTLD_NOW | RTLD_NOLOAD);
    ASSERT_NE(h, nullptr);
    dlclose(h);
    dlclose(h);
    EXPECT_TRUE(moduleLoaded());
}

TEST_F(HttpModuleTest, MissingModuleIsSaidOnceAndSessionsGoOn) {
    // libmervo alone in a directory: neither beside it nor on the loader's path is there a module.
    const fs::path lone = dir_ / "lone";
    fs::create_directories(lone);
    fs::copy_file(fs::canonical(MERVO_LIB), lone / "libmervo.so.0");
    int status = -1;
    const std::string err = runProgram("LD_LIBRARY_PATH=" + lone.string(), "upload", &status);
    ASSERT_EQ(status, 0) << err;
    EXPECT_EQ(countLines(err, kNotLoaded), 1) << err;
    EXPECT_EQ(countLines(err, "libmervo_http.so"), 1) << err;
    for (const char* log : {"run0.system.log", "run1.system.log"}) {
        EXPECT_NE(readFile(dir_ / log).find("\"type\":\"shutdown\""), std::string::npos) << log;
    }

    const std::string found = runProgram("", "probe", &status);
    ASSERT_EQ(status, 0) << found;
    EXPECT_EQ(countLines(found, kNotLoaded), 0) << found;
}

}  // namespace
