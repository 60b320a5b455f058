// Kernels with long mangled names launched from threads with small stacks, a
// session open: how long a name is must not decide how much of the launching
// thread's stack the client takes (the demangler needs some 70 bytes a
// character). Each case runs in a child process, so a crash is a failed case.

#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cuda_runtime_api.h>
#include <map>
#include <string>

#include "child_process.h"
#include "runtime/session_fixture.h"
#include "simgpu_control.h"

namespace mervo {
namespace {

void NamedKernel() {}
const void* Fn() { return reinterpret_cast<const void*>(&NamedKernel); }

// A mangled name of exactly `length` characters (at least 14) and its readable
// form: a function in a namespace, with two parameters.
struct Name {
    std::string mangled, readable;
};
Name NameOfLength(size_t length) {
    // "_ZN" <a> <space> <b> <ident> "EPfi", the identifiers' lengths in decimal before them.
    for (size_t a = 1; a < length; ++a) {
        const size_t fixed = 3 + std::to_string(a).size() + a + 4;
        for (size_t digits = 1; digits <= 4 && fixed + digits < length; ++digits) {
            const size_t b = length - fixed - digits;
            if (std::to_string(b).size() != digits || b < a) continue;
            const std::string space = "n" + std::string(a - 1, 's');
            const std::string ident = "k" + std::string(b - 1, 'i');
            return {"_ZN" + std::to_string(a) + space + std::to_string(b) + ident + "EPfi",
                    space + "::" + ident + "(float*, int)"};
        }
    }
    return {};
}

struct Launches {
    int launched = 0;
};

void* LaunchThree(void* arg) {
    auto* out = static_cast<Launches*>(arg);
    for (int i = 0; i < 3; ++i)
        if (cudaLaunchKernel(Fn(), dim3(1), dim3(32), nullptr, 0, nullptr) == cudaSuccess) ++out->launched;
    return nullptr;
}

struct Case {
    size_t stackBytes;
    size_t nameLength;
    bool stacks;
};

std::string Describe(const Case& c) {
    return std::to_string(c.stackBytes / 1024) + " KiB stack, " + std::to_string(c.nameLength) + "-character name, " +
           (c.stacks ? "stacks on" : "stacks off");
}

class SmallStackNames : public testing::SessionDir {
protected:
    void SetUp() override {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
        GTEST_SKIP() << "the sanitizers' own frames do not fit in these stacks";
#endif
        SessionDir::SetUp();
    }

    // In a child: a session, one thread of `c.stackBytes` launching the kernel
    // three times, the session's end. Its exit status: 0 when all went through.
    int RunChild(const Case& c, const std::string& log, const Name& name) {
        simgpu_reset();
        simgpu_register_kernel(Fn(), name.mangled.c_str());
        InitOptions o = Options(log);
        o.backend = BackendKind::Auto;
        o.profiling_engine = ProfilingEngine::None;
        o.enable_stack_trace = c.stacks;
        if (!init(o)) return 10;
        pthread_attr_t attr;
        if (pthread_attr_init(&attr) != 0 || pthread_attr_setstacksize(&attr, c.stackBytes) != 0) return 11;
        Launches launches;
        pthread_t t;
        if (pthread_create(&t, &attr, &LaunchThree, &launches) != 0) return 12;
        if (pthread_join(t, nullptr) != 0) return 13;
        pthread_attr_destroy(&attr);
        shutdown();
        return launches.launched == 3 ? 0 : 14;
    }
};

TEST_F(SmallStackNames, LongNamesLaunchFromSmallStacksAndKeepTheirReadableNames) {
    const Case cases[] = {
        {16 * 1024, 80, false},   {16 * 1024, 81, true},    {16 * 1024, 300, false},  {16 * 1024, 1000, false},
        {16 * 1024, 1000, true},  {64 * 1024, 810, false},  {64 * 1024, 810, true},   {64 * 1024, 1000, false},
        {64 * 1024, 1000, true},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(Describe(c));
        const Name name = NameOfLength(c.nameLength);
        ASSERT_EQ(name.mangled.size(), c.nameLength);
        const std::string log = "case" + std::to_string(n++);
        testing::ChildProcess child = testing::ChildProcess::Fork(120);
        if (child.isChild()) _exit(RunChild(c, log, name));
        ASSERT_TRUE(child.started());
        const int status = child.wait(std::chrono::seconds(120));
        ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
        ASSERT_EQ(WEXITSTATUS(status), 0);

        // Written as before: the readable name in the dictionary, three rows under it, the scope path with it.
        std::map<int64_t, std::string> names;
        std::map<std::string, int> rows;
        for (const auto& line : Lines(log, "device", "dictionary_update"))
            for (const auto& [id, text] : line["kernel_dict"]) names[std::stoll(id)] = text.get_string();
        for (const auto& line : Lines(log, "device", "kernel_event_batch")) {
            const auto& cols = line["columns"].get_array();
            size_t at = 0;
            while (at < cols.size() && cols[at].get_string() != "kernel_id") ++at;
            ASSERT_LT(at, cols.size());
            for (const auto& row : line["rows"].get_array()) ++rows[names[row[at].as_int()]];
        }
        EXPECT_EQ(rows, (std::map<std::string, int>{{name.readable, 3}}));
        const auto details = Lines(log, "device", "kernel_detail");
        ASSERT_EQ(details.size(), 3u);
        for (const auto& d : details) EXPECT_EQ(d["user_scope"].get_string(), "global|" + name.readable);
    }
}

}  // namespace
}  // namespace mervo
