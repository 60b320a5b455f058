// The queue in front of each channel file: a file that stops taking writes
// holds no caller, what waits for it is bounded, and what it never took is
// counted, also when close gives up on it.

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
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

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// A file whose writes block until it is let go; counts what it took.
struct StuckFile {
    std::mutex mutex;
    std::condition_variable cv;
    bool open = false;  // writes pass
    std::vector<std::string> lines;
    std::atomic<int> blocked{0};
    std::atomic<bool> closed{false};

    ChannelQueue::Target target() {
        ChannelQueue::Target t;
        t.write = [this](std::string_view line) {
            std::unique_lock<std::mutex> lock(mutex);
            ++blocked;
            cv.wait(lock, [this] { return open; });
            --blocked;
            lines.emplace_back(line);
        };
        t.not_written = [] { return uint64_t{0}; };
        t.close = [this] { closed = true; };
        return t;
    }
    void letGo() {
        std::lock_guard<std::mutex> lock(mutex);
        open = true;
        cv.notify_all();
    }
    void waitBlocked() {
        while (blocked.load() == 0) std::this_thread::sleep_for(milliseconds(1));
    }
};

TEST(ChannelQueue, AFileThatBlocksHoldsNoCallerAndWhatWaitsIsBounded) {
    auto file = std::make_shared<StuckFile>();
    auto q = ChannelQueue::Start(file->target(), "stuck.device.log");
    const std::string line(1000, 'x');
    const size_t fit = ChannelQueue::kMaxQueuedBytes / (line.size() + ChannelQueue::kLineOverhead);
    const size_t pushed = 3 * fit;
    ::testing::internal::CaptureStderr();
    q->push(line);
    file->waitBlocked();  // the first line is with the file from here on
    for (size_t i = 1; i < pushed; ++i) q->push(line);  // returns although nothing more is written
    const std::string told = ::testing::internal::GetCapturedStderr();
    // `fit` lines held, the one in the file's hands among them; the rest counted.
    EXPECT_EQ(q->linesNotWritten(), pushed - fit);
    EXPECT_EQ(std::count(told.begin(), told.end(), '\n'), 1) << told;
    EXPECT_NE(told.find("log file stuck.device.log does not take lines"), std::string::npos) << told;

    EXPECT_FALSE(q->waitIdle(Clock::now() + milliseconds(50)));

    // Let go: what waited is written, the rest stays counted.
    file->letGo();
    EXPECT_TRUE(q->waitIdle(Clock::now() + std::chrono::seconds(60)));
    EXPECT_EQ(file->lines.size(), fit);
    q->finishClose(Clock::now() + std::chrono::seconds(60));
    EXPECT_TRUE(file->closed.load());
    EXPECT_EQ(file->lines.size(), fit);
    EXPECT_EQ(q->linesNotWritten(), pushed - fit);
    q->push(line);  // after close: neither written nor counted
    EXPECT_EQ(file->lines.size(), fit);
}

TEST(ChannelQueue, CloseGivesUpAtItsDeadlineAndCountsWhatIsLeft) {
    auto file = std::make_shared<StuckFile>();
    std::weak_ptr<ChannelQueue> alive;
    {
        auto q = ChannelQueue::Start(file->target(), "stuck.scope.log");
        alive = q;
        for (int i = 0; i < 10; ++i) q->push("line");
        file->waitBlocked();
        ::testing::internal::CaptureStderr();
        const auto t0 = Clock::now();
        q->finishClose(t0 + milliseconds(300));
        const auto took = Clock::now() - t0;
        const std::string told = ::testing::internal::GetCapturedStderr();
        EXPECT_GE(took, milliseconds(300));
        EXPECT_LT(took, std::chrono::seconds(30));
        EXPECT_EQ(q->linesNotWritten(), 10u);  // the one the file holds included
        EXPECT_NE(told.find("did not take its last lines in time; 10 lines not written"), std::string::npos) << told;
    }
    // The writer left behind keeps the queue until the file lets it go, then
    // writes nothing more, closes the file and ends.
    EXPECT_FALSE(alive.expired());
    file->letGo();
    const auto limit = Clock::now() + std::chrono::seconds(60);
    while (!alive.expired() && Clock::now() < limit) std::this_thread::sleep_for(milliseconds(5));
    EXPECT_TRUE(alive.expired());
    EXPECT_TRUE(file->closed.load());
    EXPECT_EQ(file->lines.size(), 1u);
}

TEST(ChannelQueue, ALineLargerThanTheBoundGoesIntoAnEmptyQueue) {
    auto file = std::make_shared<StuckFile>();
    file->letGo();
    auto q = ChannelQueue::Start(file->target(), "big.device.log");
    const std::string big(ChannelQueue::kMaxQueuedBytes + 1, 'b');
    q->push(big);
    q->finishClose(Clock::now() + std::chrono::seconds(60));
    EXPECT_EQ(file->lines.size(), 1u);
    EXPECT_EQ(q->linesNotWritten(), 0u);
}

// The real thing: a channel file that is a pipe whose reader holds it open and
// never reads. Writes return, close returns within its bound, and every line
// is either in the pipe or counted.
TEST(FileLogSinkQueue, APipeThatIsNeverReadHoldsNoWriterAndCloseIsBounded) {
    testing::TempDir dir;
    const std::string active = dir.file("run.device.log");
    ASSERT_EQ(::mkfifo(active.c_str(), 0600), 0);
    const int reader = ::open(active.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    Logger::Options o;
    o.base_path = dir.file("run.log");
    o.max_file_bytes = 0;
    ::testing::internal::CaptureStderr();
    {
        FileLogSink sink(o);
        const std::string line(999, 'd');
        // Far more than the pipe and the queue hold.
        const int kLines = static_cast<int>(ChannelQueue::kMaxQueuedBytes / 1000) + 20000;
        for (int i = 0; i < kLines; ++i) sink.write(Channel::Device, line);
        sink.write(Channel::System, "system");
        const auto t0 = Clock::now();
        sink.close();
        const auto took = Clock::now() - t0;
        EXPECT_LT(took, FileLogSink::kCloseBound + std::chrono::seconds(20));
        // What the pipe took, in whole lines: everything else is counted.
        const int fl = ::fcntl(reader, F_GETFL);
        ::fcntl(reader, F_SETFL, fl | O_NONBLOCK);
        std::string in;
        char buf[65536];
        for (ssize_t n; (n = ::read(reader, buf, sizeof buf)) > 0;) in.append(buf, static_cast<size_t>(n));
        const uint64_t whole = static_cast<uint64_t>(std::count(in.begin(), in.end(), '\n'));
        EXPECT_GT(sink.linesNotWritten(), 0u);
        EXPECT_GE(sink.linesNotWritten() + whole, static_cast<uint64_t>(kLines));
        EXPECT_LE(sink.linesNotWritten() + whole, static_cast<uint64_t>(kLines) + 1);  // the line cut in the pipe
    }
    ::close(reader);
    const std::string told = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(told.find("does not take lines as fast as they come"), std::string::npos) << told;
    EXPECT_EQ(testing::readFile(dir.file("run.system.log")), "system\n");
}


// A pipe whose reader stops for a while, as a consumer that pauses: the
// collector's lines wait in the queue, in memory, and once the reader reads
// again every line arrives, in order. The reader reads only once every line
// was given to the sink, and the writer has been blocked in the pipe longer
// than a writer that only waits for a CPU would be.
TEST(FileLogSinkQueue, APipeWhoseReaderPausesLosesNothing) {
    testing::TempDir dir;
    const std::string active = dir.file("run.device.log");
    ASSERT_EQ(::mkfifo(active.c_str(), 0600), 0);
    const int reader = ::open(active.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    Logger::Options o;
    o.base_path = dir.file("run.log");
    o.max_file_bytes = 0;
    constexpr int kLines = 12000;  // 12 MB: far more than the pipe holds
    std::string in;
    ::testing::internal::CaptureStderr();
    std::thread([&] {
        ChannelQueue::WaitForRoomOnThisThread();
        FileLogSink sink(o);
        for (int i = 0; i < kLines; ++i) {
            const std::string line = std::to_string(i) + std::string(990, 'p');
            sink.write(Channel::Device, line);
            if (ChannelQueue::HasHeldLine()) ChannelQueue::PushHeldLine(line);  // as the logger does
        }
        // The writer sits in a write the pipe does not take, well past a preempted write's time.
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        EXPECT_EQ(sink.linesNotWritten(), 0u);
        std::thread drain([&] {
            const int fl = ::fcntl(reader, F_GETFL);
            ::fcntl(reader, F_SETFL, fl & ~O_NONBLOCK);  // blocking now: reads until the writer closes
            char buf[65536];
            for (ssize_t n; (n = ::read(reader, buf, sizeof buf)) > 0;) in.append(buf, static_cast<size_t>(n));
        });
        sink.close();
        drain.join();
        EXPECT_EQ(sink.linesNotWritten(), 0u);
    }).join();
    ::close(reader);
    const std::string told = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(told.find(active), std::string::npos) << told;  // nothing said of this file
    ASSERT_EQ(std::count(in.begin(), in.end(), '\n'), kLines);
    size_t at = 0;
    for (int i = 0; i < kLines; i += 997) {
        const std::string head = "\n" + std::to_string(i) + "ppp";
        at = i == 0 ? 0 : in.find(head, at);
        ASSERT_NE(at, std::string::npos) << i;
    }
}

// The collector's thread waits for room while the file keeps taking lines, so a
// burst faster than a healthy file loses nothing; a file that takes nothing is
// waited for once, a stall's length, and then its lines are counted at once.
TEST(ChannelQueue, TheCollectorsBurstWaitsForASlowFileButNotForAStuckOne) {
    std::thread([] {
        ChannelQueue::WaitForRoomOnThisThread();
        std::atomic<uint64_t> taken{0};
        ChannelQueue::Target slow;
        slow.write = [&taken](std::string_view) {
            std::this_thread::sleep_for(std::chrono::microseconds(20));
            ++taken;
        };
        slow.not_written = [] { return uint64_t{0}; };
        slow.close = [] {};
        auto q = ChannelQueue::Start(std::move(slow), "slow.device.log");
        const std::string line(4000, 'x');
        const size_t fit = ChannelQueue::kMaxQueuedBytes / (line.size() + ChannelQueue::kLineOverhead);
        const size_t pushed = 2 * fit;
        const auto push = [&line](ChannelQueue& queue) {
            queue.push(line);
            if (ChannelQueue::HasHeldLine()) ChannelQueue::PushHeldLine(line);  // as the logger does
        };
        for (size_t i = 0; i < pushed; ++i) push(*q);
        q->finishClose(Clock::now() + std::chrono::seconds(60));
        EXPECT_EQ(q->linesNotWritten(), 0u);
        EXPECT_EQ(taken.load(), pushed);

        auto file = std::make_shared<StuckFile>();
        auto stuck = ChannelQueue::Start(file->target(), "stuck.device.log");
        ::testing::internal::CaptureStderr();
        stuck->push(line);
        file->waitBlocked();
        const auto start = Clock::now();
        for (size_t i = 1; i < pushed; ++i) push(*stuck);
        const auto took = Clock::now() - start;
        ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(stuck->linesNotWritten(), pushed - fit);
        // One stall's wait, not one per line.
        EXPECT_LT(took, ChannelQueue::kStallWait * 20);
        file->letGo();
        stuck->finishClose(Clock::now() + std::chrono::seconds(60));
    }).join();
}

// Runs of lines pushed under one lock, as the collector writes its detail
// lines: when the queue fills part-way through a run, the line that does not
// fit is held and waited for like a single push, so the file gets every line
// once, in order, and a stuck file's lines are counted as before. An empty
// line in a run is left out, never written as a blank one. The same for runs
// whose text holds each line's newline (taken without adding one).
TEST(ChannelQueue, RunsOfLinesLandInOrderWhenTheQueueFillsPartWay) {
    for (const bool newline_ended : {false, true}) {
        SCOPED_TRACE(newline_ended ? "lines with their newlines" : "lines alone");
        std::thread([newline_ended] {
            ChannelQueue::WaitForRoomOnThisThread();
            std::mutex mutex;
            std::vector<std::string> got;
            ChannelQueue::Target slow;
            slow.write = [&](std::string_view line) {
                std::this_thread::sleep_for(std::chrono::microseconds(20));
                std::lock_guard<std::mutex> lock(mutex);
                got.emplace_back(line);
            };
            slow.not_written = [] { return uint64_t{0}; };
            slow.close = [] {};
            auto q = ChannelQueue::Start(std::move(slow), "slow.device.log");
            const size_t width = 4000;  // and a number of 6 digits
            const size_t fit = ChannelQueue::kMaxQueuedBytes / (width + 6 + ChannelQueue::kLineOverhead);
            const size_t lines = 2 * fit + 7;  // past the bound, twice
            std::string text;
            std::vector<size_t> ends;
            std::vector<std::string> want;
            for (size_t i = 0; i < lines; ++i) {
                std::string line = i == 5 ? std::string() : std::to_string(100000 + i) + std::string(width, 'x');
                text += line;
                if (newline_ended) text += '\n';
                ends.push_back(text.size());
                if (!line.empty()) want.push_back(line);
            }
            // As the logger does: a held line is pushed once the run's lock is let go.
            const auto pushRuns = [&](ChannelQueue& queue, size_t run) {
                for (size_t at = 0; at < lines;) {
                    const RenderedLines part{text, ends.data(), std::min(lines, at + run), newline_ended};
                    at += queue.pushLines(part, at);
                    if (ChannelQueue::HasHeldLine()) ChannelQueue::PushHeldLine(part.line(at - 1));
                }
            };
            pushRuns(*q, 32);
            q->finishClose(Clock::now() + std::chrono::seconds(60));
            EXPECT_EQ(q->linesNotWritten(), 0u);
            EXPECT_EQ(got, want);

            auto file = std::make_shared<StuckFile>();
            auto stuck = ChannelQueue::Start(file->target(), "stuck.device.log");
            ::testing::internal::CaptureStderr();
            stuck->push("first");
            file->waitBlocked();
            pushRuns(*stuck, 32);
            ::testing::internal::GetCapturedStderr();
            EXPECT_EQ(stuck->linesNotWritten(), want.size() - fit);
            file->letGo();
            stuck->finishClose(Clock::now() + std::chrono::seconds(60));
        }).join();
    }
}

}  // namespace
}  // namespace mervo
