// Public calls meeting init and shutdown on other threads, and sessions started
// or ended on two threads at once: no call reads a Runtime being built or
// destroyed, nothing is freed twice, and one session's files stay well formed
// (run under ASan and TSan too).

#include <atomic>
#include <functional>
#include <thread>
#include <vector>

#include "runtime/session_fixture.h"

namespace mervo {
namespace {

class SessionRace : public testing::SessionDir {};

TEST_F(SessionRace, SystemCallsOnFourThreadsWhileSessionsEndAndStart) {
    InitOptions o = Options();
    o.system_sample_rate_ms = 5;
    ASSERT_TRUE(init(o));
    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            while (!stop.load()) {
                ScopedMonitor s("step");
                systemStart("phase");
                systemStop("phase");
            }
        });
    for (int i = 0; i < 150; ++i) {
        shutdown();
        ASSERT_TRUE(init(o));
    }
    stop.store(true);
    for (auto& t : threads) t.join();
    shutdown();
    // The last session's file: one opening and one closing line, and every
    // system line before the closing one.
    const auto lines = Lines("run", "system");
    ASSERT_FALSE(lines.empty());
    size_t last_init = 0;
    for (size_t i = 0; i < lines.size(); ++i)
        if (lines[i]["type"].get_string() == "job_start") last_init = i;
    const std::string session = lines[last_init]["session_id"].get_string();
    size_t shutdowns = 0;
    for (size_t i = last_init; i < lines.size(); ++i) {
        const auto& line = lines[i];
        EXPECT_EQ(line["session_id"].get_string(), session) << i;
        if (line["type"].get_string() == "shutdown") {
            ++shutdowns;
            EXPECT_EQ(i, lines.size() - 1);
        }
    }
    EXPECT_EQ(shutdowns, 1u);
}

struct TwoAtOnce {
    const char* name;
    std::function<void(const InitOptions&)> call;
};

TEST_F(SessionRace, TwoThreadsStartingOrEndingSessionsTogether) {
    const TwoAtOnce cases[] = {
        {"shutdown and shutdown", [](const InitOptions&) { shutdown(); }},
        {"init and init", [](const InitOptions& o) { EXPECT_TRUE(init(o)); }},
        {"init and shutdown", [](const InitOptions& o) {
             static std::atomic<int> turn{0};
             if (turn.fetch_add(1) % 2 == 0) {
                 EXPECT_TRUE(init(o));
             } else {
                 shutdown();
             }
         }},
    };
    const InitOptions o = Options();
    for (const TwoAtOnce& c : cases) {
        SCOPED_TRACE(c.name);
        for (int round = 0; round < 40; ++round) {
            ASSERT_TRUE(init(o));
            { ScopedMonitor s("before"); }
            std::atomic<int> ready{0};
            auto both = [&] {
                ready.fetch_add(1);
                while (ready.load() < 2) {
                }
                c.call(o);
            };
            std::thread other(both);
            both();
            other.join();
        }
        shutdown();
        // Every session that was started was ended exactly once.
        EXPECT_EQ(Lines("run", "system", "job_start").size(), Lines("run", "system", "shutdown").size());
        std::filesystem::remove_all(dir_);
        std::filesystem::create_directories(dir_);
    }
}

// A report asked for on another thread while sessions start: it reads the log
// base of one whole init, never one being written.
TEST_F(SessionRace, ReportsWhileSessionsStart) {
    InitOptions o = Options();
    ASSERT_TRUE(init(o));
    std::atomic<bool> stop{false};
    std::thread reporter([&] {
        while (!stop.load()) (void)generateReport(dir_ + "/report.txt");
    });
    for (int i = 0; i < 40; ++i) {
        o.log_path = dir_ + "/run" + std::to_string(i % 2) + ".log";
        ASSERT_TRUE(init(o));
    }
    stop.store(true);
    reporter.join();
    shutdown();
    EXPECT_TRUE(generateReport(dir_ + "/report.txt"));
}

}  // namespace
}  // namespace mervo
