/*
 * Tests ConfigFileLoader::apply, which reads a JSON file into an InitOptions record. Each table
 * case writes its text to a temporary file and applies it to a default record. The result is
 * compared with a default record that the case's expect function has changed, which pins down the
 * keys that are taken, how numbers truncate and clamp, and that wrong types, unlisted keys,
 * non-objects and invalid JSON change nothing. Two diagnostic tests capture stdout and stderr.
 * They check that the loaded line follows DebugLogger's switch while the error line does not, and
 * that non-regular or oversized paths return at once with an error.
 */
#include "core/config_file_loader.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <future>
#include <memory>
#include <thread>
#include <fstream>
#include <functional>
#include <string>
#include <unistd.h>

#include "core/util/debug_logger.h"

namespace mervo {
namespace {

// A configuration file in a temporary location, removed with the fixture.
class TempFile {
public:
    // mkstemp fills the XXXXXX with a unique name and creates the file; its descriptor is closed
    // at once and the file is reopened by name through ofstream to write the text.
    explicit TempFile(const std::string& text) {
        char p[] = "/tmp/mervo_cfg_XXXXXX";
        const int fd = mkstemp(p);
        if (fd >= 0) close(fd);
        path_ = p;
        std::ofstream(path_) << text;
    }
    // Removing the file here keeps each parameterised case from leaving files behind in /tmp.
    ~TempFile() { std::remove(path_.c_str()); }
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

struct FileCase {
    // Becomes the case's test name through the name generator passed to INSTANTIATE_TEST_SUITE_P.
    const char* title;
    const char* text;
    std::function<void(InitOptions&)> expect;  // applied to a default record: the expected result
};

class ConfigFile : public ::testing::TestWithParam<FileCase> {};

// Covers app_name, flush_logs_always and backend_url too, so the unlisted_keys case proves those
// keys stay at their defaults; fields not named here are never compared.
bool SameOptions(const InitOptions& a, const InitOptions& b) {
    return a.profiling_engine == b.profiling_engine && a.system_sample_rate_ms == b.system_sample_rate_ms &&
           a.kernel_sample_rate_ms == b.kernel_sample_rate_ms && a.api_path == b.api_path &&
           a.enable_stack_trace == b.enable_stack_trace &&
           a.enable_source_collection == b.enable_source_collection &&
           a.enable_debug_output == b.enable_debug_output &&
           a.enable_external_correlation == b.enable_external_correlation && a.app_name == b.app_name &&
           a.flush_logs_always == b.flush_logs_always && a.backend_url == b.backend_url;
}

// Both records start as defaults, so a case whose expect lambda is empty asserts that the file
// changed nothing at all.
TEST_P(ConfigFile, AppliesOnlyWellTypedKnownKeys) {
    TempFile f(GetParam().text);
    InitOptions got;
    ConfigFileLoader::apply(got, f.path());
    InitOptions want;
    GetParam().expect(want);
    EXPECT_TRUE(SameOptions(got, want)) << GetParam().text;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ConfigFile,
    ::testing::Values(
        FileCase{"all_keys",
                 R"({"profiling_engine":"SassMetrics","system_sample_rate_ms":100,"kernel_sample_rate_ms":50,
                     "api_path":"x/","enable_stack_trace":true,"enable_source_collection":false,
                     "enable_debug_output":true,"enable_external_correlation":false})",
                 [](InitOptions& o) {
                     o.profiling_engine = ProfilingEngine::SassMetrics;
                     o.system_sample_rate_ms = 100;
                     o.kernel_sample_rate_ms = 50;
                     o.api_path = "x/";  // normalised later, by init
                     o.enable_stack_trace = true;
                     o.enable_source_collection = false;
                     o.enable_debug_output = true;
                     o.enable_external_correlation = false;
                 }},
        FileCase{"float_truncates", R"({"system_sample_rate_ms":250.9,"kernel_sample_rate_ms":-3.7})",
                 [](InitOptions& o) {
                     // Fractions drop toward zero: 250.9 gives 250 and -3.7 gives -3, not -4.
                     o.system_sample_rate_ms = 250;
                     o.kernel_sample_rate_ms = -3;
                 }},
        FileCase{"out_of_range_numbers_clamp",
                 R"({"system_sample_rate_ms":1e300,"kernel_sample_rate_ms":-99999999999})",
                 [](InitOptions& o) {
                     // 1e300 clamps to the int maximum; the minimum is written as -2147483647 - 1
                     // because the literal 2147483648 does not fit in an int.
                     o.system_sample_rate_ms = 2147483647;
                     o.kernel_sample_rate_ms = -2147483647 - 1;
                 }},
        FileCase{"wrong_types_ignored",
                 R"({"system_sample_rate_ms":"250","enable_stack_trace":1,"api_path":5,"profiling_engine":2})",
                 [](InitOptions&) {}},
        FileCase{"engine_text_exact", R"({"profiling_engine":"sassmetrics"})", [](InitOptions&) {}},
        FileCase{"engine_none_selects_none", R"({"profiling_engine":"None"})",
                 [](InitOptions& o) { o.profiling_engine = ProfilingEngine::None; }},
        FileCase{"empty_api_path_assigned", R"({"api_path":""})", [](InitOptions& o) { o.api_path = ""; }},
        FileCase{"unlisted_keys_ignored", R"({"app_name":"other","flush_logs_always":true,"backend_url":"http://x"})",
                 [](InitOptions&) {}},
        FileCase{"array_changes_nothing", R"([{"system_sample_rate_ms":5}])", [](InitOptions&) {}},
        FileCase{"number_changes_nothing", "42", [](InitOptions&) {}},
        FileCase{"empty_object_changes_nothing", "{}", [](InitOptions&) {}},
        FileCase{"invalid_json_changes_nothing", R"({"system_sample_rate_ms":5,)", [](InitOptions&) {}}),
    [](const auto& info) { return std::string(info.param.title); });

// The loaded line is a diagnostic; the error line is said whatever the switch
// (the file is read before init sets it).
TEST(ConfigFileDiagnostics, LoadedLineOnlyWhileEnabledErrorLineAlways) {
    // Neither key is known, yet the loaded line reports "(2 keys)": it counts the file's top-level
    // keys, not the applied ones.
    TempFile good(R"({"a":1,"b":2})");
    InitOptions o;
    for (const bool enabled : {true, false}) {
        SCOPED_TRACE(enabled);
        DebugLogger::setEnabled(enabled);
        ::testing::internal::CaptureStdout();
        ::testing::internal::CaptureStderr();
        ConfigFileLoader::apply(o, good.path());
        // The error text carries the system's reason, here "No such file or directory".
        ConfigFileLoader::apply(o, "/nonexistent/mervo.json");
        const std::string out = ::testing::internal::GetCapturedStdout();
        const std::string err = ::testing::internal::GetCapturedStderr();
        // Switched off before the expectations run, so a failing check cannot leave logging
        // enabled for later tests.
        DebugLogger::setEnabled(false);
        EXPECT_EQ(out, enabled ? "[MERVO] Config file loaded: " + good.path() + " (2 keys)\n" : "");
        EXPECT_EQ(err,
                  "[MERVO] config file /nonexistent/mervo.json cannot be read (No such file or directory); none of "
                  "its settings are used. Check config_file / MERVO_CONFIG_FILE.\n");
    }
}

// Paths that are not a small regular file: init goes on at once, nothing is
// applied, and the error line says why.
TEST(ConfigFileDiagnostics, OnlySmallRegularFilesAreRead) {
    char tmpl[] = "/tmp/mervo_cfgdir_XXXXXX";
    const std::string dir = mkdtemp(tmpl);
    const std::string fifo = dir + "/fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const std::string big = dir + "/big.json";
    {
        std::ofstream out(big);
        // Valid JSON followed by 1 MiB + 1 spaces: only the size, one byte over the limit, can
        // make the loader reject it.
        out << R"({"system_sample_rate_ms":5})" << std::string((1u << 20) + 1, ' ');
    }
    struct Case {
        std::string path;
        const char* error;
    };
    const Case cases[] = {
        {fifo, " is not a regular file; none of its settings are used."},
        {"/dev/zero", " is not a regular file; none of its settings are used."},
        {dir, " is not a regular file; none of its settings are used."},
        {big, " is larger than 1 MiB; none of its settings are used."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        DebugLogger::setEnabled(true);
        ::testing::internal::CaptureStderr();
        // The promise is shared because the detached thread may outlive this iteration if it
        // hangs; the lambda keeps its own copy of the pointer and of the path.
        auto done = std::make_shared<std::promise<InitOptions>>();
        std::future<InitOptions> result = done->get_future();
        std::thread([done, path = c.path] {
            InitOptions o;
            ConfigFileLoader::apply(o, path);
            done->set_value(o);
        }).detach();
        // Opening a fifo for reading blocks until a writer appears, so a loader that opened it
        // would miss this 20 s bound.
        const bool returned = result.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
        // Capture ends before the assertion, so a failed case still releases stderr.
        const std::string err = ::testing::internal::GetCapturedStderr();
        DebugLogger::setEnabled(false);
        ASSERT_TRUE(returned) << "still reading";
        // The field keeps its default, so the 5 inside big.json was never applied.
        EXPECT_EQ(result.get().system_sample_rate_ms, InitOptions().system_sample_rate_ms);
        EXPECT_NE(err.find("[MERVO] config file " + c.path + c.error), std::string::npos) << err;
    }
    std::remove(fifo.c_str());
    std::remove(big.c_str());
    rmdir(dir.c_str());
}

}  // namespace
}  // namespace mervo
