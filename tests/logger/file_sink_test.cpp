// Channel files: names, routing, rotation, compression and recovery from failures.

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/util/debug_logger.h"

#include "child_process.h"
#include "core/logger/files/file_sink.h"
#include "core/logger/logger.h"
#include "logger/log_files.h"

namespace mervo {
namespace {

namespace fs = std::filesystem;
using testing::exists;
using testing::readFile;
using testing::readGz;
using testing::TempDir;
using testing::writeFile;

Logger::Options opts(const std::string& base, uint64_t max_bytes, uint64_t max_rotated,
                     bool compress) {
    Logger::Options o;
    o.base_path = base;
    o.max_file_bytes = max_bytes;
    o.max_rotated_files = max_rotated;
    o.compress = compress;
    return o;
}

// A line of exactly `len` bytes (newline not included).
std::string lineOf(size_t len, char fill = 'x') { return std::string(len, fill); }

// In a death-test child: a soft file size limit, with SIGXFSZ at its default
// (which ends the process) as a batch scheduler's program has it.
void LimitFileSizeWithDefaultSignal(rlim_t bytes) {
    std::signal(SIGXFSZ, SIG_DFL);
    rlimit small{};
    getrlimit(RLIMIT_FSIZE, &small);
    small.rlim_cur = bytes;
    setrlimit(RLIMIT_FSIZE, &small);
}

TEST(LogFileRotator, FileNames) {
    struct Case {
        const char* base;
        const char* active;
        const char* rotated3;
    };
    const Case cases[] = {
        {"logs/run.log", "logs/run.device.log", "logs/run.device.3.log"},
        {"run", "run.device.log", "run.device.3.log"},
        {"run.txt", "run.txt.device.log", "run.txt.device.3.log"},
        {"run.LOG", "run.LOG.device.log", "run.LOG.device.3.log"},
        {"run.log.log", "run.log.device.log", "run.log.device.3.log"},
        {"/a.b/c.log", "/a.b/c.device.log", "/a.b/c.device.3.log"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.base);
        LogFileRotator r({c.base, "device", 100, true}, nullptr);
        EXPECT_EQ(r.activePath(), c.active);
        EXPECT_EQ(r.rotatedPath(3), c.rotated3);
    }
}

TEST(FileLogSink, OpensAllChannelsAtOnceAndRoutesLines) {
    TempDir dir;
    const std::string base = dir.file("logs/deeper/run.log");  // directories are missing
    FileLogSink sink(opts(base, 0, 100, true));
    for (const char* ch : {"device", "scope", "system"}) {
        EXPECT_TRUE(exists(dir.file(std::string("logs/deeper/run.") + ch + ".log"))) << ch;
    }
    sink.write(Channel::All, "all");
    sink.write(Channel::Device, "dev");
    sink.write(Channel::Scope, "sco");
    sink.write(Channel::System, "sys");
    sink.write(static_cast<Channel>(7), "nowhere");
    sink.write(Channel::Device, "");  // never a blank line
    sink.close();
    EXPECT_EQ(readFile(dir.file("logs/deeper/run.device.log")), "all\ndev\n");
    EXPECT_EQ(readFile(dir.file("logs/deeper/run.scope.log")), "all\nsco\n");
    EXPECT_EQ(readFile(dir.file("logs/deeper/run.system.log")), "all\nsys\n");
    EXPECT_EQ(sink.resolveChannel(Channel::Device), nullptr);  // destroyed by close
}

TEST(FileLogSink, EmptyBasePathHasNoChannels) {
    FileLogSink sink(opts("", 0, 100, true));
    EXPECT_EQ(sink.resolveChannel(Channel::Device), nullptr);
    EXPECT_EQ(sink.resolveChannel(Channel::System), nullptr);
    sink.write(Channel::All, "dropped");  // must not crash
}

// Rotation happens when the file plus the line and its newline would pass the
// limit; an existing active file counts from its size on disk.
TEST(FileChannel, RotatesOnlyWhenTheLimitWouldBeExceeded) {
    struct Case {
        const char* name;
        size_t existing;
        size_t line;
        bool rotates;
    };
    const Case cases[] = {
        {"reaches the limit exactly", 90, 9, false},
        {"one byte over", 90, 10, true},
        {"empty file, oversized line", 0, 150, true},
        {"small line into existing file", 10, 5, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const std::string active = dir.file("run.device.log");
        // Whole lines, as an earlier session leaves them.
        const std::string existing = c.existing == 0 ? "" : lineOf(c.existing - 1, 'e') + "\n";
        writeFile(active, existing);
        {
            FileLogSink::FileChannel ch("device", opts(dir.file("run.log"), 100, 5, false));
            ch.write(lineOf(c.line));
        }
        const std::string rotated = dir.file("run.device.1.log");
        if (c.rotates) {
            EXPECT_EQ(readFile(rotated), existing);
            EXPECT_EQ(readFile(active), lineOf(c.line) + "\n");
        } else {
            EXPECT_FALSE(exists(rotated));
            EXPECT_EQ(readFile(active), existing + lineOf(c.line) + "\n");
        }
    }
}

TEST(FileChannel, ZeroLimitNeverRotates) {
    TempDir dir;
    {
        FileLogSink::FileChannel ch("scope", opts(dir.file("run"), 0, 5, true));
        for (int i = 0; i < 50; ++i) ch.write(lineOf(1000));
    }
    EXPECT_EQ(fs::file_size(dir.file("run.scope.log")), 50u * 1001u);
    EXPECT_FALSE(exists(dir.file("run.scope.1.log")));
    EXPECT_FALSE(exists(dir.file("run.scope.1.log.gz")));
}

// Lines of 9 bytes with a 10-byte limit: every line after the first rotates,
// except that while the previous file is still being compressed a file may take
// a second line. Either way the kept files hold the newest lines in order.
TEST(FileChannel, KeepsTheNewestRotatedFilesInOrder) {
    struct Case {
        const char* name;
        uint64_t max_rotated;
        bool compress;
    };
    const Case cases[] = {
        {"three compressed", 3, true},
        {"three plain", 3, false},
        {"zero acts as one", 0, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        std::vector<std::string> written;
        {
            FileLogSink::FileChannel ch("system", opts(dir.file("r.log"), 10, c.max_rotated, c.compress));
            for (int i = 0; i <= 5; ++i) {
                written.push_back("line-000" + std::to_string(i) + "\n");
                ch.write(written.back().substr(0, 9));
            }
        }
        const size_t max_kept = c.max_rotated == 0 ? 1 : c.max_rotated;
        std::string kept;  // oldest first
        for (size_t i = max_kept; i >= 1; --i) {
            const std::string plain = dir.file("r.system." + std::to_string(i) + ".log");
            std::string content;
            if (c.compress) {
                EXPECT_FALSE(exists(plain)) << plain;
                if (exists(plain + ".gz")) content = readGz(plain + ".gz");
            } else {
                EXPECT_FALSE(exists(plain + ".gz")) << plain;
                if (exists(plain)) content = readFile(plain);
            }
            // Without compression nothing is put off: one line a file.
            if (!c.compress) {
                EXPECT_EQ(content, written[5 - i]) << plain;
            }
            EXPECT_LE(content.size(), 20u) << plain;
            kept += content;
        }
        EXPECT_FALSE(kept.empty());
        const std::string active = readFile(dir.file("r.system.log"));
        EXPECT_TRUE(active == written[5] || active == written[4] + written[5]) << active;
        kept += active;
        // The newest lines, whole and in order, with no gap.
        std::string all;
        for (const auto& w : written) all += w;
        EXPECT_TRUE(all.size() >= kept.size() && all.compare(all.size() - kept.size(), kept.size(), kept) == 0)
            << kept;
        const std::string beyond = dir.file("r.system." + std::to_string(max_kept + 1) + ".log");
        EXPECT_FALSE(exists(beyond));
        EXPECT_FALSE(exists(beyond + ".gz"));
    }
}

// Gzip behind a gate: compression of a file starts only when the test opens
// it, as a compressor that gets no CPU for a while.
class GatedCompressor : public IFileCompressor {
public:
    struct Gate {
        std::mutex mu;
        std::condition_variable cv;
        int entered = 0;
        bool open = false;
        bool waitEntered(int n) {
            std::unique_lock<std::mutex> lock(mu);
            return cv.wait_for(lock, std::chrono::seconds(20), [&] { return entered >= n; });
        }
        void release() {
            std::lock_guard<std::mutex> lock(mu);
            open = true;
            cv.notify_all();
        }
    };
    explicit GatedCompressor(std::shared_ptr<Gate> gate) : gate_(std::move(gate)) {}
    bool encode(int in, int out, const std::atomic<bool>& give_up) override {
        {
            std::unique_lock<std::mutex> lock(gate_->mu);
            ++gate_->entered;
            gate_->cv.notify_all();
            gate_->cv.wait_for(lock, std::chrono::seconds(60), [&] { return gate_->open; });
        }
        return GzipFileCompressor().encode(in, out, give_up);
    }

private:
    std::shared_ptr<Gate> gate_;
};

// Output names of half-done compressions in the directory.
std::vector<std::string> halfCompressed(const TempDir& dir) {
    std::vector<std::string> found;
    for (const auto& e : fs::directory_iterator(dir.path())) {
        const std::string name = e.path().filename().string();
        if (name.size() > 4 && name.compare(name.size() - 4, 4, ".tmp") == 0) found.push_back(name);
    }
    return found;
}

auto numbered(int i) { return lineOf(48, static_cast<char>('a' + i)) + std::to_string(i); }  // 49 bytes

// Writes lines [from, to] on a thread of its own; false when they had not all
// gone in after 20 s (the gate is then let go, so the thread can end).
bool writeWithoutWaiting(FileLogSink::FileChannel& ch, int from, int to, GatedCompressor::Gate& gate) {
    auto done = std::make_shared<std::atomic<bool>>(false);
    std::thread t([&ch, from, to, done] {
        for (int i = from; i <= to; ++i) ch.write(numbered(i));
        done->store(true);
    });
    bool finished = false;
    for (int i = 0; i < 20000 && !(finished = done->load()); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    if (!finished) gate.release();
    t.join();
    return finished;
}

// The writer rotates at the limit whatever the compression of the file rotated
// before does; that file takes its compression along as it moves up.
TEST(FileChannel, RotationNeverWaitsForCompression) {
    TempDir dir;
    auto gate = std::make_shared<GatedCompressor::Gate>();
    FileLogSink::FileChannel ch("device", opts(dir.file("run.log"), 100, 5, true),
                                std::make_unique<GatedCompressor>(gate));
    // Two lines a file: line 2 rotates and its file waits at the gate; lines 4,
    // 6 and 8 rotate three times more meanwhile.
    ASSERT_TRUE(writeWithoutWaiting(ch, 0, 2, *gate));
    ASSERT_TRUE(gate->waitEntered(1));
    ASSERT_TRUE(writeWithoutWaiting(ch, 3, 8, *gate)) << "the writer waited for compression";
    const auto pair = [](int i) { return numbered(i) + "\n" + numbered(i + 1) + "\n"; };
    EXPECT_EQ(readFile(dir.file("run.device.log")), numbered(8) + "\n");
    for (int i = 1; i <= 4; ++i) EXPECT_EQ(readFile(dir.file("run.device." + std::to_string(i) + ".log")), pair(8 - 2 * i));
    // The one in compression writes its output beside its file, wherever that is now.
    EXPECT_EQ(halfCompressed(dir), std::vector<std::string>{"run.device.4.log.gz.tmp"});

    gate->release();
    ch.close();
    for (int i = 1; i <= 4; ++i) {
        const std::string rotated = dir.file("run.device." + std::to_string(i) + ".log");
        EXPECT_EQ(readGz(rotated + ".gz"), pair(8 - 2 * i)) << rotated;
        EXPECT_FALSE(exists(rotated)) << rotated;
    }
    EXPECT_TRUE(halfCompressed(dir).empty());
}

// Compression slower than rotation (here it does not start until the end):
// every rotated file waits whole and readable in its plain form, nothing is
// lost or counted, and each is compressed whole once compression catches up.
TEST(FileChannel, CompressionBehindRotationKeepsEveryFileWhole) {
    TempDir dir;
    auto gate = std::make_shared<GatedCompressor::Gate>();
    FileLogSink::FileChannel ch("device", opts(dir.file("run.log"), 100, 8, true),
                                std::make_unique<GatedCompressor>(gate));
    const auto line = [](int i) { return lineOf(47, static_cast<char>('a' + i)) + (i < 10 ? "0" : "") + std::to_string(i); };
    // Two 50-byte lines a file: lines 2, 4, ... 14 rotate seven times, the
    // first file held at the gate and the other six queued behind it.
    auto done = std::make_shared<std::atomic<bool>>(false);
    std::thread writer([&ch, &line, done] {
        for (int i = 0; i <= 14; ++i) ch.write(line(i));
        done->store(true);
    });
    for (int i = 0; i < 20000 && !done->load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const bool waited = !done->load();
    if (waited) gate->release();
    writer.join();
    ASSERT_FALSE(waited) << "the writer waited for compression";
    ASSERT_TRUE(gate->waitEntered(1));
    const auto pair = [&](int i) { return line(i) + "\n" + line(i + 1) + "\n"; };
    const auto rotated = [&](int i) { return dir.file("run.device." + std::to_string(i) + ".log"); };
    for (int i = 1; i <= 7; ++i) {
        EXPECT_EQ(readFile(rotated(i)), pair(14 - 2 * i)) << rotated(i);
        EXPECT_FALSE(exists(rotated(i) + ".gz")) << rotated(i);
    }
    EXPECT_EQ(ch.linesNotWritten(), 0u);
    EXPECT_EQ(ch.linesRotatedOut(), 0u);

    gate->release();
    ch.close();
    for (int i = 1; i <= 7; ++i) {
        EXPECT_EQ(readGz(rotated(i) + ".gz"), pair(14 - 2 * i)) << rotated(i);
        EXPECT_FALSE(exists(rotated(i))) << rotated(i);
    }
    EXPECT_EQ(readFile(dir.file("run.device.log")), line(14) + "\n");
    EXPECT_TRUE(halfCompressed(dir).empty());
    EXPECT_EQ(ch.linesNotWritten(), 0u);
    EXPECT_EQ(ch.linesRotatedOut(), 0u);
}

// A compression that is not done when the channel closes is given up within
// the bound: the plain file stays whole, no half-written output stays, and a
// compression whose file rotation deletes goes with it.
TEST(FileChannel, CompressionsLeftAtCloseKeepTheirFilesWhole) {
    struct Case {
        const char* what;
        uint64_t kept;
        int last;  // lines 0..last, two a file
    } cases[] = {{"in compression at close", 5, 2}, {"deleted by rotation meanwhile", 1, 4}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        auto gate = std::make_shared<GatedCompressor::Gate>();
        FileLogSink::FileChannel ch("device", opts(dir.file("run.log"), 100, c.kept, true),
                                    std::make_unique<GatedCompressor>(gate));
        ASSERT_TRUE(writeWithoutWaiting(ch, 0, c.last, *gate));
        ASSERT_TRUE(gate->waitEntered(1));
        ch.closeFile();
        const auto t0 = std::chrono::steady_clock::now();
        ch.finishCompression(t0 + std::chrono::milliseconds(200));
        EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(10));
        EXPECT_TRUE(halfCompressed(dir).empty());
        gate->release();  // the compression given up runs on into nothing
        const std::string newest = numbered(c.last - 2) + "\n" + numbered(c.last - 1) + "\n";
        // Nothing compresses after close: wait a little for a wrong rename to show.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        EXPECT_EQ(readFile(dir.file("run.device.1.log")), newest);
        EXPECT_FALSE(exists(dir.file("run.device.1.log.gz")));
        EXPECT_FALSE(exists(dir.file("run.device.2.log")));
        EXPECT_TRUE(halfCompressed(dir).empty());
    }
}

// In a file that another process writes too, the holder rotates at the limit
// as usual, counting the other's lines, without waiting for gzip.
TEST(FileChannel, ASharedFileDoesNotWaitForCompression) {
    TempDir dir;
    auto gate = std::make_shared<GatedCompressor::Gate>();
    FileLogSink::FileChannel holder("device", opts(dir.file("run.log"), 100, 5, true),
                                    std::make_unique<GatedCompressor>(gate));
    FileLogSink::FileChannel other("device", opts(dir.file("run.log"), 100, 5, true));
    ASSERT_TRUE(other.sharesFile());
    ASSERT_TRUE(writeWithoutWaiting(holder, 0, 2, *gate));  // line 2 rotates; file 1 waits at the gate
    ASSERT_TRUE(gate->waitEntered(1));
    for (int i = 3; i <= 6; ++i) other.write(numbered(i));  // the active file passes twice the limit
    ASSERT_TRUE(writeWithoutWaiting(holder, 7, 7, *gate)) << "the holder waited for compression";
    gate->release();
    holder.close();
    other.close();
    std::string grown;
    for (int i = 2; i <= 6; ++i) grown += numbered(i) + "\n";
    EXPECT_EQ(readFile(dir.file("run.device.log")), numbered(7) + "\n");
    EXPECT_EQ(readGz(dir.file("run.device.1.log.gz")), grown);
    EXPECT_EQ(readGz(dir.file("run.device.2.log.gz")), numbered(0) + "\n" + numbered(1) + "\n");
    EXPECT_EQ(holder.linesNotWritten() + other.linesNotWritten(), 0u);
}

class FailingCompressor : public IFileCompressor {
public:
    bool compress(const std::string&) override {
        ++calls;
        return false;
    }
    bool encode(int, int, const std::atomic<bool>&) override { return false; }
    int calls = 0;
};

// Files of an earlier run shift like the session's own, and a slot holding both
// a plain and a compressed file moves both.
TEST(LogFileRotator, ShiftsEarlierFilesAndBothForms) {
    TempDir dir;
    FailingCompressor failing;
    LogFileRotator r({dir.file("run.log"), "device", 3, true}, &failing);
    writeFile(r.activePath(), "active\n");
    writeFile(r.rotatedPath(1), "one-plain\n");
    writeFile(r.rotatedPath(1) + ".gz", "one-gz");
    writeFile(r.rotatedPath(2), "two\n");
    writeFile(r.rotatedPath(3) + ".gz", "three-gz");  // the oldest slot is dropped

    r.rotate();
    EXPECT_EQ(failing.calls, 1);
    EXPECT_FALSE(exists(r.activePath()));
    EXPECT_EQ(readFile(r.rotatedPath(1)), "active\n");  // compression failed: stays plain
    EXPECT_FALSE(exists(r.rotatedPath(1) + ".gz"));
    EXPECT_EQ(readFile(r.rotatedPath(2)), "one-plain\n");
    EXPECT_EQ(readFile(r.rotatedPath(2) + ".gz"), "one-gz");
    EXPECT_EQ(readFile(r.rotatedPath(3)), "two\n");
    EXPECT_FALSE(exists(r.rotatedPath(3) + ".gz"));
    EXPECT_FALSE(exists(r.rotatedPath(4)));

    // Without an active file nothing moves into slot 1 and nothing is compressed.
    r.rotate();
    EXPECT_EQ(failing.calls, 1);
    EXPECT_FALSE(exists(r.rotatedPath(1)));
    EXPECT_EQ(readFile(r.rotatedPath(2)), "active\n");
    EXPECT_EQ(readFile(r.rotatedPath(3)), "one-plain\n");
    EXPECT_EQ(readFile(r.rotatedPath(3) + ".gz"), "one-gz");
}

TEST(GzipFileCompressor, CompressesAndRemovesTheSource) {
    TempDir dir;
    // Larger than one 64 KiB chunk, not a multiple of it.
    std::string content;
    for (int i = 0; content.size() < 200000; ++i) content += "{\"row\":" + std::to_string(i) + "}\n";
    const std::string path = dir.file("a.log");
    writeFile(path, content);
    GzipFileCompressor gz;
    ASSERT_TRUE(gz.compress(path));
    EXPECT_FALSE(exists(path));
    EXPECT_EQ(readGz(path + ".gz"), content);

    const std::string empty = dir.file("empty.log");
    writeFile(empty, "");
    ASSERT_TRUE(gz.compress(empty));
    EXPECT_EQ(readGz(empty + ".gz"), "");
}

// The rotated files are read by the report (zlib) and by hand (gzip -d): the
// output is a gzip stream both take whole, for content that compresses well
// (the session's lines) and content that does not, across chunk boundaries.
TEST(GzipFileCompressor, WritesWhatZlibAndGzipRead) {
    TempDir dir;
    std::string lines;
    for (int i = 0; lines.size() < 3'000'000; ++i)
        lines += "{\"type\":\"kernel_detail\",\"correlation_id\":" + std::to_string(i) + ",\"grid\":[64,1,1]}\n";
    std::string noise(300'000, '\0');
    uint64_t x = 88172645463325252ull;
    for (char& c : noise) {
        x ^= x << 13, x ^= x >> 7, x ^= x << 17;
        c = static_cast<char>(x);
    }
    GzipFileCompressor gzip;
    ZlibFileCompressor zlib;  // where the machine has no ISA-L
    const struct {
        const char* name;
        const std::string& content;
        IFileCompressor& compressor;
    } cases[] = {{"lines.log", lines, gzip}, {"noise.log", noise, gzip}, {"lines-zlib.log", lines, zlib},
                 {"noise-zlib.log", noise, zlib}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = dir.file(c.name);
        writeFile(path, c.content);
        ASSERT_TRUE(c.compressor.compress(path));
        EXPECT_EQ(readGz(path + ".gz"), c.content);
        if (c.content.size() > 1'000'000) {
            EXPECT_LT(fs::file_size(path + ".gz"), c.content.size() / 8);
        }
        if (::access("/bin/gzip", X_OK) != 0) continue;
        auto child = testing::ChildProcess::Fork();
        if (child.isChild()) {
            ::execl("/bin/gzip", "gzip", "-t", (path + ".gz").c_str(), static_cast<char*>(nullptr));
            ::_exit(127);
        }
        const int status = child.wait(std::chrono::seconds(60));
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "gzip -t: " << status;
    }
}

TEST(GzipFileCompressor, FailureKeepsTheSourceAndLeavesNoPartialOutput) {
    TempDir dir;
    GzipFileCompressor gz;
    EXPECT_FALSE(gz.compress(""));

    const std::string missing = dir.file("missing.log");
    EXPECT_FALSE(gz.compress(missing));
    EXPECT_FALSE(exists(missing + ".gz"));

    // A source that opens but cannot be read.
    const std::string unreadable = dir.file("dir.log");
    fs::create_directory(unreadable);
    EXPECT_FALSE(gz.compress(unreadable));
    EXPECT_TRUE(fs::is_directory(unreadable));
    EXPECT_FALSE(exists(unreadable + ".gz"));

    // An output that cannot take the data (past the file size limit, in a
    // child): the source stays, and no output either.
    const std::string src = dir.file("full.log");
    writeFile(src, lineOf(100000, 'z'));
    testing::ChildProcess child = testing::ChildProcess::Fork();
    ASSERT_GE(child.pid(), 0);
    if (child.isChild()) {
        std::signal(SIGXFSZ, SIG_IGN);
        rlimit small{};
        getrlimit(RLIMIT_FSIZE, &small);
        small.rlim_cur = 64;  // less than the compressed lines
        setrlimit(RLIMIT_FSIZE, &small);
        _exit(GzipFileCompressor().compress(src) ? 1 : 0);
    }
    const int status = child.wait(std::chrono::seconds(60));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(readFile(src), lineOf(100000, 'z'));
    EXPECT_FALSE(exists(src + ".gz"));
    EXPECT_FALSE(exists(src + ".gz.tmp"));
}

// A failed write (no space) drops only that line; the channel reopens and
// keeps logging once the file can be written again.
TEST(FileChannel, RecoversAfterAFailedWrite) {
    TempDir dir;
    const std::string active = dir.file("run.device.log");
    if (!testing::makeFullDevice(active)) GTEST_SKIP() << "no device node can be made here";
    FileLogSink::FileChannel ch("device", opts(dir.file("run.log"), 100, 5, false));
    ch.write(lineOf(60, 'a'));  // lost: device full
    ch.write(lineOf(60, 'b'));  // lost again, and neither counts toward the limit

    fs::remove(active);
    ch.write(lineOf(30, 'c'));
    ch.write(lineOf(30, 'd'));
    ch.close();
    EXPECT_EQ(readFile(active), lineOf(30, 'c') + "\n" + lineOf(30, 'd') + "\n");
    EXPECT_FALSE(exists(dir.file("run.device.1.log")));
}

// A write cut short by the file size limit leaves no fragment behind: the file
// is cut back to its last whole line, and writing resumes once space is back.
TEST(FileChannel, PartialWriteLeavesNoFragment) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");  // the size limit stays in the child
    TempDir dir;
    const std::string active = dir.file("run.system.log");
    EXPECT_EXIT(
        {
            std::signal(SIGXFSZ, SIG_IGN);
            rlimit old{};
            getrlimit(RLIMIT_FSIZE, &old);
            FileLogSink::FileChannel ch("system", opts(dir.file("run.log"), 0, 5, false));
            ch.write(lineOf(60, 'a'));
            rlimit small = old;
            small.rlim_cur = 100;
            setrlimit(RLIMIT_FSIZE, &small);
            ch.write(lineOf(60, 'b'));  // only 39 bytes would fit
            setrlimit(RLIMIT_FSIZE, &old);
            ch.write(lineOf(30, 'c'));
            ch.close();
            const bool ok = readFile(active) == lineOf(60, 'a') + "\n" + lineOf(30, 'c') + "\n";
            std::error_code ec;
            fs::remove_all(dir.path(), ec);  // _Exit skips the destructor
            std::_Exit(ok ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

// A child forked after the compression worker started must still rotate and
// compress on its own (it inherits the worker's state, not its thread).
TEST(FileChannel, ForkedChildKeepsRotating) {
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the thread sanitizer does not allow threads after a fork";
#elif defined(__SANITIZE_ADDRESS__)
    // The address sanitizer's allocator is not fork-safe while the parent's
    // worker thread allocates: the child can block inside the runtime.
    GTEST_SKIP() << "the address sanitizer's runtime is not fork-safe with a busy thread";
#endif
    TempDir dir;
    const std::string active = dir.file("run.device.log");
    FileLogSink::FileChannel ch("device", opts(dir.file("run.log"), 10, 10, true));
    ch.write("parent-00");
    // With the active file gone, the rotation below starts the worker but gives
    // it nothing to compress, so the parent cannot touch the child's files.
    fs::remove(active);
    ch.write("parent-01");
    // The child writes once the parent has let go of the files: holding them
    // (their lock), the parent would rotate them and the child only append.
    int go[2];
    ASSERT_EQ(pipe(go), 0);
    testing::ChildProcess child = testing::ChildProcess::Fork();
    ASSERT_GE(child.pid(), 0);
    if (child.isChild()) {
        alarm(20);  // a hang shows up as a signal instead of a stuck test
        char c;
        if (read(go[0], &c, 1) != 1) _exit(2);
        ch.write("child-002");
        ch.write("child-003");
        ch.close();
        const bool ok = readGz(dir.file("run.device.1.log.gz")) == "child-002\n" &&
                        readGz(dir.file("run.device.2.log.gz")) == "parent-01\n" &&
                        readFile(active) == "child-003\n";
        _exit(ok ? 0 : 1);
    }
    ch.close();
    ASSERT_EQ(write(go[1], "g", 1), 1);
    close(go[0]);
    close(go[1]);
    const int status = child.wait(std::chrono::seconds(60));
    ASSERT_TRUE(WIFEXITED(status)) << "child ended by signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

// While the active file cannot be opened every line is dropped; the first
// write after the obstacle is gone opens it.
TEST(FileChannel, RetriesOpeningOnEveryWrite) {
    TempDir dir;
    const std::string blocker = dir.file("logs");
    writeFile(blocker, "not a directory");
    FileLogSink::FileChannel ch("scope", opts(dir.file("logs/run.log"), 0, 5, true));
    ch.write("lost");
    fs::remove(blocker);
    ch.write("kept");
    ch.close();
    ch.write("after close");  // a closed channel stays closed
    EXPECT_EQ(readFile(dir.file("logs/run.scope.log")), "kept\n");
}

// The compressed file appears under its name only once it is whole: a crash
// mid-way must not leave a truncated NAME.gz beside the plain file. A FIFO as
// the source holds the compression half-way for the test to look.
TEST(GzipFileCompressor, WritesUnderATemporaryNameUntilWhole) {
    TempDir dir;
    const std::string src = dir.file("run.device.1.log");
    ASSERT_EQ(::mkfifo(src.c_str(), 0600), 0);
    bool ok = false;
    std::thread worker([&] { ok = GzipFileCompressor().compress(src); });
    const int fd = ::open(src.c_str(), O_WRONLY);  // waits for the compressor to open it
    ASSERT_GE(fd, 0);
    const std::string half = lineOf(70000, 'h') + "\n";
    ASSERT_EQ(::write(fd, half.data(), half.size()), static_cast<ssize_t>(half.size()));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!exists(src + ".gz.tmp") && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_TRUE(exists(src + ".gz.tmp"));
    EXPECT_FALSE(exists(src + ".gz"));
    const std::string rest = lineOf(10, 'r') + "\n";
    ASSERT_EQ(::write(fd, rest.data(), rest.size()), static_cast<ssize_t>(rest.size()));
    ::close(fd);
    worker.join();
    EXPECT_TRUE(ok);
    EXPECT_EQ(readGz(src + ".gz"), half + rest);
    EXPECT_FALSE(exists(src + ".gz.tmp"));
    EXPECT_FALSE(exists(src));
}

// A whole gzip file of `content`, cut to `keep` bytes (npos: not cut).
void writeGzip(const std::string& path, const std::string& content, size_t keep = std::string::npos) {
    gzFile f = gzopen(path.c_str(), "wb");
    gzwrite(f, content.data(), static_cast<unsigned>(content.size()));
    gzclose(f);
    if (keep != std::string::npos) fs::resize_file(path, keep);
}

// What a crash during compression left behind is cleared when a channel
// opens; the data itself is never removed.
TEST(FileChannel, OpeningRemovesBrokenCompressionsOnly) {
    TempDir dir;
    std::string big;
    for (int i = 0; big.size() < 100000; ++i) big += "{\"row\":" + std::to_string(i * 7919 % 100003) + "}\n";
    auto f = [&](const std::string& name) { return dir.file(name); };
    writeFile(f("run.device.1.log"), big);
    writeGzip(f("run.device.1.log.gz"), big, 2000);  // truncated, plain copy there: removed
    writeFile(f("run.device.2.log"), "two\n");
    writeGzip(f("run.device.2.log.gz"), "two\n");   // whole: kept
    writeGzip(f("run.device.3.log.gz"), big, 2000);  // truncated but the only copy: kept
    writeFile(f("run.device.4.log"), "four\n");
    writeFile(f("run.device.4.log.gz"), "");         // empty, not gzip at all: removed
    writeFile(f("run.device.5.log"), "five\n");
    writeFile(f("run.device.5.log.gz"), "five\n");  // plain bytes under the .gz name: removed
    writeFile(f("run.device.6.log.gz.tmp"), "half");  // an unfinished compression: removed
    writeFile(f("run.scope.1.log.gz.tmp"), "half");   // another channel's: left to it
    writeFile(f("other.device.1.log.gz.tmp"), "half");  // another session's: left alone
    {
        FileLogSink::FileChannel ch("device", opts(f("run.log"), 0, 10, true));
        ch.close();
    }
    struct Case {
        const char* name;
        bool kept;
    } cases[] = {{"run.device.1.log", true},       {"run.device.1.log.gz", false},
                 {"run.device.2.log", true},       {"run.device.2.log.gz", true},
                 {"run.device.3.log.gz", true},    {"run.device.4.log", true},
                 {"run.device.4.log.gz", false},   {"run.device.5.log.gz", false},
                 {"run.device.6.log.gz.tmp", false}, {"run.scope.1.log.gz.tmp", true},
                 {"other.device.1.log.gz.tmp", true}};
    for (const auto& c : cases) EXPECT_EQ(exists(f(c.name)), c.kept) << c.name;
    EXPECT_EQ(readFile(f("run.device.1.log")), big);
}

// A file that an earlier run left ending mid-line gets a newline before the
// first new line, so that line is not glued onto the fragment.
TEST(FileChannel, AppendingStartsOnAFreshLine) {
    struct Case {
        const char* before;  // nullptr: no file yet
        const char* after;
    } cases[] = {{nullptr, "new\n"}, {"", "new\n"}, {"whole\n", "whole\nnew\n"}, {"{\"cut", "{\"cut\nnew\n"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.before ? c.before : "(none)");
        TempDir dir;
        const std::string active = dir.file("run.scope.log");
        if (c.before) writeFile(active, c.before);
        // The limit counts the added newline: "{"cut\n" + "new\n" is exactly 10 bytes.
        FileLogSink::FileChannel ch("scope", opts(dir.file("run.log"), 10, 5, false));
        ch.write("new");
        ch.close();
        EXPECT_EQ(readFile(active), c.after);
        EXPECT_FALSE(exists(dir.file("run.scope.1.log")));
    }
}

// Captures what the diagnostics print on stderr while they are on.
class ErrorLines {
public:
    ErrorLines() {
        DebugLogger::setEnabled(true);
        ::testing::internal::CaptureStderr();
    }
    ~ErrorLines() { stop(); }
    std::string stop() {
        if (!done_) {
            text_ = ::testing::internal::GetCapturedStderr();
            DebugLogger::setEnabled(false);
            done_ = true;
        }
        return text_;
    }

private:
    bool done_ = false;
    std::string text_;
};

size_t countOf(const std::string& text, const std::string& part) {
    size_t n = 0;
    for (size_t pos = text.find(part); pos != std::string::npos; pos = text.find(part, pos + 1)) ++n;
    return n;
}

// A rotation that cannot move the active file (here a non-empty directory
// holds its new name, which even root cannot replace) must not be retried for
// every later line: writing goes on in the same file, with one error line,
// and rotation resumes after the back-off once the obstacle is gone.
TEST(FileChannel, FailedRotationBacksOffAndWritesOn) {
    TempDir dir;
    const std::string active = dir.file("run.device.log");
    const std::string first = dir.file("run.device.1.log");
    fs::create_directory(first);
    writeFile(first + "/keep", "x");
    ErrorLines errors;
    FileLogSink::FileChannel ch("device", opts(dir.file("run.log"), 100, 1, false));
    std::string expected;
    for (int i = 0; i < 200; ++i) {
        const std::string line = "line-" + std::to_string(i) + "-" + lineOf(20, 'p');
        ch.write(line);
        expected += line + "\n";
    }
    EXPECT_EQ(readFile(active), expected);  // nothing lost
    EXPECT_TRUE(fs::is_directory(first));
    const std::string text = errors.stop();
    EXPECT_EQ(countOf(text, "Rotation failed for 'device'"), 1u) << text;

    fs::remove_all(first);
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    ch.write("after");
    ch.close();
    EXPECT_EQ(readFile(first), expected);
    EXPECT_EQ(readFile(active), "after\n");
}

// The log directory removed under a running session: the channel notices
// within about a second, says so, and writes on in a fresh file at the path.
TEST(FileChannel, ReopensWhenItsFileIsRemoved) {
    TempDir dir;
    const std::string logs = dir.file("logs");
    ErrorLines errors;
    FileLogSink sink(opts(dir.file("logs/run.log"), 0, 5, true));
    sink.write(Channel::All, "before");
    fs::remove_all(logs);
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    sink.write(Channel::Scope, "scope-after");
    sink.write(Channel::System, "system-after");
    sink.close();
    EXPECT_EQ(readFile(dir.file("logs/run.scope.log")), "scope-after\n");
    EXPECT_EQ(readFile(dir.file("logs/run.system.log")), "system-after\n");
    const std::string text = errors.stop();
    EXPECT_EQ(countOf(text, "was removed or replaced; reopening it"), 2u) << text;
    EXPECT_NE(text.find(dir.file("logs/run.scope.log")), std::string::npos) << text;
}

// Lines that do not reach the file are counted, and the first of each run of
// them is told on standard error with the file and the reason, debug output or
// not; a line written again ends the run.
TEST(FileChannel, LinesNotWrittenAreCountedAndToldOnce) {
    DebugLogger::setEnabled(false);
    struct Case {
        const char* what;
        bool (*block)(const TempDir&);  // makes run.device.log unwritable; false: cannot here
        const char* reason;
    } cases[] = {
        {"disk full", [](const TempDir& d) { return testing::makeFullDevice(d.file("run.device.log")); },
         "No space left on device"},
        {"a directory in its place", [](const TempDir& d) { return fs::create_directory(d.file("run.device.log")); },
         "Is a directory"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        const std::string active = dir.file("run.device.log");
        if (!c.block(dir)) continue;  // no device node can be made here
        ::testing::internal::CaptureStderr();
        FileLogSink::FileChannel ch("device", opts(dir.file("run.log"), 0, 5, false));
        for (int i = 0; i < 3; ++i) ch.write(lineOf(20, 'a'));
        const std::string told = ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(ch.linesNotWritten(), 3u);
        EXPECT_EQ(countOf(told, "[MERVO] cannot write log file " + active + ": " + c.reason), 1u) << told;

        fs::remove(active);
        ch.write("kept");
        fs::remove_all(active);
        fs::create_directory(active);
        std::this_thread::sleep_for(std::chrono::milliseconds(1100));  // the channel looks once a second
        ::testing::internal::CaptureStderr();
        ch.write("lost again");
        EXPECT_EQ(countOf(::testing::internal::GetCapturedStderr(), "cannot write log file " + active), 1u);
        // "kept" went into the file removed since, and counts too.
        EXPECT_EQ(ch.linesNotWritten(), 5u);
        ch.close();
    }
}

// A channel file that is a pipe whose reader has left: the write fails instead
// of raising SIGPIPE (whose default ends the process), the line is counted, the
// signal's disposition is left alone, and the channel does not wait for a new reader.
TEST(FileChannel, APipeWithoutReaderNeitherKillsNorBlocks) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    TempDir dir;
    const std::string active = dir.file("run.device.log");
    ASSERT_EQ(::mkfifo(active.c_str(), 0600), 0);
    EXPECT_EXIT(
        {
            alarm(30);  // a blocked open shows up as a signal
            std::signal(SIGPIPE, SIG_DFL);
            const int reader = ::open(active.c_str(), O_RDONLY | O_NONBLOCK);
            FileLogSink::FileChannel ch("device", opts(dir.file("run.log"), 0, 5, false));
            ch.write("read");
            char buf[64];
            const bool got = ::read(reader, buf, sizeof buf) == 5;
            ::close(reader);
            ch.write("no reader");
            ch.write("still none");
            sigset_t pending;
            sigemptyset(&pending);
            sigpending(&pending);
            struct sigaction now {};
            sigaction(SIGPIPE, nullptr, &now);
            const bool ok = got && ch.linesNotWritten() == 2 && sigismember(&pending, SIGPIPE) == 0 &&
                            now.sa_handler == SIG_DFL;
            ch.close();
            std::_Exit(ok ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

// A file size limit (ulimit -f, as batch schedulers set) with SIGXFSZ at its
// default, which ends the process: the line that does not fit fails and is
// counted instead, the file ends on its last whole line, and the signal's
// disposition is left as the program had it.
TEST(FileChannel, ASizeLimitFailsTheLineInsteadOfEndingTheProgram) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");  // the size limit stays in the child
    TempDir dir;
    const std::string active = dir.file("run.device.log");
    EXPECT_EXIT(
        {
            LimitFileSizeWithDefaultSignal(100);
            ::testing::internal::CaptureStderr();
            FileLogSink::FileChannel ch("device", opts(dir.file("run.log"), 0, 5, false));
            ch.write(lineOf(60, 'a'));
            ch.write(lineOf(60, 'b'));  // would cross the limit
            ch.write(lineOf(30, 'c'));  // fits
            ch.close();
            const std::string told = ::testing::internal::GetCapturedStderr();
            sigset_t pending;
            sigemptyset(&pending);
            sigpending(&pending);
            struct sigaction now {};
            sigaction(SIGXFSZ, nullptr, &now);
            const bool ok = readFile(active) == lineOf(60, 'a') + "\n" + lineOf(30, 'c') + "\n" &&
                            ch.linesNotWritten() == 1 && sigismember(&pending, SIGXFSZ) == 0 &&
                            now.sa_handler == SIG_DFL &&
                            told.find("cannot write log file " + active + ": File too large") != std::string::npos;
            std::error_code ec;
            fs::remove_all(dir.path(), ec);  // _Exit skips the destructor
            std::_Exit(ok ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

// Rotation past the number of rotated files kept deletes the oldest, which
// may hold lines of the running session: their number is counted and said
// once on standard error. Files an earlier run left are not this session's.
TEST(FileChannel, LinesDeletedByRotationAreCountedAndToldOnce) {
    TempDir dir;
    writeFile(dir.file("run.device.1.log"), "earlier run\n");
    writeFile(dir.file("run.device.2.log"), "earlier run\n");
    ::testing::internal::CaptureStderr();
    FileLogSink::FileChannel ch("device", opts(dir.file("run.log"), 100, 2, false));
    constexpr int kLines = 31;  // two 49-byte lines per file
    for (int i = 0; i < kLines; ++i) ch.write(lineOf(46, 'a') + std::to_string(100 + i));
    const uint64_t rotated_out = ch.linesRotatedOut();
    ch.close();
    const std::string told = ::testing::internal::GetCapturedStderr();
    size_t kept = 0;
    for (const char* name : {"run.device.log", "run.device.1.log", "run.device.2.log"})
        for (const std::string& line : testing::splitLines(readFile(dir.file(name)))) kept += line != "earlier run";
    EXPECT_EQ(kept, 5u);  // the newest two rotated files and the active one
    EXPECT_EQ(rotated_out, kLines - kept);
    EXPECT_EQ(countOf(told, "[MERVO] log rotation past 2 rotated files of " + dir.file("run.device.log") +
                                " deletes lines of this session"),
              1u)
        << told;
}

// A file removed while the channel writes it: the lines written into it since
// it was last seen at its path (here the one written right after that look,
// and the two after the removal) are counted as not written and said, and
// the channel writes on in a new file; a file only moved away keeps its lines.
TEST(FileChannel, LinesWrittenIntoARemovedFileAreCounted) {
    struct Case {
        const char* what;
        bool removed;
    } cases[] = {{"removed", true}, {"moved away", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        const std::string active = dir.file("run.scope.log");
        ::testing::internal::CaptureStderr();
        FileLogSink::FileChannel ch("scope", opts(dir.file("run.log"), 0, 5, false));
        ch.write("seen");
        std::this_thread::sleep_for(std::chrono::milliseconds(1100));
        ch.write("seen again");  // the channel looks: still in place
        if (c.removed)
            fs::remove(active);
        else
            fs::rename(active, dir.file("moved.log"));
        ch.write("into the old file 1");
        ch.write("into the old file 2");
        std::this_thread::sleep_for(std::chrono::milliseconds(1100));
        ch.write("new file");  // the channel looks: gone
        ch.write("new file 2");
        ch.close();
        const std::string told = ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(readFile(active), "new file\nnew file 2\n");
        EXPECT_EQ(ch.linesNotWritten(), c.removed ? 3u : 0u);
        EXPECT_EQ(countOf(told, "[MERVO] log file " + active + " was removed while being written: 3 lines"),
                  c.removed ? 1u : 0u)
            << told;
        if (!c.removed) {
            EXPECT_EQ(testing::splitLines(readFile(dir.file("moved.log"))).size(), 4u);
        }
    }
}

// Removed after the channel last looked and before it closes: counted at close.
TEST(FileChannel, ARemovedFileIsCountedAtClose) {
    TempDir dir;
    const std::string active = dir.file("run.system.log");
    ::testing::internal::CaptureStderr();
    FileLogSink::FileChannel ch("system", opts(dir.file("run.log"), 0, 5, false));
    fs::remove(active);
    ch.write("gone 1");
    ch.write("gone 2");
    ch.write("gone 3");
    ch.close();
    const std::string told = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(ch.linesNotWritten(), 3u);
    EXPECT_NE(told.find("was removed while being written: 3 lines"), std::string::npos) << told;
}

// Lines taken from the queue go out several to a write. Wherever the batches
// begin and end, the files must hold what writing them one by one leaves:
// the same rotations at the same lines, the same counts.
struct Batch {
    std::string data;
    std::vector<size_t> ends;
    std::atomic<size_t> done{0};
    ChannelQueue::LineBatch view() { return {data.data(), ends.data(), ends.size(), &done, nullptr}; }
};

void fillBatch(Batch& b, const std::vector<std::string>& lines, size_t from, size_t to) {
    for (size_t i = from; i < to; ++i) {
        b.data += lines[i];
        b.data += '\n';
        b.ends.push_back(b.data.size());
    }
}

std::vector<std::pair<std::string, std::string>> filesIn(const std::string& dir) {
    std::vector<std::pair<std::string, std::string>> files;
    for (const auto& e : fs::directory_iterator(dir))
        files.emplace_back(e.path().filename().string(), readFile(e.path().string()));
    std::sort(files.begin(), files.end());
    return files;
}

TEST(FileChannel, LinesWrittenInBatchesLandAsLinesWrittenOneByOne) {
    struct Case {
        const char* name;
        uint64_t limit;
        uint64_t kept;
        size_t min_len, max_len;
    };
    const Case cases[] = {
        {"no limit", 0, 5, 1, 300},
        {"many lines per file", 1000, 3, 1, 120},
        {"lines near and past the limit", 100, 2, 40, 160},
        {"rotation deletes lines of the session", 300, 1, 20, 90},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> lines;
        uint32_t seed = 12345;
        for (int i = 0; i < 600; ++i) {
            seed = seed * 1103515245u + 12345u;
            const size_t len = c.min_len + (seed >> 8) % (c.max_len - c.min_len + 1);
            lines.push_back(std::to_string(i) + lineOf(len, static_cast<char>('a' + i % 26)));
        }
        TempDir one, many;
        uint64_t one_lost = 0, one_out = 0;
        {
            FileLogSink::FileChannel ch("device", opts(one.file("run.log"), c.limit, c.kept, false));
            for (const std::string& l : lines) ch.write(l);
            one_lost = ch.linesNotWritten();
            one_out = ch.linesRotatedOut();
        }
        {
            FileLogSink::FileChannel ch("device", opts(many.file("run.log"), c.limit, c.kept, false));
            size_t i = 0;
            for (size_t n = 1; i < lines.size(); n = n % 37 + 1) {
                Batch b;
                const size_t to = std::min(lines.size(), i + n);
                fillBatch(b, lines, i, to);
                ch.writeLines(b.view());
                EXPECT_EQ(b.done.load(), to - i);
                i = to;
            }
            EXPECT_EQ(ch.linesNotWritten(), one_lost);
            EXPECT_EQ(ch.linesRotatedOut(), one_out);
        }
        EXPECT_EQ(filesIn(many.path().string()), filesIn(one.path().string()));
    }
}

// Under the file size limit a batch goes in up to the last whole line that
// fits; the line that does not is lost alone and the next one still goes in.
TEST(FileChannel, ASizeLimitCutsABatchBetweenLines) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");  // the size limit stays in the child
    TempDir dir;
    const std::string active = dir.file("run.device.log");
    EXPECT_EXIT(
        {
            LimitFileSizeWithDefaultSignal(100);
            ::testing::internal::CaptureStderr();
            FileLogSink::FileChannel ch("device", opts(dir.file("run.log"), 0, 5, false));
            Batch b;
            fillBatch(b, {lineOf(30, 'a'), lineOf(29, 'b'), lineOf(60, 'c'), lineOf(30, 'd'), lineOf(20, 'e')}, 0,
                      5);
            ch.writeLines(b.view());
            ch.close();
            (void)::testing::internal::GetCapturedStderr();
            const bool ok = readFile(active) == lineOf(30, 'a') + "\n" + lineOf(29, 'b') + "\n" +
                                                   lineOf(30, 'd') + "\n" &&
                            ch.linesNotWritten() == 2 && b.done.load() == 5;
            std::error_code ec;
            fs::remove_all(dir.path(), ec);  // _Exit skips the destructor
            std::_Exit(ok ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace mervo
