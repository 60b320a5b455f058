/*
 * Checks the disassembly helpers: two line parsers that turn nvdisasm-style and objdump-style
 * listings into per-function instruction lists, the choice of tool from an ELF header and from
 * CUDA_PATH or ROCM_PATH, the choice of a primary source file, the JSON line builder, and RunTool,
 * which runs a program as a child and hands back its standard output in pieces. A shared template
 * feeds each parser one line at a time and then moves its function map out. RunTool cases build
 * small shell scripts in a per-test temporary directory. After every run they check that the
 * process has no child left, reaped or not.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "core/disasm/cubin_disassembly.h"

namespace mervo::disasm {
namespace {

namespace fs = std::filesystem;

// Works for any parser with parseLine and functions(). std::getline splits only at "\n", so a line
// ending in "\r\n" reaches the parser with its "\r", and the listings below rely on the parser
// trimming it.
template <typename Parser>
FunctionMap parse(const std::string& text) {
    Parser parser;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) parser.parseLine(line);
    return std::move(parser.functions());
}

// One expected instruction. file and line default to empty and 0, which is what an instruction
// without source attribution holds; the nvdisasm cases never set them.
struct Want {
    uint32_t pc;
    std::string sass;
    std::string file = {};
    uint32_t line = 0;
};

// The ASSERTs return only from this helper on a missing function or a wrong length, so the calling
// test goes on to its next check. Entries are compared in order, field by field.
void expectList(const FunctionMap& map, const std::string& fn, const std::vector<Want>& want) {
    auto it = map.find(fn);
    ASSERT_NE(it, map.end()) << fn;
    ASSERT_EQ(it->second.size(), want.size()) << fn;
    for (size_t i = 0; i < want.size(); ++i) {
        EXPECT_EQ(it->second[i].pc, want[i].pc) << fn << " #" << i;
        EXPECT_EQ(it->second[i].sass, want[i].sass) << fn << " #" << i;
        EXPECT_EQ(it->second[i].source_file, want[i].file) << fn << " #" << i;
        EXPECT_EQ(it->second[i].source_line, want[i].line) << fn << " #" << i;
    }
}

TEST(NvdisasmParserTest, ReadsLabelsAndInstructions) {
    const std::string listing =
        "\t.target\tsm_80\n"
        "        /*0000*/  BEFORE ANY LABEL ;\n"
        "//--------------------- .text._Z3addPfPKfi        --------------------------\n"
        "\t.section\t.text._Z3addPfPKfi,\"ax\",@progbits\n"
        "        .global         _Z3addPfPKfi\n"
        "_Z3addPfPKfi:\n"
        ".text._Z3addPfPKfi:\n"
        "        /*0000*/                   MOV R1, c[0x0][0x28] ;\n"
        ".L_x_2:\n"
        "        /*0050*/               @P0 EXIT ;\r\n"
        "        /*0a30*/                   IMAD.MOV.U32 R1, RZ, RZ, c[0x0][0x28] ;\n"
        "\t/*0a40*/\tNOP; ; ;\n"
        "        /* note */ SKIPPED ;\n"
        "        /*zz*/ SKIPPED ;\n"
        "        /*0a50*/   \t \n"
        "        /*0a60 SKIPPED no close\n"
        "        /*1ffffffffffffffffff*/ SKIPPED overflow ;\n"
        "        /*100000a70*/ WRAPPED ;\n"
        "        MOV R0, R1 ;\n"
        "// not a label:\n"
        "empty_kernel:\n"
        "_Z5scalePff:\n"
        "        /*0000*/                   S2R R2, SR_TID.X ;\n"
        "_Z3addPfPKfi:\n"
        "        /*0b00*/                   BRA `(.L_x_0);\n";
    const FunctionMap map = parse<NvdisasmParser>(listing);
    EXPECT_EQ(map.size(), 3u);  // a comment ending in ":" is no label
    // Each sass has its trailing ";" runs and blanks removed, so "NOP; ; ;" becomes "NOP". 2608 is
    // 0xa30 written in decimal.
    expectList(map, "_Z3addPfPKfi",
               {{0, "MOV R1, c[0x0][0x28]"},
                {0x50, "@P0 EXIT"},
                {2608, "IMAD.MOV.U32 R1, RZ, RZ, c[0x0][0x28]"},
                {0xa40, "NOP"},
                {0xa70, "WRAPPED"},
                {0xb00, "BRA `(.L_x_0)"}});
    expectList(map, "_Z5scalePff", {{0, "S2R R2, SR_TID.X"}});
    // A label with no instructions is still in the map, as an empty list.
    expectList(map, "empty_kernel", {});
}

TEST(ObjdumpParserTest, ReadsFunctionsAddressesAndSourceComments) {
    // A header "hex <name>:" opens a function, and each pc is its address minus that base (0x1908
    // - 0x1900 = 8). A "; path:N" line sets the source of the instructions that follow, but only
    // for an absolute path with a numeric line. The split is at the last colon, so "/a:b/c.hip:9"
    // keeps its inner colon. A "\r", the "// address: encoding" tail and surrounding blanks are
    // cut from each instruction.
    const std::string listing =
        "\n"
        "k.o:\tfile format elf64-amdgpu\n"
        "\ts_nop 0  // 000000000000: BF800000\n"  // before any function
        "Disassembly of section .text:\n"
        "\n"
        "0000000000001900 <_Z5scalePf>:\n"
        "; _Z5scalePf():\n"
        "\ts_mov_b32 s0, 0  // 000000001900: BE800080\n"
        "; /home/u/scale.hip:12\n"
        "\ts_load_dwordx2 s[0:1], s[4:5], 0x0                         // 000000001908: C0060002 00000000\r\n"
        "; relative/path.hip:13\n"
        "; /home/u/scale.hip:notanumber\n"
        ";/opt/rocm/include/hip/amd_detail/x.h:7\n"
        "\tv_mov_b32 v0, s0 // 00000000190C: 7E000200\n"
        "\tno marker here\n"
        "\tv_nop // 00000000191Z\n"
        "\t   // 000000001910: 00000000\n"
        "  ; /a:b/c.hip:9\n"
        "\ts_endpgm // 000000001914: BF810000\n"
        "zzzz <bad_base>:\n"
        "\ts_code_end // 000000000010: BF9F0000\n"
        "0000000000002000 <_Z5scalePf>:\n"
        "\ts_nop 0 // 000000001FFC: BF800000\n";
    // A header whose address is not hex still opens its function, with pcs counted from 0 (0x10
    // stays 0x10).
    const FunctionMap map = parse<ObjdumpParser>(listing);
    EXPECT_EQ(map.size(), 2u);
    expectList(map, "_Z5scalePf",
               {{0, "s_mov_b32 s0, 0"},
                {8, "s_load_dwordx2 s[0:1], s[4:5], 0x0", "/home/u/scale.hip", 12},
                {12, "v_mov_b32 v0, s0", "/opt/rocm/include/hip/amd_detail/x.h", 7},
                {20, "s_endpgm", "/a:b/c.hip", 9},
                // Met again with a new base: the source resets and the pc wraps at 32 bits.
                {0xFFFFFFFCu, "s_nop 0"}});
    expectList(map, "bad_base", {{0x10, "s_code_end"}});
}

TEST(DisassemblerChoiceTest, AmdOnlyForElfOfMachineE0) {
    // Builds a zero-filled buffer with the ELF magic cut to size. The two machine bytes at offsets
    // 18 and 19 (low byte first) are written only when the buffer can hold them.
    auto elf = [](size_t size, uint8_t machine_lo, uint8_t machine_hi) {
        std::vector<uint8_t> b(size, 0);
        const uint8_t magic[] = {0x7F, 'E', 'L', 'F'};
        for (size_t i = 0; i < 4 && i < size; ++i) b[i] = magic[i];
        if (size > 19) {
            b[18] = machine_lo;
            b[19] = machine_hi;
        }
        return b;
    };
    struct Case {
        const char* name;
        std::vector<uint8_t> bytes;
        bool amd;
    };
    // Correct machine bytes, but the second magic byte is wrong, so only the magic check can
    // reject it.
    std::vector<uint8_t> not_elf = elf(64, 0xE0, 0);
    not_elf[1] = 'X';
    const Case cases[] = {
        {"amd header", elf(20, 0xE0, 0), true},
        {"19 bytes", elf(19, 0xE0, 0), false},
        {"cuda machine 190", elf(64, 0xBE, 0), false},
        {"x86-64", elf(64, 0x3E, 0), false},
        {"machine high byte set", elf(64, 0xE0, 1), false},
        {"not elf", not_elf, false},
        {"empty", {}, false},
    };
    // Only an ELF of at least 20 bytes with machine byte 18 equal to 0xE0 and byte 19 zero counts
    // as AMD.
    for (const Case& c : cases) EXPECT_EQ(IsAmdCodeObject(c.bytes), c.amd) << c.name;
}

// Restores one environment variable when the guard leaves scope: to its value at construction if
// it was set, otherwise by unsetting it. name_ is kept as a pointer, so the string passed in must
// outlive the guard; here it is a literal.
class EnvGuard {
public:
    explicit EnvGuard(const char* name) : name_(name) {
        const char* v = std::getenv(name);
        had_ = v != nullptr;
        if (had_) old_ = v;
    }
    ~EnvGuard() {
        if (had_) {
            ::setenv(name_, old_.c_str(), 1);
        } else {
            ::unsetenv(name_);
        }
    }
    // A null value unsets the variable, which is how the cases below test an absent root.
    void set(const char* value) {
        if (value == nullptr) {
            ::unsetenv(name_);
        } else {
            ::setenv(name_, value, 1);
        }
    }

private:
    const char* name_;
    bool had_ = false;
    std::string old_;
};

TEST(DisassemblerChoiceTest, ToolPathFromEnvironment) {
    EnvGuard cuda("CUDA_PATH");
    EnvGuard rocm("ROCM_PATH");
    struct Case {
        const char* value;
        bool amd;
        const char* path;
    };
    // An unset or empty root falls back to the default directory. Otherwise the tool is found at
    // root + "/bin/nvdisasm" or root + "/llvm/bin/llvm-objdump".
    const Case cases[] = {
        {nullptr, false, "/usr/local/cuda/bin/nvdisasm"},
        {"", false, "/usr/local/cuda/bin/nvdisasm"},
        {"/opt/cuda-13", false, "/opt/cuda-13/bin/nvdisasm"},
        {nullptr, true, "/opt/rocm/llvm/bin/llvm-objdump"},
        {"", true, "/opt/rocm/llvm/bin/llvm-objdump"},
        {"/opt/rocm-6.1", true, "/opt/rocm-6.1/llvm/bin/llvm-objdump"},
    };
    for (const Case& c : cases) {
        (c.amd ? rocm : cuda).set(c.value);
        EXPECT_EQ(DisassemblerPath(c.amd), c.path) << (c.value ? c.value : "(unset)");
    }
}

TEST(PrimarySourceFileTest, UserFilesWinThenCounts) {
    auto list = [](std::vector<std::pair<std::string, int>> files) {
        std::vector<Instruction> out;
        for (const auto& [file, n] : files)
            for (int i = 0; i < n; ++i) out.push_back({0, "v_nop", file, 1});
        return out;
    };
    struct Case {
        const char* name;
        std::vector<Instruction> ins;
        std::string primary;
    };
    std::vector<Instruction> unattributed = list({{"/src/a.hip", 2}});
    for (auto& i : unattributed) i.source_line = 0;
    unattributed.push_back({0, "v_nop", "", 5});
    // A file under /opt/rocm or /usr/include/hip loses to any other file whatever the counts.
    // Within the same class the larger count wins: 1 of /src/a.hip against 2 of /src/b.hip gives
    // b. A tie keeps the file met first.
    const Case cases[] = {
        {"user beats more system lines", list({{"/opt/rocm/include/x.h", 5}, {"/src/k.hip", 1}}), "/src/k.hip"},
        {"hip include dir is system", list({{"/usr/include/hip/y.h", 3}, {"/src/k.hip", 1}}), "/src/k.hip"},
        {"system never replaces user", list({{"/src/k.hip", 1}, {"/opt/rocm/z.h", 9}}), "/src/k.hip"},
        {"larger count among users", list({{"/src/a.hip", 1}, {"/src/b.hip", 2}}), "/src/b.hip"},
        {"equal count keeps the first", list({{"/src/a.hip", 2}, {"/src/b.hip", 2}}), "/src/a.hip"},
        {"larger count among systems", list({{"/opt/rocm/a.h", 1}, {"/opt/rocm/b.h", 3}}), "/opt/rocm/b.h"},
        {"nothing attributed", unattributed, ""},
    };
    for (const Case& c : cases) EXPECT_EQ(PrimarySourceFile(c.ins), c.primary) << c.name;
}

TEST(DisassemblyLineTest, LayoutCountsAndEscaping) {
    // Keys come in a fixed order, and "count" is written only above 1: the second entry, with
    // count 1, has none.
    EXPECT_EQ(BuildDisassemblyLine("s1", 42, "_Z5scalePf",
                                   {{0, "MOV R1, c[0x0][0x28]", 2}, {32, "S2R R0, SR_TID.X", 1}}),
              "{\"version\":1,\"type\":\"cubin_disassembly\",\"session_id\":\"s1\",\"cubin_crc\":42,"
              "\"function_name\":\"_Z5scalePf\",\"entries\":[{\"pc\":0,\"sass\":\"MOV R1, c[0x0][0x28]\","
              "\"count\":2},{\"pc\":32,\"sass\":\"S2R R0, SR_TID.X\"}]}");
    // The largest uint64 crc and uint32 pc print as plain decimals. Quotes and backslashes are
    // escaped in the session id, the function name and the sass.
    EXPECT_EQ(BuildDisassemblyLine("a\"b", 18446744073709551615ull, "f\\g", {{4294967295u, "X \"q\"", 1}}),
              "{\"version\":1,\"type\":\"cubin_disassembly\",\"session_id\":\"a\\\"b\","
              "\"cubin_crc\":18446744073709551615,\"function_name\":\"f\\\\g\",\"entries\":"
              "[{\"pc\":4294967295,\"sass\":\"X \\\"q\\\"\"}]}");
}

// Child-process runs, against small shell scripts made per test.
class RunToolTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The pid and test name in the directory keep concurrent runs and separate tests out of
        // each other's files.
        dir_ = fs::temp_directory_path() /
               ("mervo_runtool_" + std::to_string(::getpid()) + "_" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }

    // Every call rewrites the same dir_/tool, so a test has one script at a time.
    std::string script(const std::string& body) {
        const fs::path p = dir_ / "tool";
        std::ofstream(p) << "#!/bin/sh\n" << body << "\n";
        ::chmod(p.c_str(), 0755);
        return p.string();
    }

    std::vector<std::string> run(const std::string& program, const std::vector<std::string>& args,
                                 ToolRun expect, size_t cap = kMaxToolOutputBytes,
                                 std::chrono::milliseconds limit = kToolTimeLimit,
                                 const std::atomic<bool>* cancel = nullptr) {
        std::vector<std::string> pieces;
        // Each piece the callback gets is copied into pieces before the ToolRun result is
        // compared.
        EXPECT_EQ(RunTool(program, args, cap, [&](std::string_view p) { pieces.emplace_back(p); }, limit, cancel),
                  expect);
        int status = 0;
        // errno is cleared so that only this waitpid can leave ECHILD behind. With WNOHANG, -1
        // with ECHILD means no child exists at all, while 0 would mean one is still running.
        errno = 0;
        EXPECT_EQ(::waitpid(-1, &status, WNOHANG), -1) << "a child was left unreaped";
        EXPECT_EQ(errno, ECHILD);
        return pieces;
    }

    fs::path dir_;
};

TEST_F(RunToolTest, ArgumentsReachTheToolVerbatimWithoutAShell) {
    const std::string marker = (dir_ / "injected").string();
    // Shell syntax, a glob, quotes and an empty string. Each must come back as one bracketed
    // argument, and a missing marker file shows that no shell ran any of them.
    const std::vector<std::string> args = {"$(touch " + marker + ")", "a b", "; touch " + marker, "*", "'\"", ""};
    const std::vector<std::string> got = run(script("for a in \"$@\"; do printf '[%s]\\n' \"$a\"; done"), args,
                                             ToolRun::Done);
    std::vector<std::string> want;
    for (const auto& a : args) want.push_back("[" + a + "]");
    EXPECT_EQ(got, want);
    EXPECT_FALSE(fs::exists(marker));
}

TEST_F(RunToolTest, OutputIsCutIntoPiecesAndStderrDropped) {
    // 3000 'a's come back as a piece of kMaxPieceChars and a piece of the rest. A line of exactly
    // kMaxPieceChars stays whole. Empty and "\r"-only lines give nothing, and the final "tail"
    // without a newline is still delivered.
    std::ofstream(dir_ / "out.txt") << std::string(3000, 'a') << "\n" << std::string(kMaxPieceChars, 'b')
                                    << "\n\r\n\nlast\r\n" << "tail";
    const std::vector<std::string> got =
        run(script("echo noise >&2; cat '" + (dir_ / "out.txt").string() + "'"), {}, ToolRun::Done);
    const std::vector<std::string> want = {std::string(kMaxPieceChars, 'a'), std::string(3000 - kMaxPieceChars, 'a'),
                                           std::string(kMaxPieceChars, 'b'), "last", "tail"};
    EXPECT_EQ(got, want);
}

TEST_F(RunToolTest, FailuresYieldNothingAndEndlessOutputIsStopped) {
    // A missing program, a non-zero exit and a file without execute permission all still end as
    // Done, with no pieces.
    EXPECT_TRUE(run((dir_ / "missing").string(), {"x"}, ToolRun::Done).empty());
    EXPECT_TRUE(run(script("exit 3"), {}, ToolRun::Done).empty());
    std::ofstream(dir_ / "plain") << "not executable\n";
    EXPECT_TRUE(run((dir_ / "plain").string(), {}, ToolRun::Done).empty());
    // Reaped even though it would never stop by itself.
    run(script("exec yes '/*0000*/ NOP ;'"), {}, ToolRun::OutputTooLong, 1u << 20);
}

// A tool that never finishes, or one that exits while a child of its own keeps
// the output open, is killed at the time limit with everything it started.
TEST_F(RunToolTest, ToolsPastTheTimeLimitAreKilledWithTheirChildren) {
    const std::string pids = (dir_ / "pids").string();
    struct Case {
        const char* name;
        std::string body;
    };
    const Case cases[] = {
        {"sleeps", "echo $$ >> '" + pids + "'; echo 'f:'; exec sleep 1000"},
        {"leaves a child holding its output", "sleep 1000 & echo $! >> '" + pids + "'; echo 'f:'; exit 0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(pids);
        // A 300 ms limit, well below anything the scripts would finish in by themselves.
        const std::vector<std::string> got = run(script(c.body), {}, ToolRun::TimedOut, kMaxToolOutputBytes,
                                                 std::chrono::milliseconds(300));
        EXPECT_EQ(got, std::vector<std::string>{"f:"});  // what came before the limit was read
        std::ifstream in(pids);
        pid_t pid = 0;
        ASSERT_TRUE(in >> pid);
        // Killed, not just left behind: the pid no longer runs (or is a zombie of init's).
        bool gone = false;
        // Polls for up to about 5 s (500 × 10 ms). Once the pid is gone, /proc has no stat file
        // and text stays empty.
        for (int i = 0; i < 500 && !gone; ++i) {
            std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
            std::string text;
            std::getline(stat, text);
            // The state letter follows the ")" that closes the command name, so ") Z" marks a
            // zombie.
            gone = text.empty() || text.find(") Z") != std::string::npos;
            if (!gone) ::usleep(10000);
        }
        EXPECT_TRUE(gone) << pid;
    }
}

TEST_F(RunToolTest, ACancelledRunEndsAtOnce) {
    // The flag is already set, so RunTool must return Cancelled instead of waiting kToolTimeLimit
    // on a 1000 s sleep.
    std::atomic<bool> cancel{true};
    run(script("exec sleep 1000"), {}, ToolRun::Cancelled, kMaxToolOutputBytes, kToolTimeLimit, &cancel);
}

TEST_F(RunToolTest, StaleTemporaryFilesOfDeadProcessesAreRemoved) {
    // A child forked and reaped here gives a pid known to have no running process.
    const pid_t dead = ::fork();
    if (dead == 0) ::_exit(0);
    ASSERT_GT(dead, 0);
    ASSERT_EQ(::waitpid(dead, nullptr, 0), dead);
    const std::string mine = "mervo_cubin_" + std::to_string(::getpid()) + "_aaaaaa";
    const std::string stale = "mervo_cubin_" + std::to_string(dead) + "_bbbbbb";
    const std::string old_form = "mervo_cubin_cccccc";  // no pid: nobody's to judge
    const std::string other = "unrelated_" + std::to_string(dead) + "_x";
    for (const std::string& n : {mine, stale, old_form, other}) std::ofstream(dir_ / n) << "x";
    fs::create_directory(dir_ / ("mervo_cubin_" + std::to_string(dead) + "_dir"));
    // Only a regular file named mervo_cubin_<pid>_... whose pid is dead is removed. The caller's
    // own pid, a name without a pid, an unrelated name and a directory all stay.
    RemoveStaleTempFiles(dir_.string());
    EXPECT_TRUE(fs::exists(dir_ / mine));
    EXPECT_FALSE(fs::exists(dir_ / stale));
    EXPECT_TRUE(fs::exists(dir_ / old_form));
    EXPECT_TRUE(fs::exists(dir_ / other));
    EXPECT_TRUE(fs::exists(dir_ / ("mervo_cubin_" + std::to_string(dead) + "_dir")));
}

}  // namespace
}  // namespace mervo::disasm
