/*
 * Drives DictionaryManager's disassembly queue end to end. Cubins or AMD code objects are enqueued
 * by CRC, and flushDisassembly starts the tool off the calling thread. finishDisassembly waits a
 * bounded time, and the resulting JSON lines land in the store of a capturing logger. The fixture
 * installs a fake nvdisasm or llvm-objdump, as a shell script or as a symlink to the real tool,
 * under a per-test root and points CUDA_PATH or ROCM_PATH at it. SetUp points both variables at
 * empty directories, and TearDown restores what was saved. Cases that check what the user is told
 * on stderr run again in a child process, through RunTestInChild, and count lines in its captured
 * error output.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "child_run.h"
#include "core/capture_sink.h"
#include "core/util/debug_logger.h"
#include "core/dictionary_manager.h"
#include "json/json.h"

namespace mervo {
namespace {

namespace fs = std::filesystem;
using json::JsonValue;
using testing::CapturedLine;
using testing::CaptureStore;

// The smallest bytes taken for an AMD GPU code object: ELF magic and machine 0xE0.
std::vector<uint8_t> amdHeader() {
    std::vector<uint8_t> b(20, 0);
    b[0] = 0x7F;
    b[1] = 'E';
    b[2] = 'L';
    b[3] = 'F';
    // ELF keeps e_machine at offset 18, low byte first. Byte 19 stays 0, which IsAmdCodeObject
    // requires.
    b[18] = 0xE0;
    return b;
}

// Reads a whole file as raw bytes; a file that cannot be opened gives an empty vector.
std::vector<uint8_t> readBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

class FlushDisassemblyTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Every line the manager logs is kept in store_, with its channel, for the checks below.
        logger_ = testing::MakeCapturingLogger(store_);
        dir_ = fs::temp_directory_path() /
               ("mervo_flushdis_" + std::to_string(::getpid()) + "_" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::create_directories(dir_);
        // Saved before being overridden, so TearDown can put back the machine's own values.
        saveEnv("CUDA_PATH");
        saveEnv("ROCM_PATH");
        // Nothing of the machine's own toolkits takes part unless a test says so.
        ::setenv("CUDA_PATH", (dir_ / "no-cuda").c_str(), 1);
        ::setenv("ROCM_PATH", (dir_ / "no-rocm").c_str(), 1);
    }
    void TearDown() override {
        // Restores every variable saved through saveEnv, including those a test saves itself, such
        // as LD_PRELOAD.
        for (const auto& [name, value] : saved_env_) {
            if (value.first) {
                ::setenv(name.c_str(), value.second.c_str(), 1);
            } else {
                ::unsetenv(name.c_str());
            }
        }
        fs::remove_all(dir_);
    }

    // Keeps presence apart from value, so a variable that was unset is unset again instead of set
    // to empty. It must be called before the variable is first changed, because a second call for
    // the same name overwrites the first save.
    void saveEnv(const char* name) {
        const char* v = std::getenv(name);
        saved_env_[name] = {v != nullptr, v ? v : ""};
    }

    // Installs `target` (a path) or a script with `body` as the tool under a fresh root.
    void installTool(bool amd, const std::string& body, const std::string& target = {}) {
        // The roots "cuda" and "rocm" differ from the "no-cuda" and "no-rocm" that SetUp uses, so
        // removing them brings back the no-tool state.
        const fs::path root = dir_ / (amd ? "rocm" : "cuda");
        const fs::path tool = amd ? root / "llvm/bin/llvm-objdump" : root / "bin/nvdisasm";
        fs::create_directories(tool.parent_path());
        if (!target.empty()) {
            fs::create_symlink(target, tool);
        } else {
            std::ofstream(tool) << "#!/bin/sh\n" << body << "\n";
            ::chmod(tool.c_str(), 0755);
        }
        ::setenv(amd ? "ROCM_PATH" : "CUDA_PATH", root.c_str(), 1);
    }

    // A tool that prints the canned listing `text`.
    void cannedTool(bool amd, const std::string& text) {
        // The listing goes to a file and the script only cats it, so the text needs no shell
        // quoting.
        const fs::path out = dir_ / (amd ? "objdump.txt" : "nvdisasm.txt");
        std::ofstream(out) << text;
        installTool(amd, "exec cat '" + out.string() + "'");
    }

    // A CRC already queued is ignored until a flush has taken it; the first test below shows this.
    void enqueue(uint64_t crc, const std::vector<uint8_t>& bytes) { dm_.enqueueDisassembly(crc, bytes.data(), bytes.size()); }

    void flush() {
        // flushDisassembly starts the work and finishDisassembly waits for it for up to 60 s, so
        // every line is in the store once this returns.
        dm_.flushDisassembly(*logger_, "s1");
        dm_.finishDisassembly(*logger_, "s1", std::chrono::seconds(60));
        int status = 0;
        errno = 0;
        EXPECT_EQ(::waitpid(-1, &status, WNOHANG), -1) << "a child was left unreaped";
    }

    // function name -> entries of the "cubin_disassembly" lines written.
    std::map<std::string, JsonValue> disassemblyByFunction(uint64_t crc) {
        std::map<std::string, JsonValue> out;
        // Every "cubin_disassembly" line must be on the Device channel and carry session s1. Lines
        // of other CRCs are skipped, and a function met twice keeps its last entries.
        for (const auto& l : store_->lines()) {
            JsonValue v = json::parseJson(l.text);
            if (v["type"].get_string() != "cubin_disassembly") continue;
            EXPECT_EQ(l.channel, Channel::Device);
            EXPECT_EQ(v["session_id"].get_string(), "s1");
            if (v["cubin_crc"].as_uint64(0) != crc) continue;
            out[v["function_name"].get_string()] = v["entries"];
        }
        return out;
    }

    // id -> text of one section over every "dictionary_update" line.
    std::map<uint32_t, std::string> dictionary(const std::string& section) {
        std::map<uint32_t, std::string> out;
        for (const JsonValue& v : store_->ofType("dictionary_update"))
            for (const auto& [k, text] : v[section]) out[static_cast<uint32_t>(std::stoul(k))] = text.get_string();
        return out;
    }

    DictionaryManager dm_;
    std::shared_ptr<CaptureStore> store_;
    std::shared_ptr<Logger> logger_;
    fs::path dir_;
    // Variable name → (was set, value at save time).
    std::map<std::string, std::pair<bool, std::string>> saved_env_;
};

TEST_F(FlushDisassemblyTest, ToolGetsPrivateCopyOfFirstQueuedBytes) {
    // The tool reports what it was given, as instructions of one function.
    installTool(false,
                "echo 'fn:'\n"
                "echo \"  /*0000*/ ARG $1 ;\"\n"
                "echo \"  /*0010*/ PATH $2 ;\"\n"
                "echo \"  /*0020*/ MODE $(stat -c %a \"$2\") ;\"\n"
                "echo \"  /*0030*/ SIZE $(wc -c < \"$2\") ;\"\n"
                "echo 'no_instructions:'\n");
    enqueue(7, {1, 2, 3, 4, 5});
    // The tool should see 5 bytes, not 9.
    enqueue(7, {9, 9, 9, 9, 9, 9, 9, 9, 9});  // same CRC while queued: ignored
    flush();

    std::map<std::string, JsonValue> fns = disassemblyByFunction(7);
    ASSERT_EQ(fns.size(), 1u);  // a label without instructions writes nothing
    const JsonValue& e = fns["fn"];
    ASSERT_EQ(e.size(), 4u);
    EXPECT_EQ(e[0]["sass"].get_string(), "ARG --print-code");
    // Drops the "PATH " prefix, leaving the temporary file's path.
    const std::string path = e[1]["sass"].get_string().substr(5);
    EXPECT_EQ(path.rfind("/tmp/mervo_cubin_", 0), 0u) << path;
    EXPECT_FALSE(fs::exists(path)) << "temporary file left behind";
    EXPECT_EQ(e[2]["sass"].get_string(), "MODE 600");
    EXPECT_EQ(e[3]["sass"].get_string(), "SIZE 5");
    EXPECT_EQ(e[3]["pc"].as_uint64(0), 0x30u);
    EXPECT_EQ(store_->lines().size(), 1u);  // no dictionary or sample lines for a CUDA cubin

    // Taken once; accepted again after the flush.
    store_->clear();
    // A flush with nothing queued writes no lines.
    flush();
    EXPECT_TRUE(store_->lines().empty());
    // CRC 7 is accepted again once the earlier flush has taken it; the size of 1 shows the new
    // bytes were used.
    enqueue(7, {1});
    flush();
    EXPECT_EQ(disassemblyByFunction(7)["fn"][3]["sass"].get_string(), "SIZE 1");
}

// A cubin held in a spill file by its place only: the tool gets its bytes,
// read back when its turn comes, beside one queued by copy.
TEST_F(FlushDisassemblyTest, SpilledCubinsAreReadBackForTheTool) {
    installTool(false,
                "echo 'fn:'\n"
                "echo \"  /*0000*/ CK $(cksum < \"$2\") ;\"\n");
    // append reports the offset of each blob: the first is 3000 bytes long, so the second starts
    // at 3000.
    auto spill = std::make_shared<CubinSpill>();
    const std::vector<uint8_t> first(3000, 7), second = {1, 2, 3, 4, 5, 6};
    uint64_t at1 = 0, at2 = 0;
    ASSERT_TRUE(spill->append(first.data(), first.size(), &at1));
    ASSERT_TRUE(spill->append(second.data(), second.size(), &at2));
    EXPECT_EQ(at2, first.size());
    // Queued by place and size only, beside CRC 12, which holds the same six bytes queued from
    // memory.
    dm_.enqueueDisassembly(11, SpilledCubin{spill, at2, second.size()});
    enqueue(12, second);
    spill.reset();  // the queue holds the file
    flush();
    const std::string a = disassemblyByFunction(11)["fn"][0]["sass"].get_string();
    const std::string b = disassemblyByFunction(12)["fn"][0]["sass"].get_string();
    // cksum prints "crc size", so a size of 6 shows only the second blob was handed over. Equal
    // lines for CRC 11 and 12 show the bytes match.
    EXPECT_NE(a.find(" 6"), std::string::npos) << a;  // cksum's "crc size"
    EXPECT_EQ(a, b);
}

TEST_F(FlushDisassemblyTest, TheToolGetsTheEnvironmentLessThePreloadAndOurSettings) {
    // Saved so that TearDown removes these settings again.
    saveEnv("LD_PRELOAD");
    saveEnv("MERVO_PROFILING_ENGINE");
    ::setenv("LD_PRELOAD", "libm.so.6", 1);
    ::setenv("MERVO_PROFILING_ENGINE", "PcSampling", 1);
    installTool(false,
                "echo 'fn:'\n"
                "echo \"  /*0000*/ PRELOAD ${LD_PRELOAD-unset} ;\"\n"
                "echo \"  /*0010*/ OURS $(env | grep -c '^MERVO_') ;\"\n"
                "echo \"  /*0020*/ CUDA ${CUDA_PATH:+set} ;\"\n");
    enqueue(5, {1, 2});
    flush();
    const JsonValue e = disassemblyByFunction(5)["fn"];
    ASSERT_EQ(e.size(), 3u);
    EXPECT_EQ(e[0]["sass"].get_string(), "PRELOAD unset");
    EXPECT_EQ(e[1]["sass"].get_string(), "OURS 0");
    EXPECT_EQ(e[2]["sass"].get_string(), "CUDA set");  // everything else stays
}

// Each case starts from no tool at either root and an empty store, and installs only its own
// script.
TEST_F(FlushDisassemblyTest, MissingOrFailingToolWritesNothing) {
    struct Case {
        const char* name;
        bool amd;
        const char* script;  // null: no tool installed
    };
    const Case cases[] = {
        {"no nvdisasm", false, nullptr},
        {"no llvm-objdump", true, nullptr},
        {"nvdisasm fails", false, "echo 'error: bad cubin' >&2; exit 1"},
        {"nothing parsable", true, "echo 'garbage'; echo '<<>>:'"},
    };
    for (const Case& c : cases) {
        store_->clear();
        fs::remove_all(dir_ / "cuda");
        fs::remove_all(dir_ / "rocm");
        ::setenv("CUDA_PATH", (dir_ / "no-cuda").c_str(), 1);
        ::setenv("ROCM_PATH", (dir_ / "no-rocm").c_str(), 1);
        if (c.script) installTool(c.amd, c.script);
        enqueue(1, c.amd ? amdHeader() : std::vector<uint8_t>{'x', 'y'});
        flush();
        EXPECT_TRUE(store_->lines().empty()) << c.name;
        // Nothing is left queued even when the tool is missing or fails.
        EXPECT_EQ(dm_.pendingCubinCount(), 0u) << c.name;
    }
}

// No tool where the lookup looks: one line per session and kind of tool,
// with debug output off, naming the path it looked at and how it came to it.
TEST_F(FlushDisassemblyTest, NoDisassemblerIsToldOncePerSessionNamingWhereItLooked) {
    struct Case {
        const char* name;
        bool amd;
        bool from_env;  // the root variable set (to a directory without the tool)
    };
    const Case cases[] = {{"cuda_path", false, true}, {"rocm_path", true, true}, {"default", false, false}};
    // In the child run only the named case runs, and it returns at once; the parent runs below and
    // spawns one child per case.
    if (const char* which = testing::ChildCase()) {
        for (const Case& c : cases) {
            if (std::string(c.name) != which) continue;
            // This process's own directory is not the parent's: the root the parent names is used.
            if (c.from_env) {
                ::setenv(c.amd ? "ROCM_PATH" : "CUDA_PATH", std::getenv("MERVO_TEST_ROOT"), 1);
            } else {
                ::unsetenv("CUDA_PATH");
            }
            // Three sessions, s1, s1 and s2, with two cubins each. Only two lines are expected, so
            // neither the second cubin nor the repeated s1 adds one.
            for (const char* session : {"s1", "s1", "s2"}) {
                enqueue(1, c.amd ? amdHeader() : std::vector<uint8_t>{'x', 'y'});
                enqueue(2, c.amd ? amdHeader() : std::vector<uint8_t>{'x', 'z'});
                dm_.flushDisassembly(*logger_, session);
                dm_.finishDisassembly(*logger_, session, std::chrono::seconds(60));
            }
            EXPECT_TRUE(store_->lines().empty());
        }
        return;
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The default case can only test a missing tool where none is installed at the default
        // place.
        if (!c.from_env && ::access("/usr/local/cuda/bin/nvdisasm", X_OK) == 0) continue;  // found there
        const std::string root = (dir_ / (c.amd ? "no-rocm" : "no-cuda")).string();
        const std::string tool = c.amd ? root + "/llvm/bin/llvm-objdump" : root + "/bin/nvdisasm";
        const testing::ChildOutcome child = testing::RunTestInChild(c.name, (dir_ / "err.txt").string(),
                                                                    {{"MERVO_TEST_ROOT", root}});
        ASSERT_TRUE(child.exited && child.code == 0) << child.err;
        // The text names the path looked at and how it was reached: from ROCM_PATH, from
        // CUDA_PATH, or the default when CUDA_PATH is unset.
        const std::string told = c.amd ? "[MERVO] no disassembler at " + tool + " (from ROCM_PATH): "
                                 : c.from_env ? "[MERVO] no disassembler at " + tool + " (from CUDA_PATH): "
                                              : std::string("[MERVO] no disassembler at /usr/local/cuda/bin/nvdisasm "
                                                            "(CUDA_PATH is not set: the default place): ");
        EXPECT_EQ(testing::CountOf(child.err, told), 2u) << child.err;  // sessions s1 and s2
        EXPECT_EQ(testing::CountOf(child.err, "\n"), 2u) << child.err;
        // The line goes on to tell the user which variable to set.
        EXPECT_NE(child.err.find(c.amd ? "set ROCM_PATH" : "set CUDA_PATH to a directory holding bin/nvdisasm"),
                  std::string::npos)
            << child.err;
    }
}

// A disassembler that fails: one line per session at its end, debug output
// off, with how many cubins it failed on and how the first failed (its exit
// status and first line of error output). A session it did not fail in says nothing.
TEST_F(FlushDisassemblyTest, AFailingDisassemblerIsToldOncePerSessionWithItsFirstError) {
    struct Case {
        const char* name;
        const char* script;
        const char* how;
    };
    const Case cases[] = {
        {"status", "echo >&2; echo '  nvdisasm fatal : Input file is not a valid ELF' >&2; echo more >&2; exit 1",
         "exit status 1: nvdisasm fatal : Input file is not a valid ELF"},
        {"signal", "kill -SEGV $$", "ended by signal 11, nothing on its standard error"},
        {"escape", "printf 'bad\\033[2Jcubin\\n' >&2; exit 2", "exit status 2: bad\\x1b[2Jcubin"},
    };
    if (const char* which = testing::ChildCase()) {
        for (const Case& c : cases) {
            if (std::string(c.name) != which) continue;
            installTool(false, c.script);
            // s1 fails on CRCs 10–12 and s2 on CRC 10 again, which is accepted because s1 was
            // flushed. So the lines should say "3 cubins" and "1 cubin".
            for (const auto& [session, cubins] : {std::pair{"s1", 3}, std::pair{"s2", 1}}) {
                for (int i = 0; i < cubins; ++i) enqueue(10 + i, std::vector<uint8_t>{'x', static_cast<uint8_t>(i)});
                dm_.flushDisassembly(*logger_, session);
                dm_.finishDisassembly(*logger_, session, std::chrono::seconds(60));
            }
            // s3, with a working tool, should add nothing to stderr.
            cannedTool(false, "f:\n  /*0000*/ EXIT ;\n");  // a session where it works
            enqueue(20, {'y'});
            dm_.flushDisassembly(*logger_, "s3");
            dm_.finishDisassembly(*logger_, "s3", std::chrono::seconds(60));
        }
        return;
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const testing::ChildOutcome child = testing::RunTestInChild(c.name, (dir_ / "err.txt").string());
        ASSERT_TRUE(child.exited && child.code == 0) << child.err;
        for (const auto& [count, cubins] : {std::pair{3, "3 cubins"}, std::pair{1, "1 cubin"}}) {
            // The child's own directory holds the tool.
            const std::string told = std::string("/cuda/bin/nvdisasm failed on ") + cubins +
                                     " of this session (the first: " + c.how + "), so ";
            EXPECT_EQ(testing::CountOf(child.err, told), 1u) << count << "\n" << child.err;
        }
        EXPECT_EQ(testing::CountOf(child.err, "\n"), 2u) << child.err;  // sessions s1 and s2
        EXPECT_EQ(testing::CountOf(child.err, "[MERVO] the disassembler /"), 2u) << child.err;
        // The raw escape byte from the script must not reach the terminal.
        EXPECT_EQ(child.err.find('\x1b'), std::string::npos) << child.err;
    }
}

TEST_F(FlushDisassemblyTest, DiagnosticLineCountsParsedFunctions) {
    struct Case {
        bool amd;
        const char* script;  // null: no tool
        uint64_t crc;
        const char* line;
    };
    const Case cases[] = {
        {false, "printf 'a:\\n /*0000*/ EXIT ;\\nb:\\n'", 7, "[MERVO] [flushDisassembly] parsed 2 functions from cubin crc=7\n"},
        {true, nullptr, 8, ""},  // no tool: nothing parsed, and the user is told on stderr instead
    };
    // This setting is shared by the whole process; it is switched off at the end, and the body
    // uses only EXPECTs, so that point is always reached.
    DebugLogger::setEnabled(true);
    for (const Case& c : cases) {
        if (c.script) installTool(c.amd, c.script);
        enqueue(c.crc, c.amd ? amdHeader() : std::vector<uint8_t>{1});
        ::testing::internal::CaptureStdout();
        ::testing::internal::CaptureStderr();
        flush();
        // Stderr is captured only to keep the no-tool message for the user out of the test output.
        EXPECT_EQ(::testing::internal::GetCapturedStdout(), c.line);
        (void)::testing::internal::GetCapturedStderr();
    }
    DebugLogger::setEnabled(false);
}

TEST_F(FlushDisassemblyTest, AmdSourceCommentsGiveInstructionPresenceRows) {
    const fs::path user = dir_ / "k.hip";
    std::ofstream(user) << "line one\nline two\n";
    const std::string sys = "/opt/rocm/include/hip/amd_detail/x.h";
    cannedTool(true,
               "Disassembly of section .text:\n"
               "0000000000001000 <kern>:\n"
               "\ts_mov_b32 s0, 0 // 000000001000: BE800080\n"  // before any source comment
               "; " + sys + ":10\n"
               "\tv_mov_b32 v0, 1 // 000000001004: 7E000281\n"
               "\tv_mov_b32 v0, 2 // 000000001008: 7E000282\n"
               "\tv_mov_b32 v0, 3 // 00000000100C: 7E000283\n"
               "; " + user.string() + ":2\n"
               "\tglobal_store_dword v[0:1], v2, off // 000000001010: DC708000 007F0200\n"
               "\ts_nop 0 // 000000001018: BF800000\n"
               "\ts_code_end // 00000000101C: BF9F0000\n"
               "0000000000002000 <pad_only>:\n"
               "; " + user.string() + ":1\n"
               "\ts_nop 0 // 000000002000: BF800000\n");
    enqueue(99, amdHeader());
    flush();

    // Every instruction is listed, attributed or not, padding included.
    std::map<std::string, JsonValue> fns = disassemblyByFunction(99);
    ASSERT_EQ(fns.size(), 2u);
    const JsonValue& k = fns["kern"];
    // The three v_mov_b32 lines fold into one entry with count 3, keeping the first one's text, so
    // six instructions give five entries. The last pc is 0x101C - 0x1000.
    ASSERT_EQ(k.size(), 5u);
    EXPECT_EQ(k[1]["sass"].get_string(), "v_mov_b32 v0, 1");
    EXPECT_EQ(k[1]["count"].as_uint64(0), 3u);
    EXPECT_EQ(k[3]["sass"].get_string(), "s_nop 0");
    EXPECT_EQ(k[4]["pc"].as_uint64(0), 0x1Cu);

    // The ids are announced before the rows that use them.
    const std::vector<std::string> types = store_->types();
    const auto dict_at = std::find(types.begin(), types.end(), "dictionary_update");
    const auto content_at = std::find(types.begin(), types.end(), "source_file_content");
    const auto rows_at = std::find(types.begin(), types.end(), "profile_sample_batch");
    ASSERT_NE(rows_at, types.end());
    EXPECT_LT(dict_at, content_at);
    EXPECT_LT(content_at, rows_at);
    EXPECT_EQ(std::count(types.begin(), types.end(), "profile_sample_batch"), 1);  // pad_only writes none

    const std::map<uint32_t, std::string> files = dictionary("source_file_dict");
    const std::map<uint32_t, std::string> functions = dictionary("function_dict");
    const std::map<uint32_t, std::string> metrics = dictionary("metric_dict");
    std::map<std::string, uint32_t> file_id;
    for (const auto& [id, path] : files) file_id[path] = id;
    // Both attributed files get ids, the header as well as the user file.
    ASSERT_EQ(file_id.size(), 2u);
    ASSERT_EQ(metrics.size(), 1u);
    EXPECT_EQ(metrics.begin()->second, "isa_inst_present");
    // A user file wins the function key over more lines from a system header.
    std::set<std::string> keys;
    for (const auto& [id, key] : functions) keys.insert(key);
    // The function key is "name@file" with the primary source file, so 3 header lines lose to 1
    // user line.
    EXPECT_EQ(keys, (std::set<std::string>{"kern@" + user.string(), "pad_only@" + user.string()}));
    uint32_t kern_id = 0;
    for (const auto& [id, key] : functions)
        if (key == "kern@" + user.string()) kern_id = id;

    const std::vector<CapturedLine> all = store_->lines();
    const CapturedLine& batch_line = all[static_cast<size_t>(rows_at - types.begin())];
    // The row batch goes to Channel::All, while disassembly lines go to Channel::Device.
    EXPECT_EQ(batch_line.channel, Channel::All);
    const JsonValue batch = json::parseJson(batch_line.text);
    const uint64_t batch_id = batch["batch_id"].as_uint64(0);
    EXPECT_TRUE(batch_id == 1000001 || batch_id == 1000002) << batch_id;  // pad_only consumed the other
    EXPECT_EQ(batch["columns"].size(), 12u);
    const uint32_t m = metrics.begin()->first;
    const uint32_t s = file_id[sys], u = file_id[user.string()];
    // Column 3 holds the function id, 4 the pc from the function's base, 5 the metric, 10 the file
    // id and 11 the source line.
    const std::vector<std::vector<uint64_t>> want = {
        {0, 0, 0, kern_id, 4, m, 1, 0, 2, 0, s, 10},
        {0, 0, 0, kern_id, 8, m, 1, 0, 2, 0, s, 10},
        {0, 0, 0, kern_id, 12, m, 1, 0, 2, 0, s, 10},
        {0, 0, 0, kern_id, 16, m, 1, 0, 2, 0, u, 2},
    };
    const JsonValue& rows = batch["rows"];
    ASSERT_EQ(rows.size(), want.size());
    for (size_t r = 0; r < want.size(); ++r)
        for (size_t c = 0; c < want[r].size(); ++c) EXPECT_EQ(rows[r][c].as_uint64(99), want[r][c]) << r << "," << c;
}

TEST_F(FlushDisassemblyTest, AmdWithoutSourceCommentsInternsNothing) {
    // The only source comment is relative, so no instruction is attributed.
    cannedTool(true,
               "0000000000000000 <plain>:\n"
               "; relative/k.hip:3\n"
               "\ts_endpgm // 000000000000: BF810000\n");
    enqueue(5, amdHeader());
    flush();
    EXPECT_EQ(store_->types(), std::vector<std::string>{"cubin_disassembly"});
    EXPECT_EQ(dm_.internMetric("isa_inst_present"), 1u);  // was not interned before
}

TEST_F(FlushDisassemblyTest, SyntheticBatchIdsKeepGrowingAcrossResets) {
    cannedTool(true,
               "0000000000000000 <f>:\n"
               "; /src/f.hip:1\n"
               "\ts_endpgm // 000000000000: BF810000\n");
    std::vector<uint64_t> ids;
    for (int cycle = 0; cycle < 2; ++cycle) {
        // Dictionaries are reset before each cycle, yet the synthetic batch id does not restart:
        // the first batch is 1000001 and the next 1000002.
        dm_.reset(false);
        store_->clear();
        enqueue(5, amdHeader());
        flush();
        const std::vector<JsonValue> batches = store_->ofType("profile_sample_batch");
        ASSERT_EQ(batches.size(), 1u);
        ids.push_back(batches[0]["batch_id"].as_uint64(0));
    }
    EXPECT_EQ(ids, (std::vector<uint64_t>{1000001, 1000002}));
}

TEST_F(FlushDisassemblyTest, RealNvdisasmOnNvccCubin) {
#if defined(MERVO_TEST_CUBIN) && defined(MERVO_TEST_NVDISASM)
    // A symlink to the real tool found at configure time, not a script.
    installTool(false, "", MERVO_TEST_NVDISASM);
    enqueue(123, readBytes(MERVO_TEST_CUBIN));
    flush();
    std::map<std::string, JsonValue> fns = disassemblyByFunction(123);
    ASSERT_EQ(fns.size(), 2u);
    ASSERT_TRUE(fns.count("_Z5scalePff") && fns.count("_Z3addPfPKfi"));
    for (const auto& [name, entries] : fns) {
        ASSERT_GT(entries.size(), 1u) << name;
        EXPECT_EQ(entries[0]["pc"].as_uint64(1), 0u) << name;
        EXPECT_EQ(entries[0]["sass"].get_string().rfind("MOV R1, c[0x0][0x28]", 0), 0u) << name;
        // 16-byte instructions: each entry starts where the previous run ends.
        bool padded = false;
        // Each pc should be the previous entry's pc plus 16 bytes times its count. For example, a
        // NOP entry at 0x80 with count 3 puts the next entry at 0x80 + 48 = 0xB0.
        for (size_t i = 1; i < entries.size(); ++i) {
            const uint64_t run = entries[i - 1].contains("count") ? entries[i - 1]["count"].as_uint64(0) : 1;
            EXPECT_EQ(entries[i]["pc"].as_uint64(0), entries[i - 1]["pc"].as_uint64(0) + 16 * run) << name << " #" << i;
            const std::string sass = entries[i]["sass"].get_string();
            EXPECT_EQ(sass.find_first_of(";\r\n"), std::string::npos) << sass;
            if (sass == "NOP" && entries[i].contains("count")) padded = true;
        }
        EXPECT_TRUE(padded) << name << ": the trailing NOPs should fold into one entry";
    }
#else
    GTEST_SKIP() << "nvcc or nvdisasm not found at configure time";
#endif
}

TEST_F(FlushDisassemblyTest, RealLlvmObjdumpOnClangCodeObject) {
#if defined(MERVO_TEST_AMD_OBJECT) && defined(MERVO_TEST_LLVM_OBJDUMP)
    installTool(true, "", MERVO_TEST_LLVM_OBJDUMP);
    // The manager is reset before this real run, as the synthetic-id case does between cycles.
    dm_.reset(true);
    enqueue(321, readBytes(MERVO_TEST_AMD_OBJECT));
    flush();
    std::map<std::string, JsonValue> fns = disassemblyByFunction(321);
    ASSERT_EQ(fns.count("scale"), 1u);
    EXPECT_EQ(fns["scale"][0]["pc"].as_uint64(1), 0u);

    const std::map<uint32_t, std::string> files = dictionary("source_file_dict");
    ASSERT_EQ(files.size(), 1u);
    // The single file recorded is the canonical path of the built source.
    EXPECT_EQ(files.begin()->second, fs::canonical(MERVO_TEST_AMD_SOURCE).string());
    const std::vector<JsonValue> content = store_->ofType("source_file_content");
    ASSERT_EQ(content.size(), 1u);
    EXPECT_EQ(content[0]["lines"].size(), 4u);
    const std::vector<JsonValue> batches = store_->ofType("profile_sample_batch");
    ASSERT_EQ(batches.size(), 1u);
    std::set<uint64_t> lines;
    // Column 11 of each row is the source line, and no row may point beyond the source's 4 lines.
    for (const JsonValue& row : batches[0]["rows"].get_array()) lines.insert(row[11].as_uint64(0));
    EXPECT_TRUE(lines.count(3)) << "the line doing the work has instructions";
    EXPECT_LE(*lines.rbegin(), 4u);
#else
    GTEST_SKIP() << "clang or llvm-objdump not found at configure time";
#endif
}

// The tool runs on the manager's own thread: the flushing thread (the
// collector) goes on while it works, and the lines come once it is done.
TEST_F(FlushDisassemblyTest, TheToolRunsOffTheFlushingThread) {
    const fs::path gate = dir_ / "gate";
    installTool(false, "while [ ! -e '" + gate.string() + "' ]; do sleep 0.01; done\n"
                       "echo 'fn:'; echo '  /*0000*/ EXIT ;'");
    enqueue(3, {1, 2, 3});
    // The script loops until the gate file exists, so the lines can only come after it is created.
    dm_.flushDisassembly(*logger_, "s1");  // returns with the tool still waiting for the gate
    EXPECT_TRUE(store_->lines().empty());
    std::ofstream(gate) << "open";
    // Creating the gate lets the tool finish, and finishDisassembly then waits for its lines.
    dm_.finishDisassembly(*logger_, "s1", std::chrono::seconds(60));
    EXPECT_EQ(disassemblyByFunction(3).size(), 1u);
}

// The end of a session waits a bounded time: a tool that never ends is killed,
// the cubins behind it are dropped with an error line, and the next flush works.
TEST_F(FlushDisassemblyTest, FinishingWaitsABoundedTimeThenKillsTheTool) {
    const fs::path pid = dir_ / "pid";
    // exec makes the recorded pid the sleeping process itself.
    installTool(false, "echo $$ > '" + pid.string() + "'; exec sleep 1000");
    enqueue(4, {4});
    enqueue(5, {5});
    dm_.flushDisassembly(*logger_, "s1");
    DebugLogger::setEnabled(true);
    ::testing::internal::CaptureStderr();
    // 300 ms is far shorter than the sleep, so the wait must end by killing the tool.
    dm_.finishDisassembly(*logger_, "s1", std::chrono::milliseconds(300));
    const std::string err = ::testing::internal::GetCapturedStderr();
    DebugLogger::setEnabled(false);
    // The debug line counts only the cubin behind the running one. The user line below counts
    // both: the killed one and the one never started.
    EXPECT_NE(err.find("disassembly unfinished after 300 ms at the end of the session: the running tool is killed, 1 "
                       "more cubins are not disassembled"),
              std::string::npos)
        << err;
    // Said to the user too, with the count of what is left.
    EXPECT_NE(err.find("[MERVO] 2 cubins are not disassembled: the end of the session waits 300 ms"), std::string::npos)
        << err;
    EXPECT_TRUE(store_->lines().empty());
    int status = 0;
    EXPECT_EQ(::waitpid(-1, &status, WNOHANG), -1) << "a child was left unreaped";

    // The queue and its thread must still work after the kill: a new tool, a new cubin and a full
    // flush give one function.
    cannedTool(false, "g:\n /*0000*/ EXIT ;\n");
    enqueue(6, {6});
    flush();
    EXPECT_EQ(disassemblyByFunction(6).size(), 1u);
}

}  // namespace
}  // namespace mervo
