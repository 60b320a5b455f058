// A healthy channel file on a machine whose CPUs are busy: its writer thread
// and its compression wait for a CPU, sometimes long, and neither may cost the
// file a line. Only a call into the file that does not return makes the
// collector's lines give up waiting for room.

#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/logger/files/channel_queue.h"
#include "core/logger/files/file_sink.h"
#include "core/logger/logger.h"
#include "logger/log_files.h"

namespace mervo {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Pushes lines as the collector's thread does: a full queue whose file still
// takes lines is waited for.
void pushAsCollector(ChannelQueue& q, const std::string& line) {
    q.push(line);
    if (ChannelQueue::HasHeldLine()) ChannelQueue::PushHeldLine(line);
}

struct Latch {
    std::mutex mu;
    std::condition_variable cv;
    bool open = false;
    void release() {
        std::lock_guard<std::mutex> lock(mu);
        open = true;
        cv.notify_all();
    }
    void wait() {
        std::unique_lock<std::mutex> lock(mu);
        cv.wait(lock, [this] { return open; });
    }
};

// The writer's first batch is held until the test lets it go: the writer
// either does not run (held outside the file, or busy inside a write as one
// that waits for a CPU) or sleeps inside a write that does not return. Only the
// last is a file that takes nothing.
TEST(ChannelQueue, OnlyAWriteThatDoesNotReturnMakesTheCollectorGiveUp) {
    enum class Hold { OutsideTheFile, RunningInsideAWrite, AsleepInsideAWrite };
    struct Case {
        const char* what;
        Hold hold;
        bool waited;
    } cases[] = {{"held outside the file", Hold::OutsideTheFile, true},
                 {"running inside a write", Hold::RunningInsideAWrite, true},
                 {"asleep inside a write", Hold::AsleepInsideAWrite, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto latch = std::make_shared<Latch>();
        auto released = std::make_shared<std::atomic<bool>>(false);
        auto written = std::make_shared<std::atomic<uint64_t>>(0);
        ChannelQueue::Target t;
        t.write_lines = [&c, latch, released, written](const ChannelQueue::LineBatch& b) {
            if (written->load() == 0) {
                if (c.hold == Hold::OutsideTheFile) latch->wait();
                const ChannelQueue::FileCall call(c.hold == Hold::OutsideTheFile ? nullptr : b.file_call);
                if (c.hold == Hold::AsleepInsideAWrite) latch->wait();
                while (c.hold == Hold::RunningInsideAWrite && !released->load()) {
                }
            }
            written->fetch_add(b.count);
            b.done->fetch_add(b.count);
        };
        t.not_written = [] { return uint64_t{0}; };
        t.close = [] {};
        auto q = ChannelQueue::Start(std::move(t), "busy.scope.log");
        const std::string line(4000, 's');
        const size_t fit = ChannelQueue::kMaxQueuedBytes / (line.size() + ChannelQueue::kLineOverhead);
        const size_t total = 2 * fit;
        std::atomic<size_t> pushed{0};
        ::testing::internal::CaptureStderr();
        std::thread collector([&] {
            ChannelQueue::WaitForRoomOnThisThread();
            for (size_t i = 0; i < total; ++i) {
                pushAsCollector(*q, line);
                ++pushed;
            }
        });
        // Full: the collector waits in its next push. A file that takes
        // nothing lets it go on by itself; a writer that has not run is waited
        // for, here past a stall's time, until the test lets it go.
        while (pushed.load() < fit) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        if (c.waited) {
            std::this_thread::sleep_for(ChannelQueue::kStallWait + 5 * ChannelQueue::kProgressCheck);
        } else {
            const auto limit = Clock::now() + std::chrono::seconds(60);
            while (pushed.load() < total && Clock::now() < limit)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        const bool still_waiting = pushed.load() < total;
        released->store(true);
        latch->release();
        collector.join();
        q->finishClose(Clock::now() + std::chrono::seconds(60));
        const std::string told = ::testing::internal::GetCapturedStderr();
        if (c.waited) {
            EXPECT_TRUE(still_waiting);
            EXPECT_EQ(q->linesNotWritten(), 0u);
            EXPECT_EQ(written->load(), total);
            EXPECT_EQ(told, "");
        } else {
            EXPECT_FALSE(still_waiting) << "a file that took nothing was waited for";
            EXPECT_EQ(q->linesNotWritten() + written->load(), total);
            EXPECT_GT(q->linesNotWritten(), 0u);
            EXPECT_NE(told.find("does not take lines as fast as they come"), std::string::npos) << told;
        }
    }
}

// Processes that spin on the CPUs this test runs on, killed and reaped on every path.
class BusyProcesses {
public:
    BusyProcesses(int n, const cpu_set_t& cpus) {
        for (int i = 0; i < n; ++i) {
            const pid_t pid = ::fork();
            if (pid == 0) {
                ::prctl(PR_SET_PDEATHSIG, SIGKILL);
                ::sched_setaffinity(0, sizeof cpus, &cpus);
                ::alarm(300);
                volatile unsigned long spin = 0;
                for (;;) spin = spin + 1;
            }
            if (pid > 0) pids_.push_back(pid);
        }
    }
    ~BusyProcesses() {
        for (pid_t pid : pids_) ::kill(pid, SIGKILL);
        for (pid_t pid : pids_) ::waitpid(pid, nullptr, 0);
    }
    size_t count() const { return pids_.size(); }

private:
    std::vector<pid_t> pids_;
};

// The calling thread (and the threads it starts) on at most two of its CPUs
// while it lives.
class OnTwoCpus {
public:
    OnTwoCpus() {
        ::sched_getaffinity(0, sizeof old_, &old_);
        CPU_ZERO(&two_);
        for (int cpu = 0, n = 0; cpu < CPU_SETSIZE && n < 2; ++cpu)
            if (CPU_ISSET(cpu, &old_)) {
                CPU_SET(cpu, &two_);
                ++n;
            }
        ::sched_setaffinity(0, sizeof two_, &two_);
    }
    ~OnTwoCpus() { ::sched_setaffinity(0, sizeof old_, &old_); }
    const cpu_set_t& cpus() const { return two_; }

private:
    cpu_set_t old_{};
    cpu_set_t two_{};
};

// Gzip whose first file waits at a latch: a compression that gets no CPU for
// as long as the test writes. The others compete for the busy CPUs.
class FirstFileStarved : public IFileCompressor {
public:
    explicit FirstFileStarved(std::shared_ptr<Latch> latch) : latch_(std::move(latch)) {}
    bool encode(int in, int out, const std::atomic<bool>& give_up) override {
        if (!first_done_.exchange(true)) latch_->wait();
        return GzipFileCompressor().encode(in, out, give_up);
    }

private:
    std::shared_ptr<Latch> latch_;
    std::atomic<bool> first_done_{false};
};

// A channel file with its queue in front, as the file sink builds them, but
// with the test's compressor.
struct Lane {
    std::shared_ptr<FileLogSink::FileChannel> file;
    std::shared_ptr<ChannelQueue> queue;
    Lane(const char* name, const Logger::Options& o, std::unique_ptr<IFileCompressor> compressor) {
        file = std::make_shared<FileLogSink::FileChannel>(name, o, std::move(compressor));
        ChannelQueue::Target t;
        t.write_lines = [f = file](const ChannelQueue::LineBatch& b) { f->writeLines(b); };
        t.not_written = [f = file] { return f->linesNotWritten(); };
        t.close = [f = file] { f->closeFile(); };
        queue = ChannelQueue::Start(std::move(t), LogFileRotator({o.base_path, name, 1, true}, nullptr).activePath());
    }
};

// What the channel's files hold, oldest first: rotated files from the highest
// number down (compressed or plain), then the active file. Empty on a broken file.
std::string channelContent(const testing::TempDir& dir, const std::string& channel, size_t* compressed) {
    std::string all;
    size_t highest = 0;
    for (const auto& e : fs::directory_iterator(dir.path())) {
        const std::string name = e.path().filename().string();
        const std::string prefix = "run." + channel + ".";
        if (name.rfind(prefix, 0) != 0) continue;
        const size_t n = std::strtoul(name.c_str() + prefix.size(), nullptr, 10);
        highest = std::max(highest, n);
    }
    for (size_t i = highest; i >= 1; --i) {
        const std::string plain = dir.file("run." + channel + "." + std::to_string(i) + ".log");
        if (testing::exists(plain + ".gz")) {
            const std::string text = testing::readGz(plain + ".gz");
            if (text == "<bad gzip>") return "";
            all += text;
            ++*compressed;
        }
        if (testing::exists(plain)) all += testing::readFile(plain);
    }
    return all + testing::readFile(dir.file("run." + channel + ".log"));
}

// Scope- and kernel-heavy lines, as the collector writes them in bursts, into
// files that rotate many times beside processes that keep the CPUs busy; the
// first compression of each file gets no CPU at all until the writing is done.
// Every line reaches its file once, in order, and nothing is said.
TEST(FileSinkBusy, AHealthyFileOnABusyMachineLosesNoLine) {
    testing::TempDir dir;
    Logger::Options o;
    o.base_path = dir.file("run.log");
    o.max_file_bytes = 512u << 10;  // a rotation every 512 KiB
    o.max_rotated_files = 1000;   // all kept, to be read back
    o.compress = true;
    const OnTwoCpus two;
    const BusyProcesses busy(3, two.cpus());
    ASSERT_EQ(busy.count(), 3u);
    auto latch = std::make_shared<Latch>();
    struct Released {  // the starved compressions run again on every path
        std::shared_ptr<Latch> latch;
        ~Released() { latch->release(); }
    } released{latch};
    Lane scope("scope", o, std::make_unique<FirstFileStarved>(latch));
    Lane device("device", o, std::make_unique<FirstFileStarved>(latch));

    std::string scope_lines, device_lines;
    ::testing::internal::CaptureStderr();
    std::thread collector([&] {
        ChannelQueue::WaitForRoomOnThisThread();
        // 8 MiB of scope batches and 7 MiB of kernel batches with their details:
        // more than the queue holds on top of two files.
        for (int batch = 0; scope_lines.size() < (8u << 20); ++batch) {
            std::string rows;
            for (int r = 0; r < 40 + batch % 300; ++r)
                rows += std::string(r == 0 ? "" : ",") + "[" + std::to_string(batch) + "," + std::to_string(r) +
                        ",\"train/step/forward\",1700000000000000000,1700000000000100000,3]";
            const std::string s = "{\"type\":\"scope_event_batch\",\"batch\":" + std::to_string(batch) +
                                  ",\"rows\":[" + rows + "]}";
            pushAsCollector(*scope.queue, s);
            scope_lines += s + "\n";
            if (device_lines.size() >= (7u << 20)) continue;
            const std::string k = "{\"type\":\"kernel_event_batch\",\"batch\":" + std::to_string(batch) +
                                  ",\"rows\":[" + rows + "]}";
            pushAsCollector(*device.queue, k);
            device_lines += k + "\n";
            for (int d = 0; d < 8; ++d) {
                const std::string detail = "{\"type\":\"kernel_detail\",\"batch\":" + std::to_string(batch) +
                                           ",\"corr\":" + std::to_string(d) + ",\"stack\":\"" +
                                           std::string(200, 'k') + "\"}";
                pushAsCollector(*device.queue, detail);
                device_lines += detail + "\n";
            }
        }
    });
    collector.join();
    latch->release();
    const auto deadline = Clock::now() + std::chrono::seconds(120);
    for (Lane* l : {&scope, &device}) {
        l->queue->finishClose(deadline);
        l->file->finishCompression(deadline);
    }
    const std::string told = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(told, "");
    for (Lane* l : {&scope, &device}) {
        EXPECT_EQ(l->queue->linesNotWritten(), 0u);
        EXPECT_EQ(l->file->linesRotatedOut(), 0u);
    }
    for (const auto& [channel, lines] : {std::pair<std::string, std::string*>{"scope", &scope_lines},
                                         std::pair<std::string, std::string*>{"device", &device_lines}}) {
        SCOPED_TRACE(channel);
        size_t compressed = 0;
        const std::string content = channelContent(dir, channel, &compressed);
        EXPECT_TRUE(content == *lines) << content.size() << " bytes in the files, " << lines->size() << " written";
        EXPECT_GE(compressed, 2u);  // past two rotations, each compressed in the end
    }
    for (const auto& e : fs::directory_iterator(dir.path()))
        EXPECT_NE(e.path().extension(), ".tmp") << e.path();
}

}  // namespace
}  // namespace mervo
