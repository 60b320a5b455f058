/*
 * Exercises DictionaryManager, which gives texts sequential ids starting at 1 within each
 * dictionary and writes them out as JSON lines through a logger that records into a CaptureStore.
 * Each test interns texts, calls flushDictionary, flushSourceContent or flushDisassembly, and
 * reads the captured lines back to check ids, line shape, escaping and order. reset(bool) starts
 * each scenario with fresh ids, and its flag decides whether interned source files are read for
 * content. A content line for a source file may only follow a dictionary line that has carried
 * that file's id. The concurrent tests check that this order, and the rule of one id per text,
 * hold while threads intern and flush at once.
 */
#include "core/dictionary_manager.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <thread>

#include "capture_sink.h"

namespace mervo {
namespace {

namespace fs = std::filesystem;
using testing::CaptureStore;

// Gives each test a fresh DictionaryManager, a logger whose lines land in store_, and a scratch
// directory that TearDown deletes together with every file written into it.
class DictionaryManagerTest : public ::testing::Test {
protected:
    void SetUp() override {
        logger_ = testing::MakeCapturingLogger(store_);
        // The process id plus the test name keeps two test processes, or two tests in one run,
        // from sharing a directory.
        dir_ = fs::temp_directory_path() / ("mervo_dict_" + std::to_string(::getpid()) + "_" +
                                            ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }

    std::string writeFile(const std::string& name, const std::string& content) {
        const fs::path p = dir_ / name;
        // The temporary stream is flushed and closed when this statement ends, so the file is
        // complete before its path reaches a caller that reads it at once. Binary mode leaves
        // "\r\n" untouched, which the line-split cases rely on.
        std::ofstream(p, std::ios::binary) << content;
        return p.string();
    }

    // The id -> text map of one section of the single "dictionary_update" line written.
    std::map<std::string, std::string> sectionOf(const json::JsonValue& line, const std::string& name) {
        std::map<std::string, std::string> out;
        // Section keys are the ids as strings, so a section {"1":"a"} becomes the map "1" -> "a".
        for (const auto& [k, v] : line[name]) out[k] = v.get_string();
        return out;
    }

    DictionaryManager dm_;
    // Null until SetUp hands it to MakeCapturingLogger, which fills it in. From then on it holds
    // each line the logger writes, together with its channel.
    std::shared_ptr<CaptureStore> store_;
    std::shared_ptr<Logger> logger_;
    fs::path dir_;
};

// Runs one script against each of the five dictionaries, so a dictionary that numbers differently
// or announces an entry twice fails under its own trace label.
TEST_F(DictionaryManagerTest, EachDictionaryCountsFromOneAndAnnouncesOnce) {
    struct Case {
        const char* section;
        // A pointer to member, so one loop body can call each dictionary's intern method as
        // (dm_.*c.intern)(text).
        uint32_t (DictionaryManager::*intern)(const std::string&);
    };
    const Case cases[] = {
        {"kernel_dict", &DictionaryManager::internKernel},
        {"scope_name_dict", &DictionaryManager::internScopeName},
        {"function_dict", &DictionaryManager::internFunction},
        {"metric_dict", &DictionaryManager::internMetric},
        {"source_file_dict", &DictionaryManager::internSourceFile},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.section);
        // reset restarts ids at 1, and clearing the store drops the previous case's lines, so
        // lines[0] belongs to this case.
        dm_.reset(false);
        store_->clear();
        // A repeated text gets back its existing id: a -> 1, a -> 1, then b -> 2.
        EXPECT_EQ((dm_.*c.intern)("a"), 1u);
        EXPECT_EQ((dm_.*c.intern)("a"), 1u);
        EXPECT_EQ((dm_.*c.intern)("b"), 2u);
        dm_.flushDictionary(*logger_, "s1");

        auto lines = store_->lines();
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0].channel, Channel::All);
        json::JsonValue line = json::parseJson(lines[0].text);
        EXPECT_EQ(line["version"].as_int(), 1);
        EXPECT_EQ(line["session_id"].get_string(), "s1");
        EXPECT_EQ(line.size(), 4u);  // version, type, session_id and this one section
        EXPECT_EQ(sectionOf(line, c.section), (std::map<std::string, std::string>{{"1", "a"}, {"2", "b"}}));

        // Known texts are not announced again; only the new one is.
        dm_.flushDictionary(*logger_, "s1");
        // A flush with nothing new writes no line at all, so the count is still 1.
        EXPECT_EQ(store_->lines().size(), 1u);
        EXPECT_EQ((dm_.*c.intern)("a"), 1u);
        // c takes the next id, 3, and the following flush carries only {"3":"c"}; a and b were
        // announced before and are not repeated.
        EXPECT_EQ((dm_.*c.intern)("c"), 3u);
        dm_.flushDictionary(*logger_, "s1");
        ASSERT_EQ(store_->lines().size(), 2u);
        EXPECT_EQ(sectionOf(json::parseJson(store_->lines()[1].text), c.section),
                  (std::map<std::string, std::string>{{"3", "c"}}));
    }
}

// Pins the exact bytes of a dictionary line: the header fields first, then the sections in a fixed
// order, with no spaces. kernel_dict comes before metric_dict even though the metric was interned
// first.
TEST_F(DictionaryManagerTest, LineShapeAndSectionOrder) {
    dm_.internMetric("smsp__sass_inst_executed");
    dm_.internKernel("vecAdd");
    dm_.flushDictionary(*logger_, "s1");
    ASSERT_EQ(store_->lines().size(), 1u);
    EXPECT_EQ(store_->lines()[0].text,
              "{\"version\":1,\"type\":\"dictionary_update\",\"session_id\":\"s1\",\"kernel_dict\":{\"1\":"
              "\"vecAdd\"},\"metric_dict\":{\"1\":\"smsp__sass_inst_executed\"}}");

    store_->clear();
    dm_.reset(false);
    // A path that does not exist still gets an id and an entry in source_file_dict.
    dm_.internSourceFile("/no/such/file.cu");
    dm_.flushDictionary(*logger_, "s1");
    EXPECT_EQ(store_->lines()[0].text,
              "{\"version\":1,\"type\":\"dictionary_update\",\"session_id\":\"s1\",\"source_file_dict\":{\"1\":"
              "\"/no/such/file.cu\"}}");
}

// Texts with quotes, backslashes, tab, newline, angle brackets, and the empty string must survive
// a JSON round trip, and so must a session id with a quote in it.
TEST_F(DictionaryManagerTest, TextsAndSessionAreEscaped) {
    const std::string tricky[] = {"", "say \"hi\"", "back\\slash", "tab\tnl\n", "void k<int>()"};
    for (const auto& t : tricky) dm_.internKernel(t);
    dm_.internKernel(std::string("ctl\x01", 4));
    dm_.flushDictionary(*logger_, "s\"1");
    ASSERT_EQ(store_->lines().size(), 1u);
    EXPECT_NE(store_->lines()[0].text.find("\"ctl\\u0001\""), std::string::npos) << store_->lines()[0].text;
    json::JsonValue line = json::parseJson(store_->lines()[0].text);
    ASSERT_EQ(line.type(), json::JsonValue::Type::Object) << store_->lines()[0].text;
    EXPECT_EQ(line["session_id"].get_string(), "s\"1");
    std::set<std::string> texts;
    for (const auto& [id, text] : line["kernel_dict"]) {
        // Unlike internSourceFile, internKernel gives the empty string a real positive id, which
        // the set comparison below needs.
        EXPECT_GT(std::stoul(id), 0u);
        // The control-byte text is left out of the set because the raw search above already covers
        // it. Every other text must come back exactly as it went in.
        if (text.get_string().rfind("ctl", 0) != 0) texts.insert(text.get_string());
    }
    EXPECT_EQ(texts, std::set<std::string>(std::begin(tricky), std::end(tricky)));
}

// Everything interned or queued before reset(true) is forgotten: ids restart, the queued cubin is
// dropped, and no content read for the old file is written.
TEST_F(DictionaryManagerTest, ResetRestartsIdsAndDiscardsPending) {
    dm_.reset(true);
    dm_.internKernel("old");
    dm_.internScopeName("old_scope");
    const std::string src = writeFile("a.cu", "x\n");
    dm_.internSourceFile(src);
    dm_.enqueueDisassembly(7, reinterpret_cast<const uint8_t*>("abc"), 3);
    dm_.reset(true);

    EXPECT_EQ(dm_.internKernel("new"), 1u);
    // "old" now gets 2, after "new", which shows its mapping from before the reset was discarded
    // rather than kept.
    EXPECT_EQ(dm_.internKernel("old"), 2u);
    EXPECT_EQ(dm_.pendingCubinCount(), 0u);
    dm_.flushDictionary(*logger_, "s2");
    dm_.flushSourceContent(*logger_, "s2");
    ASSERT_EQ(store_->lines().size(), 1u);  // no source content from before the reset
    json::JsonValue line = json::parseJson(store_->lines()[0].text);
    // scope_name_dict is absent because nothing went into it after the reset; a dictionary with no
    // new entries gets no section.
    EXPECT_FALSE(line.contains("scope_name_dict"));
    EXPECT_EQ(sectionOf(line, "kernel_dict"), (std::map<std::string, std::string>{{"1", "new"}, {"2", "old"}}));
}

// Content is split on \n only. A final newline adds no empty line, an inner blank line stays, and
// \r remains part of its line, so "a\r\nb\r\n" gives "a\r" and "b\r", and "\n" gives one empty
// line.
TEST_F(DictionaryManagerTest, SourceFilesAreSplitIntoLines) {
    struct Case {
        const char* content;
        std::vector<std::string> lines;
    };
    const Case cases[] = {
        {"a\nb", {"a", "b"}},
        {"a\nb\n", {"a", "b"}},
        {"a\n\nb", {"a", "", "b"}},
        {"a\r\nb\r\n", {"a\r", "b\r"}},
        {"\n", {""}},
    };
    dm_.reset(true);
    std::map<uint32_t, std::vector<std::string>> expected;
    int n = 0;
    for (const Case& c : cases) {
        // Each case gets its own file, and expected is keyed by the id returned, so the comparison
        // does not depend on the order of cases.
        const uint32_t id = dm_.internSourceFile(writeFile("f" + std::to_string(n++) + ".cu", c.content));
        expected[id] = c.lines;
    }
    // The dictionary flush comes first so the ids are announced; its line is then cleared, leaving
    // only content lines to check.
    dm_.flushDictionary(*logger_, "s1");
    store_->clear();
    dm_.flushSourceContent(*logger_, "s1");
    std::map<uint32_t, std::vector<std::string>> got;
    for (const auto& l : store_->lines()) {
        // Content lines go to Channel::Device, while dictionary lines go to Channel::All.
        EXPECT_EQ(l.channel, Channel::Device);
        json::JsonValue v = json::parseJson(l.text);
        EXPECT_EQ(v["type"].get_string(), "source_file_content");
        std::vector<std::string> lines;
        for (const auto& e : v["lines"].get_array()) lines.push_back(e.get_string());
        got[static_cast<uint32_t>(v["source_file_id"].as_int())] = lines;
    }
    EXPECT_EQ(got, expected);

    // A file already seen is not read again.
    store_->clear();
    // The fs::path converts to the same string that writeFile returned, so interning it finds the
    // existing id and queues nothing new.
    dm_.internSourceFile(dir_ / "f0.cu");
    dm_.flushSourceContent(*logger_, "s1");
    EXPECT_TRUE(store_->lines().empty());
}

// Pins the exact bytes of a content line: a numeric source_file_id, then the lines as a JSON array
// without their line feeds. The missing first file takes id 1, so the readable file gets 2 and is
// the only one that yields a line.
TEST_F(DictionaryManagerTest, SourceContentLineShape) {
    dm_.reset(true);
    dm_.internSourceFile("/no/such/first.cu");
    const std::string path = writeFile("scale.cu", "__global__ void scale(float* a) {\n  a[threadIdx.x] *= 2.0f;\n}\n");
    ASSERT_EQ(dm_.internSourceFile(path), 2u);
    dm_.flushDictionary(*logger_, "s1");
    store_->clear();
    dm_.flushSourceContent(*logger_, "s1");
    ASSERT_EQ(store_->lines().size(), 1u);
    EXPECT_EQ(store_->lines()[0].text,
              "{\"version\":1,\"type\":\"source_file_content\",\"session_id\":\"s1\",\"source_file_id\":2,"
              "\"lines\":[\"__global__ void scale(float* a) {\",\"  a[threadIdx.x] *= 2.0f;\",\"}\"]}");
}

// A reader must know a file's id before its content: content whose id no
// written dictionary line has announced waits for the next flush.
TEST_F(DictionaryManagerTest, ContentWaitsUntilItsIdIsAnnounced) {
    dm_.reset(true);
    const std::string a = writeFile("a.cu", "int a;\n"), b = writeFile("b.cu", "int b;\n");
    // Collects the type of each captured line in written order, then clears the store, so each
    // check sees only the lines written since the previous check.
    auto types = [&] {
        std::vector<std::string> out;
        for (const auto& l : store_->lines()) out.push_back(json::parseJson(l.text)["type"].get_string());
        store_->clear();
        return out;
    };
    using Types = std::vector<std::string>;
    dm_.internSourceFile(a);
    dm_.flushSourceContent(*logger_, "s1");
    // a was read, but no dictionary line has carried its id yet, so its content is held back.
    EXPECT_EQ(types(), Types{});
    dm_.flushDictionary(*logger_, "s1");
    dm_.flushSourceContent(*logger_, "s1");
    EXPECT_EQ(types(), (Types{"dictionary_update", "source_file_content"}));

    // Interned between the two flushes, as a collector thread would see it.
    dm_.internKernel("k");
    dm_.flushDictionary(*logger_, "s1");
    // b is interned after the dictionary flush, so the content flush writes nothing for it. The
    // kernel's dictionary line still goes out.
    dm_.internSourceFile(b);
    dm_.flushSourceContent(*logger_, "s1");
    EXPECT_EQ(types(), Types{"dictionary_update"});
    dm_.flushDictionary(*logger_, "s1");
    dm_.flushSourceContent(*logger_, "s1");
    EXPECT_EQ(types(), (Types{"dictionary_update", "source_file_content"}));
}

// Threads intern new files while the flushes run: no content line may come
// before the dictionary line of its id, and none is lost.
TEST_F(DictionaryManagerTest, ConcurrentFilesNeverHaveContentBeforeTheirId) {
    // The flusher runs both flushes in a loop while four threads intern 160 different files, so
    // ids and content keep appearing between and during flushes.
    dm_.reset(true);
    constexpr int kThreads = 4, kFiles = 40;
    std::vector<std::string> paths;
    for (int i = 0; i < kThreads * kFiles; ++i) paths.push_back(writeFile("f" + std::to_string(i) + ".cu", "x\n"));
    std::atomic<bool> done{false};
    std::thread flusher([&] {
        while (!done.load()) {
            dm_.flushDictionary(*logger_, "s1");
            dm_.flushSourceContent(*logger_, "s1");
        }
    });
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            // Each thread takes its own block of kFiles paths, so every path is interned exactly
            // once overall.
            for (int i = 0; i < kFiles; ++i) dm_.internSourceFile(paths[t * kFiles + i]);
        });
    for (auto& th : threads) th.join();
    done = true;
    flusher.join();
    // A last pair of flushes after the loop stops writes whatever the loop had not reached yet.
    dm_.flushDictionary(*logger_, "s1");
    dm_.flushSourceContent(*logger_, "s1");

    std::set<int64_t> announced;
    size_t contents = 0;
    // Lines are replayed in written order, and an id counts as known only after an earlier
    // dictionary line has named it.
    for (const auto& l : store_->lines()) {
        const json::JsonValue v = json::parseJson(l.text);
        if (v["type"].get_string() == "dictionary_update") {
            for (const auto& [id, text] : v["source_file_dict"]) announced.insert(std::stoll(id));
        } else {
            ++contents;
            EXPECT_TRUE(announced.count(v["source_file_id"].as_int())) << v["source_file_id"].as_int();
        }
    }
    // Every file holds one line, so there is one content line per file, and the count shows none
    // was lost or written twice.
    EXPECT_EQ(contents, paths.size());
}

// Each of these paths gives no content line, yet still gets a nonzero id and a dictionary entry;
// only the empty path is refused with id 0.
TEST_F(DictionaryManagerTest, UnreadablePathsGetAnIdButNoContent) {
    const std::string fifo = (dir_ / "pipe").string();
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);  // nobody writes: a blocking read would hang here
    const std::string paths[] = {(dir_ / "missing.cu").string(), dir_.string(), writeFile("empty.cu", ""), fifo,
                                 "/dev/zero"};
    dm_.reset(true);
    for (const auto& p : paths) EXPECT_GT(dm_.internSourceFile(p), 0u) << p;
    EXPECT_EQ(dm_.internSourceFile(""), 0u);

    // The flush returning at all shows the FIFO was not read with a blocking read, and the empty
    // store shows none of the paths produced content.
    dm_.flushSourceContent(*logger_, "s1");
    EXPECT_TRUE(store_->lines().empty());
    dm_.flushDictionary(*logger_, "s1");
    ASSERT_EQ(store_->lines().size(), 1u);
    // One entry per path; the empty path got 0 and has no entry.
    EXPECT_EQ(json::parseJson(store_->lines()[0].text)["source_file_dict"].size(), std::size(paths));

    // With collection off a readable file is not opened.
    store_->clear();
    dm_.reset(false);
    dm_.internSourceFile(writeFile("real.cu", "int x;\n"));
    dm_.flushSourceContent(*logger_, "s1");
    EXPECT_TRUE(store_->lines().empty());
}

// Builds a file 50 rows past kMaxSourceFileBytes, with every row 100 bytes long. The content must
// stop at the last whole row that fits: a limit of N bytes gives N/100 full rows and no partial
// one.
TEST_F(DictionaryManagerTest, LargeSourceFileIsCutAtALineBoundary) {
    const std::string row(99, 'x');  // 100 bytes per line with its line feed
    const size_t rows = DictionaryManager::kMaxSourceFileBytes / 100 + 50;
    std::string content;
    content.reserve(rows * 100);
    for (size_t i = 0; i < rows; ++i) content += row + "\n";
    dm_.reset(true);
    dm_.internSourceFile(writeFile("big.cu", content));
    dm_.flushDictionary(*logger_, "s1");
    store_->clear();
    dm_.flushSourceContent(*logger_, "s1");
    ASSERT_EQ(store_->lines().size(), 1u);
    json::JsonValue v = json::parseJson(store_->lines()[0].text);
    const auto& lines = v["lines"].get_array();
    EXPECT_EQ(lines.size(), DictionaryManager::kMaxSourceFileBytes / 100);
    // ASSERT stops at the first row that differs, so a cut-off row fails with a single message.
    for (const auto& l : lines) ASSERT_EQ(l.get_string(), row);
}

// A queued cubin is kept under its key, and later bytes for the same key are ignored until a flush
// takes the queue; after that the key is accepted again.
TEST_F(DictionaryManagerTest, CubinQueueKeepsFirstCopyPerCrc) {
    const uint8_t first[] = {1, 2, 3};
    const uint8_t second[] = {9};
    dm_.enqueueDisassembly(42, first, sizeof(first));
    // The same key 42 with other bytes is ignored, and key 43 is new, so two cubins are pending.
    dm_.enqueueDisassembly(42, second, sizeof(second));
    dm_.enqueueDisassembly(43, second, sizeof(second));
    EXPECT_EQ(dm_.pendingCubinCount(), 2u);
    dm_.flushDisassembly(*logger_, "s1");
    EXPECT_EQ(dm_.pendingCubinCount(), 0u);
    dm_.enqueueDisassembly(42, first, sizeof(first));  // accepted again after a flush took it
    EXPECT_EQ(dm_.pendingCubinCount(), 1u);
}

// Four threads intern overlapping names while a flusher runs. Each name must get one id, each of
// the ids 1 to 300 must be announced exactly once, and every id a thread received must map to the
// name it asked for.
TEST_F(DictionaryManagerTest, ConcurrentInterningHandsOutEachIdOnce) {
    dm_.reset(false);
    constexpr int kThreads = 4;
    constexpr int kNames = 300;
    std::vector<std::map<std::string, uint32_t>> seen(kThreads);
    std::atomic<bool> stop{false};
    std::thread flusher([&] {
        while (!stop.load()) dm_.flushDictionary(*logger_, "s1");
    });
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kNames; ++i) {
                // 7 and 300 share no factor, so each thread walks all 300 names, starting at
                // offset t*13. For example, thread 1 begins with k13, so the threads race for the
                // same names in different orders.
                const std::string name = "k" + std::to_string((i * 7 + t * 13) % kNames);
                seen[t][name] = dm_.internKernel(name);
            }
        });
    }
    for (auto& th : threads) th.join();
    stop = true;
    flusher.join();
    dm_.flushDictionary(*logger_, "s1");

    std::map<std::string, std::string> announced;
    for (const auto& line : store_->ofType("dictionary_update")) {
        for (const auto& [id, text] : line["kernel_dict"]) {
            // emplace fails if an id shows up in two dictionary lines, which would be an
            // announcement made twice.
            EXPECT_TRUE(announced.emplace(id, text.get_string()).second) << "id announced twice: " << id;
        }
    }
    ASSERT_EQ(announced.size(), static_cast<size_t>(kNames));
    for (int i = 1; i <= kNames; ++i) EXPECT_TRUE(announced.count(std::to_string(i))) << i;  // no gaps
    for (const auto& per_thread : seen) {
        for (const auto& [name, id] : per_thread) EXPECT_EQ(announced[std::to_string(id)], name);
    }
}

}  // namespace
}  // namespace mervo
