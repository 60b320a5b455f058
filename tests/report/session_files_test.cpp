#include <gtest/gtest.h>

#include <zlib.h>

#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <fstream>
#include <random>

#include "report/reading/session_files.h"
#include "report/text_report.h"
#include "mervo/report.h"
#include "report_test_util.h"

namespace mervo::report {
namespace {

using namespace mervo::report::testing;
namespace fs = std::filesystem;

TEST(SessionFiles, BasePrefixDropsOneLogExtension) {
  struct Case {
    const char* base;
    const char* prefix;
  } cases[] = {{"logs/run.log", "logs/run"}, {"run", "run"},     {"run.txt", "run.txt"}, {"run.LOG", "run.LOG"},
               {"run.log.log", "run.log"},   {".log", ".log"},   {"a/.log", "a/.log"},   {"dir/", "dir/"}};
  for (const auto& c : cases) EXPECT_EQ(logBasePrefix(c.base), c.prefix) << c.base;
}

TEST(SessionFiles, ChannelFileChoice) {
  struct Case {
    const char* what;
    std::vector<std::string> files, dirs;
    std::vector<std::string> chosen;
  } cases[] = {
      {"active only", {"run.device.log"}, {}, {"run.device.log"}},
      {"rotated then active", {"run.device.log", "run.device.1.log"}, {}, {"run.device.1.log", "run.device.log"}},
      {"oldest first, plain before compressed of one number",
       {"run.device.2.log", "run.device.1.log", "run.device.1.log.gz", "run.device.3.log.gz"},
       {},
       {"run.device.3.log.gz", "run.device.2.log", "run.device.1.log"}},
      {"other names are passed over",
       {"run.device.x.log", "run.device.99999999999.log", "run.device.log.old", "run.device.-1.log",
        "run.device.0.log", "run.device.1.log.bak", "run.scope.1.log", "other.device.1.log", "run.device.07.log"},
       {},
       {"run.device.07.log"}},
  };
  for (const auto& c : cases) {
    TempDir dir;
    for (const auto& f : c.files) dir.write(f, {});
    for (const auto& d : c.dirs) fs::create_directory(dir.file(d));
    std::vector<std::string> problems;
    std::vector<std::string> got;
    for (const auto& f : findChannelFiles(dir.path(), "run", "device", problems))
      got.push_back(fs::path(f.path).filename().string());
    EXPECT_EQ(got, c.chosen) << c.what;
    EXPECT_TRUE(problems.empty()) << c.what;
  }
  std::vector<std::string> problems;
  EXPECT_TRUE(findChannelFiles("/nonexistent/dir", "run", "device", problems).empty());
  EXPECT_TRUE(problems.empty());  // a missing directory is simply no session
}

// Something other than a file in a channel file's place is never opened (a
// FIFO would block the report, a device never end): it is said on standard
// error and counted under "Unreadable Inputs", and the rest is reported.
TEST(SessionFiles, SpecialFilesInAChannelsPlaceAreSaidAndCounted) {
  struct Case {
    const char* what;
    const char* name;
    std::function<void(const std::string&)> make;
    const char* said;
  } cases[] = {
      {"directory", "run.device.log", [](const std::string& p) { fs::create_directory(p); }, " is a directory, "},
      {"rotated directory", "run.device.2.log", [](const std::string& p) { fs::create_directory(p); },
       " is a directory, "},
      {"FIFO", "run.device.log", [](const std::string& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); },
       " is a FIFO, "},
      {"link to /dev/zero", "run.device.log", [](const std::string& p) { fs::create_symlink("/dev/zero", p); },
       " is a link to /dev/zero (a character device), "},
      {"link to /dev/urandom", "run.device.log",
       [](const std::string& p) { fs::create_symlink("/dev/urandom", p); },
       " is a link to /dev/urandom (a character device), "},
  };
  for (const auto& c : cases) {
    TempDir dir;
    dir.write("run.scope.log", {jobStart("app", "S", 1)});
    c.make(dir.file(c.name));
    const std::string out = dir.file("report.txt");
    ::testing::internal::CaptureStderr();
    EXPECT_FALSE(generateReportFromBase(dir.file("run.log"), out)) << c.what;
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("[MERVO] report input: " + dir.file(c.name) + c.said + "not a log file (not read)"),
              std::string::npos)
        << c.what << ": " << err;
    const std::string text = readFile(out);
    EXPECT_EQ(lineWith(text, "  Application:"), "  Application:          app") << c.what;
    EXPECT_EQ(lineWith(text, "  Unreadable Inputs:"),
              "  Unreadable Inputs:    1 (the figures below lack what they held)")
        << c.what << text;
  }
  // The reader itself opens nothing but a regular file, and never waits on one.
  TempDir dir;
  ASSERT_EQ(::mkfifo(dir.file("fifo").c_str(), 0600), 0);
  for (const std::string& path : {dir.file("fifo"), std::string("/dev/zero"), dir.path()}) {
    LineReader reader(path);
    EXPECT_FALSE(reader.ok()) << path;
    EXPECT_EQ(reader.error(), "cannot read " + path + ": not a regular file");
  }
}

TEST(SessionFiles, LineReaderPlainCompressedAndBroken) {
  TempDir dir;
  {
    std::ofstream out(dir.file("plain"), std::ios::binary);
    out << "{\"a\":1}\r\n\n{\"b\":2}";  // CR kept, empty line kept, last line without newline
  }
  dir.writeGz("packed.gz", {"one", "two"});
  auto lines = [](const std::string& path, std::string* error = nullptr) {
    LineReader r(path);
    std::vector<std::string> out;
    std::string_view l;
    while (r.next(l)) out.emplace_back(l);
    if (error) *error = r.error();
    return out;
  };
  EXPECT_EQ(lines(dir.file("plain")), (std::vector<std::string>{"{\"a\":1}\r", "", "{\"b\":2}"}));
  EXPECT_EQ(lines(dir.file("packed.gz")), (std::vector<std::string>{"one", "two"}));

  // A compressed file cut short yields what it holds, plus an error.
  std::vector<std::string> many(20000, "{\"type\":\"x\",\"filler\":\"abcdefghijklmnopqrstuvwxyz\"}");
  for (size_t i = 0; i < many.size(); ++i) many[i] += std::to_string(i * 7919);
  dir.writeGz("cut.gz", many);
  fs::resize_file(dir.file("cut.gz"), fs::file_size(dir.file("cut.gz")) / 2);
  std::string error;
  auto got = lines(dir.file("cut.gz"), &error);
  EXPECT_GT(got.size(), 0u);
  EXPECT_LT(got.size(), many.size());
  EXPECT_FALSE(error.empty());

  // A flipped byte fails the member's checksum (or its decoding): an error.
  dir.writeGz("flipped.gz", many);
  {
    std::fstream f(dir.file("flipped.gz"), std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(static_cast<std::streamoff>(fs::file_size(dir.file("flipped.gz")) / 2));
    f.put('\x5a');
  }
  lines(dir.file("flipped.gz"), &error);
  EXPECT_FALSE(error.empty());

  // Members one after the other are read as one text, as gzip reads them.
  dir.writeGz("a.gz", {"one", "two"});
  dir.writeGz("b.gz", {"three"});
  {
    std::ofstream out(dir.file("ab.gz"), std::ios::binary);
    out << readFile(dir.file("a.gz")) << readFile(dir.file("b.gz"));
  }
  EXPECT_EQ(lines(dir.file("ab.gz"), &error), (std::vector<std::string>{"one", "two", "three"}));
  EXPECT_TRUE(error.empty()) << error;

  LineReader missing(dir.file("missing"));
  EXPECT_FALSE(missing.ok());
  EXPECT_NE(missing.error().find("missing"), std::string::npos);
}

// A line longer than the bound comes back cut, once, and the line after it is
// read; a line of the bound's length is whole. Lines that span many of the
// reader's chunks are scanned once.
TEST(SessionFiles, LineReaderCutsLinesBeyondItsBound) {
  struct Case {
    const char* what;
    size_t bound;
    std::vector<std::string> lines;
    bool last_newline;
  };
  const std::string mib3(3u << 20, 'x'), mib5(5u << 20, 'y');
  const std::vector<Case> cases = {
      {"at the bound and one past it", 8, {"12345678", "123456789", "next"}, true},
      {"first and last", 4, {"longer", "ok", "longest"}, false},
      {"last without a newline, at the bound", 4, {"a", "abcd"}, false},
      {"many chunks long", size_t{3} << 20, {mib5, mib3, mib5, "after"}, true},
  };
  for (const Case& c : cases) {
    for (bool gz : {false, true}) {
      SCOPED_TRACE(std::string(c.what) + (gz ? ", compressed" : ""));
      TempDir dir;
      std::string text, name = gz ? "f.gz" : "f";
      for (size_t i = 0; i < c.lines.size(); ++i)
        text += c.lines[i] + (i + 1 < c.lines.size() || c.last_newline ? "\n" : "");
      if (gz) {
        gzFile f = gzopen(dir.file(name).c_str(), "wb");
        gzwrite(f, text.data(), static_cast<unsigned>(text.size()));
        gzclose(f);
      } else {
        std::ofstream(dir.file(name), std::ios::binary) << text;
      }
      // Inflated inline, and ahead in pieces of the least size (lines across many of them).
      InflateAhead ahead(1);
      for (InflateAhead* a : {static_cast<InflateAhead*>(nullptr), &ahead}) {
        SCOPED_TRACE(a != nullptr ? "ahead" : "inline");
        LineReader r(dir.file(name), c.bound, a);
        std::string_view l;
        uint64_t offset = 0;
        for (const std::string& want : c.lines) {
          ASSERT_TRUE(r.next(l));
          EXPECT_EQ(r.cut(), want.size() > c.bound);
          EXPECT_EQ(std::string(l), want.substr(0, c.bound));
          EXPECT_EQ(r.offset(), offset);
          offset += want.size() + 1;
        }
        EXPECT_FALSE(r.next(l));
        EXPECT_FALSE(r.next(l));
        EXPECT_TRUE(r.error().empty());
      }
    }
  }
}

// What a reader gives of a file: every line (cut or not, where it starts) and
// the error at its end.
struct Reading {
  std::vector<std::string> lines;
  std::vector<uint64_t> offsets;
  std::vector<bool> cuts;
  std::string error;
  bool operator==(const Reading&) const = default;
};

Reading readAll(const std::string& path, size_t bound, InflateAhead* ahead) {
  Reading out;
  LineReader r(path, bound, ahead);
  std::string_view l;
  while (r.next(l)) {
    out.lines.emplace_back(l);
    out.offsets.push_back(r.offset());
    out.cuts.push_back(r.cut());
  }
  out.error = r.error();
  return out;
}

// Inflated ahead, a compressed file gives what the inline reading gives, up to
// the byte before its damage and the same error, wherever the damage lies
// against the pieces: the worker meets it while the lines before are still
// being read (the ring holds several pieces).
TEST(SessionFiles, InflatedAheadReadsDamagedFilesAsInline) {
  TempDir dir;
  std::mt19937 rng(7);
  std::vector<std::string> lines(120000);
  for (auto& l : lines) l = "{\"type\":\"x\",\"n\":" + std::to_string(rng()) + std::to_string(rng()) + "}";
  dir.writeGz("whole.gz", lines);
  const std::string packed = readFile(dir.file("whole.gz"));
  ASSERT_GT(packed.size(), size_t{1} << 20);
  struct Case {
    const char* what;
    std::string bytes;
  };
  auto flipped = [&](double at) {
    std::string b = packed;
    b[static_cast<size_t>(static_cast<double>(b.size()) * at)] ^= 0x5a;
    return b;
  };
  const std::vector<Case> cases = {
      {"whole", packed},
      {"flipped in its first piece", flipped(0.02)},
      {"flipped in its middle", flipped(0.5)},
      {"flipped in its checksum", flipped(static_cast<double>(packed.size() - 6) / static_cast<double>(packed.size()))},
      {"cut in its middle", packed.substr(0, packed.size() / 2)},
      {"a second member damaged", packed + flipped(0.5)},
      {"garbage after a member", packed + "trailing"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    {
      std::ofstream out(dir.file("f.gz"), std::ios::binary);
      out << c.bytes;
    }
    const Reading inline_read = readAll(dir.file("f.gz"), 100, nullptr);
    EXPECT_EQ(inline_read.error.empty(), c.what == std::string("whole") || c.what == std::string("garbage after a member"))
        << inline_read.error;
    for (size_t piece : {size_t{1}, size_t{1} << 20, InflateAhead::kPieceBytes}) {
      SCOPED_TRACE(piece);
      InflateAhead ahead(piece);
      const Reading got = readAll(dir.file("f.gz"), 100, &ahead);
      EXPECT_EQ(got.lines.size(), inline_read.lines.size());
      EXPECT_TRUE(got == inline_read);
    }
  }
}

// A reader given up part way (the worker waiting for room, or inflating)
// stops its worker; the next reader has the ring, and one opened while
// another holds it inflates inline.
TEST(SessionFiles, InflatedAheadGivenUpAndShared) {
  TempDir dir;
  std::vector<std::string> lines(200000);
  for (size_t i = 0; i < lines.size(); ++i) lines[i] = "line " + std::to_string(i * 2654435761u);
  dir.writeGz("f.gz", lines);
  InflateAhead ahead(1);
  for (size_t stop_after : {size_t{0}, size_t{1}, size_t{5000}, size_t{100000}}) {
    LineReader r(dir.file("f.gz"), kMaxLineBytes, &ahead);
    std::string_view l;
    for (size_t i = 0; i < stop_after; ++i) {
      ASSERT_TRUE(r.next(l));
      ASSERT_EQ(l, lines[i]);
    }
  }
  LineReader first(dir.file("f.gz"), kMaxLineBytes, &ahead);
  const Reading second = readAll(dir.file("f.gz"), kMaxLineBytes, &ahead);
  EXPECT_EQ(second.lines, lines);
  std::string_view l;
  for (const std::string& want : lines) {
    ASSERT_TRUE(first.next(l));
    ASSERT_EQ(l, want);
  }
  EXPECT_FALSE(first.next(l));
  EXPECT_TRUE(first.error().empty());
}

// Past the bound a line is skipped and counted under "Unreadable Inputs",
// unless it is of a type the report never reads; the lines after it count.
TEST(SessionFiles, OverlongLinesAreSkippedAndCounted) {
  TempDir dir;
  std::string rows, many;
  for (int i = 0; i < 200; ++i) many += (i ? "," : "") + kernelRow(1, 1000, i + 10);
  dir.write("run.device.log",
            {jobStart("app", "S", 1), kernelBatch("S", many),
             "{\"version\":1,\"type\":\"cubin_disassembly\",\"session_id\":\"S\",\"sass\":\"" +
                 std::string(5000, 'z') + "\"}",
             kernelBatch("S", kernelRow(1, 2000000, 1) + "," + kernelRow(1, 2000000, 2))});
  TextReport::Options o;
  o.log_dir = dir.path();
  o.file_prefix = "run";
  o.max_line_bytes = 4096;
  TextReport report(o);
  const std::string text = report.generate();
  ASSERT_EQ(report.problems().size(), 1u);
  EXPECT_NE(report.problems()[0].find("run.device.log is longer than 4096 bytes"), std::string::npos)
      << report.problems()[0];
  EXPECT_EQ(lineWith(text, "  Unreadable Inputs:"),
            "  Unreadable Inputs:    1 (the figures below lack what they held)");
  EXPECT_EQ(lineWith(text, "  Total Kernels:"), "  Total Kernels:        2");
  EXPECT_EQ(lineWith(text, "  Application:"), "  Application:          app");
}

// A damaged file: one line of a read type one byte past the default bound.
TEST(SessionFiles, ALineOnePastTheDefaultBoundIsSkipped) {
  TempDir dir;
  const std::string head = "{\"version\":1,\"type\":\"kernel_event_batch\",\"session_id\":\"S\",\"pad\":\"";
  std::string line = head + std::string(kMaxLineBytes + 1 - head.size() - 2, 'p') + "\"}";
  ASSERT_EQ(line.size(), kMaxLineBytes + 1);
  dir.write("run.device.log", {jobStart("app", "S", 1), line, kernelBatch("S", kernelRow(1, 1000, 1))});
  line.clear();
  TextReport::Options o;
  o.log_dir = dir.path();
  o.file_prefix = "run";
  const std::string text = TextReport(o).generate();
  EXPECT_EQ(lineWith(text, "  Unreadable Inputs:"),
            "  Unreadable Inputs:    1 (the figures below lack what they held)");
  EXPECT_EQ(lineWith(text, "  Total Kernels:"), "  Total Kernels:        1");
}

TEST(SessionFiles, RotatedSessionIsReadWhole) {
  TempDir dir;
  // The start line and dictionary went to the oldest, compressed file.
  dir.writeGz("run.device.2.log.gz", {jobStart("trainer", "S", 1000000000),
                                      dictLine("S", "\"kernel_dict\":{\"1\":\"void gemm(float*)\"}"),
                                      kernelBatch("S", kernelRow(1, 1000000, 1))});
  dir.write("run.device.1.log", {kernelBatch("S", kernelRow(1, 2000000, 2))});
  dir.write("run.device.log", {kernelBatch("S", kernelRow(1, 3000000, 3)),
                               "{\"type\":\"shutdown\",\"session_id\":\"S\",\"ts_ns\":3000000000}"});
  TextReport::Options o;
  o.log_dir = dir.path();
  o.file_prefix = "run";
  TextReport report(o);
  const std::string text = report.generate();
  EXPECT_TRUE(report.problems().empty());
  EXPECT_EQ(lineWith(text, "  Application:"), "  Application:          trainer");
  EXPECT_EQ(lineWith(text, "  Duration:"), "  Duration:             2.00 s");
  EXPECT_EQ(lineWith(text, "  Total Kernels:"), "  Total Kernels:        3");
  EXPECT_NE(text.find("  1   gemm" + std::string(41, ' ') + "3     6.00 ms"), std::string::npos) << text;
  EXPECT_EQ(text.find("kernel_1"), std::string::npos);
}

TEST(SessionFiles, BrokenFileIsReportedNotThrown) {
  TempDir dir;
  std::vector<std::string> many(20000, kernelBatch("S", kernelRow(1, 1000, 1)));
  dir.writeGz("run.device.1.log.gz", many);
  fs::resize_file(dir.file("run.device.1.log.gz"), fs::file_size(dir.file("run.device.1.log.gz")) / 2);
  dir.write("run.device.log", {jobStart("app", "S", 1)});
  TextReport::Options o;
  o.log_dir = dir.path();
  o.file_prefix = "run";
  TextReport report(o);
  ASSERT_EQ(report.problems().size(), 1u);
  EXPECT_NE(report.problems()[0].find("run.device.1.log.gz"), std::string::npos);
  EXPECT_EQ(lineWith(report.generate(), "  Application:"), "  Application:          app");
}

}  // namespace
}  // namespace mervo::report
