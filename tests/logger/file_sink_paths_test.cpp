// The names channel files take in a folder others may write to: a link planted
// at any name the session creates is not followed, and what the session
// creates has its own mode whatever the umask.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "core/logger/files/file_sink.h"
#include "core/logger/logger.h"
#include "logger/log_files.h"

namespace mervo {
namespace {

namespace fs = std::filesystem;
using testing::readFile;
using testing::TempDir;
using testing::writeFile;

LogFileOptions Opts(const std::string& base, uint64_t max_bytes) {
    LogFileOptions o;
    o.base_path = base;
    o.max_file_bytes = max_bytes;
    o.max_rotated_files = 100;
    o.compress = true;
    return o;
}

size_t CountOf(const std::string& text, const std::string& part) {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

// A link at a name the session creates, pointing at a file of someone
// else's: at the active file's name it is refused (said once, its lines
// counted) and the session's other files work; at the name a rotated file is
// compressed under it is removed, not followed. The other file is left as it was.
TEST(ChannelFilePaths, ALinkAtAFilesNameIsNotFollowed) {
    TempDir dir;
    const std::string victim = dir.file("victim");
    writeFile(victim, "precious\n");
    const std::string active = dir.file("run.device.log");
    ASSERT_EQ(::symlink(victim.c_str(), active.c_str()), 0);
    ::testing::internal::CaptureStderr();
    {
        FileLogSink sink(Opts(dir.file("run.log"), 0));
        for (int i = 0; i < 20; ++i) sink.write(Channel::All, std::string(40, 'a' + i % 26));
        sink.close();
        EXPECT_EQ(sink.linesNotWritten(), 20u);
    }
    const std::string told = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(readFile(victim), "precious\n");
    EXPECT_EQ(testing::splitLines(readFile(dir.file("run.scope.log"))).size(), 20u);
    EXPECT_EQ(CountOf(told, "[MERVO] log file " + active + " is a symbolic link"), 1u) << told;
    EXPECT_EQ(CountOf(told, "[MERVO]"), 1u) << told;
    struct stat st {};
    ASSERT_EQ(::lstat(active.c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));  // left in place, not replaced

    const std::string rotated = dir.file("run.device.1.log");
    writeFile(rotated, "rotated\n");
    ASSERT_EQ(::symlink(victim.c_str(), (rotated + ".gz.tmp").c_str()), 0);
    EXPECT_TRUE(GzipFileCompressor().compress(rotated));
    EXPECT_EQ(readFile(victim), "precious\n");
    EXPECT_EQ(testing::readGz(rotated + ".gz"), "rotated\n");
}

// Under umask 000 the files (active, rotated, compressed) are 0644 and the
// folders the session makes 0755; a stricter umask keeps its bits off.
TEST(ChannelFilePaths, FilesAndFoldersHaveTheirOwnModes) {
    struct Case {
        mode_t umask;
        mode_t file, folder;
    };
    const Case cases[] = {{000, 0644, 0755}, {077, 0600, 0700}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.umask);
        TempDir dir;
        const mode_t was = ::umask(c.umask);
        {
            FileLogSink sink(Opts(dir.file("made/deeper/run.log"), 64));
            for (int i = 0; i < 10; ++i) sink.write(Channel::Device, std::string(40, 'x'));
            sink.close();
        }
        ::umask(was);
        const auto mode = [](const std::string& path) {
            struct stat st {};
            return ::lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : mode_t(-1);
        };
        EXPECT_EQ(mode(dir.file("made")), c.folder);
        EXPECT_EQ(mode(dir.file("made/deeper")), c.folder);
        for (const char* f : {"run.device.log", "run.scope.log", "run.system.log", "run.device.1.log.gz"})
            EXPECT_EQ(mode(dir.file(std::string("made/deeper/") + f)), c.file) << f;
    }
}

}  // namespace
}  // namespace mervo
