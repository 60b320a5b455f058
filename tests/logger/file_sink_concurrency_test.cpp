// Several writers across all channels while files rotate and compress: every
// line ends up exactly once per channel it was sent to, intact.

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "core/logger/logger.h"
#include "logger/log_files.h"

namespace mervo {
namespace {

TEST(FileSinkConcurrency, EveryLineOnceAcrossActiveRotatedAndCompressedFiles) {
    testing::TempDir dir;
    Logger logger;
    Logger::Options o;
    o.base_path = dir.file("run.log");
    o.max_file_bytes = 4096;     // many rotations
    o.max_rotated_files = 500;  // about 40 rotations per channel: all are kept and counted
    o.compress = true;
    ASSERT_TRUE(logger.open(o));

    constexpr int kThreads = 4;
    constexpr int kLines = 1000;
    const Channel channels[] = {Channel::Device, Channel::Scope, Channel::System, Channel::All};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kLines; ++i) {
                // (t + i) % 4 sends each thread's lines round all four channels in turn, so every
                // channel gets 1000 of the 4000 lines and the threads write different channels at
                // the same moment.
                const Channel ch = channels[(t + i) % 4];
                // The t and i fields make every line unique, and the pad of 0 to 96 bytes varies
                // line length, so rotations fall at shifting points within lines.
                std::string text = "{\"t\":" + std::to_string(t) + ",\"i\":" + std::to_string(i) +
                                   ",\"pad\":\"" + std::string(static_cast<size_t>(i % 97), 'p') + "\"}";
                logger.write(RenderedLine(std::move(text), ch));
            }
        });
    }
    for (auto& th : threads) th.join();
    logger.close();

    const char* names[] = {"device", "scope", "system"};
    // c is compared with static_cast<int>(ch), which ties names[0..2] to the Device, Scope and
    // System values 0, 1 and 2.
    for (int c = 0; c < 3; ++c) {
        SCOPED_TRACE(names[c]);
        std::map<std::string, int> seen;
        size_t compressed = 0;
        for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
            const std::string file = entry.path().filename().string();
            if (file.rfind(std::string("run.") + names[c] + ".", 0) != 0) continue;
            const bool gz = entry.path().extension() == ".gz";
            compressed += gz;
            const std::string text =
                gz ? testing::readGz(entry.path().string()) : testing::readFile(entry.path().string());
            // A file ending mid-line would mean a rotation or compression split a line.
            ASSERT_TRUE(text.empty() || text.back() == '\n') << file;
            for (const auto& line : testing::splitLines(text)) ++seen[line];
        }
        EXPECT_GT(compressed, 0u);
        size_t expected = 0;
        for (int t = 0; t < kThreads; ++t) {
            for (int i = 0; i < kLines; ++i) {
                const Channel ch = channels[(t + i) % 4];
                // Lines sent to All belong to every channel, so each channel expects 2000.
                if (ch != Channel::All && static_cast<int>(ch) != c) continue;
                ++expected;
                const std::string text = "{\"t\":" + std::to_string(t) + ",\"i\":" +
                                         std::to_string(i) + ",\"pad\":\"" +
                                         std::string(static_cast<size_t>(i % 97), 'p') + "\"}";
                // operator[] inserts a missing expected line with count 0, so after this loop
                // seen.size() passes expected only if some file held a line never sent.
                EXPECT_EQ(seen[text], 1) << text;
            }
        }
        EXPECT_EQ(seen.size(), expected);  // nothing garbled or extra
    }
}

}  // namespace
}  // namespace mervo
