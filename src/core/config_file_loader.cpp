/*
 * Reads a JSON configuration file and overwrites fields of InitOptions with the values of the keys
 * it recognizes. ReadConfigText loads the whole file into a string and refuses non-regular files
 * and anything over 1 MiB. apply then parses the text, requires a JSON object, and reads each
 * known key through ReadInt32Option, ReadBool or a string type check. A field is left as it was
 * when its key is absent or has another type. Every read or parse failure is reported through
 * DebugLogger::tell and ends apply before any option is changed.
 */
#include "core/config_file_loader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <limits>

#include "core/util/debug_logger.h"
#include "core/util/own_fd.h"
#include "json/json.h"

namespace mervo {

bool ReadInt32Option(const json::JsonValue& v, int32_t& out) {
    constexpr int64_t kMin = std::numeric_limits<int32_t>::min();
    constexpr int64_t kMax = std::numeric_limits<int32_t>::max();
    if (v.type() == json::JsonValue::Type::Int) {
        const int64_t i = v.as_int(0);
        // The value is clamped while still 64 bits wide, so 3000000000 becomes 2147483647 rather
        // than wrapping.
        out = static_cast<int32_t>(i < kMin ? kMin : (i > kMax ? kMax : i));
        return true;
    }
    if (v.type() == json::JsonValue::Type::Double) {
        // Clamp before converting: a double outside the int range has no int value.
        const double d = std::trunc(v.as_double(0.0));
        // NaN fails both comparisons below and would reach the cast, so it is refused here and out
        // stays unchanged.
        if (std::isnan(d)) return false;
        // Infinities fall into these branches too: -inf gives INT32_MIN and +inf gives INT32_MAX.
        // 2147483647.9 truncates to exactly kMax and takes the >= branch.
        if (d <= static_cast<double>(kMin)) out = static_cast<int32_t>(kMin);
        else if (d >= static_cast<double>(kMax)) out = static_cast<int32_t>(kMax);
        else out = static_cast<int32_t>(d);
        return true;
    }
    return false;
}

namespace {

// Only a Bool is taken; any other type leaves field as it was, and the current value also serves
// as get_bool's fallback.
void ReadBool(const json::JsonValue& root, const char* key, bool& field) {
    const json::JsonValue& v = root[key];
    if (v.type() == json::JsonValue::Type::Bool) field = v.get_bool(field);
}

// A configuration is a few hundred bytes; anything this large is not one.
constexpr size_t kMaxConfigBytes = size_t{1} << 20;

enum class ReadResult { Ok, Missing, NotRegular, TooLarge };

// The whole of a regular file of at most kMaxConfigBytes. Opened non-blocking,
// so a FIFO without a writer or a device never holds init up.
// `err` gets the errno of a file that could not be read.
ReadResult ReadConfigText(const std::string& path, std::string& text, int& err) {
    // O_NOCTTY keeps a terminal path from becoming the process's controlling terminal.
    const int fd = detail::OpenOwn(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) {
        // Any open failure, such as ENOENT or EACCES, is reported as Missing together with its
        // errno.
        err = errno;
        return ReadResult::Missing;
    }
    const detail::FileIdentity id = detail::IdentityOf(fd);
    struct stat st {};
    ReadResult result = ReadResult::Ok;
    // The type is checked on the opened descriptor rather than the path, so the file that was
    // tested is the one that gets read.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        result = ReadResult::NotRegular;
    } else {
        char buf[65536];
        for (;;) {
            const ssize_t n = ::read(fd, buf, sizeof buf);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) {
                err = errno;
                result = ReadResult::Missing;
                break;
            }
            if (n == 0) break;
            // The cap is checked before appending, so text never exceeds kMaxConfigBytes; a file
            // of exactly 1 MiB still reads as Ok.
            if (text.size() + static_cast<size_t>(n) > kMaxConfigBytes) {
                result = ReadResult::TooLarge;  // also a file still growing past the cap
                break;
            }
            text.append(buf, static_cast<size_t>(n));
        }
    }
    (void)detail::CloseOwn(fd, id);
    return result;
}


}  // namespace

// Its problems are always said: the file is read before init switches debug output on.
void ConfigFileLoader::apply(InitOptions& options, const std::string& path) {
    std::string text;
    int err = 0;
    constexpr const char* kUnused = "; none of its settings are used. ";
    switch (ReadConfigText(path, text, err)) {
        case ReadResult::Ok: break;
        case ReadResult::Missing:
            DebugLogger::tell("config file ", path, " cannot be read (", std::strerror(err), ")", kUnused,
                              "Check config_file / MERVO_CONFIG_FILE.");
            return;
        case ReadResult::NotRegular:
            DebugLogger::tell("config file ", path, " is not a regular file", kUnused,
                              "Give the path of a JSON file in config_file / MERVO_CONFIG_FILE.");
            return;
        case ReadResult::TooLarge:
            DebugLogger::tell("config file ", path, " is larger than 1 MiB", kUnused,
                              "Give the path of the JSON configuration itself.");
            return;
    }
    const json::JsonValue root = json::parseJson(text);
    // A parse failure shows up as a Null root.
    if (root.type() == json::JsonValue::Type::Null) {
        DebugLogger::tell("config file ", path, " is not valid JSON", kUnused, "Correct the file.");
        return;
    }
    if (root.type() != json::JsonValue::Type::Object) {
        DebugLogger::tell("config file ", path, " is not a JSON object", kUnused,
                          "Write the settings as {\"key\": value, ...}.");
        return;
    }
    // An empty object changes nothing and is not logged.
    if (root.empty()) return;
    DebugLogger::log("[MERVO] ", "Config file loaded: ", path, " (", root.size(), " keys)");

    const json::JsonValue& engine = root["profiling_engine"];
    // ParseProfilingEngine writes a known name straight into options. An unknown name is reported,
    // and a non-string value is ignored without a message.
    if (engine.type() == json::JsonValue::Type::String &&
        !ParseProfilingEngine(engine.get_string(), options.profiling_engine))
        DebugLogger::tell("config file ", path, ": profiling_engine '", engine.get_string(),
                          "' is not an engine name; ignored. Valid names: ", kProfilingEngineNames, ".");
    // The return value is ignored, so a value of the wrong type leaves the caller's default in
    // place.
    ReadInt32Option(root["system_sample_rate_ms"], options.system_sample_rate_ms);
    ReadInt32Option(root["kernel_sample_rate_ms"], options.kernel_sample_rate_ms);
    const json::JsonValue& api_path = root["api_path"];
    if (api_path.type() == json::JsonValue::Type::String) options.api_path = api_path.get_string();
    ReadBool(root, "enable_stack_trace", options.enable_stack_trace);
    ReadBool(root, "enable_source_collection", options.enable_source_collection);
    ReadBool(root, "enable_debug_output", options.enable_debug_output);
    ReadBool(root, "enable_external_correlation", options.enable_external_correlation);
}

}  // namespace mervo
