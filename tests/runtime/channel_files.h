#pragma once
// The lines of one channel over every file it wrote: a session that writes
// more than the rotation size leaves its earlier lines in rotated files.

#include <zlib.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "json/json.h"

namespace mervo::testing {

// Lines of `type` in <base>.<channel>.<i>.log[.gz] (oldest first) and then
// <base>.<channel>.log. A rotated file still plain is read as it is, never
// its half-written ".gz" beside it; gzread reads plain and gzip alike.
inline std::vector<json::JsonValue> ChannelLines(const std::string& base, const std::string& channel,
                                                 const std::string& type, int maxRotated = 100) {
    std::vector<std::string> paths;
    for (int i = maxRotated; i >= 1; --i) {
        const std::string rotated = base + "." + channel + "." + std::to_string(i) + ".log";
        if (std::filesystem::exists(rotated))
            paths.push_back(rotated);
        else if (std::filesystem::exists(rotated + ".gz"))
            paths.push_back(rotated + ".gz");
    }
    paths.push_back(base + "." + channel + ".log");
    std::vector<json::JsonValue> out;
    for (const std::string& path : paths) {
        gzFile f = gzopen(path.c_str(), "rb");
        if (f == nullptr) continue;
        std::string text;
        char buf[1 << 16];
        for (int n; (n = gzread(f, buf, sizeof buf)) > 0;) text.append(buf, static_cast<size_t>(n));
        gzclose(f);
        std::istringstream lines(text);
        for (std::string line; std::getline(lines, line);) {
            json::JsonValue v = json::parseJson(line);
            if (v.type() == json::JsonValue::Type::Object && v["type"].get_string() == type)
                out.push_back(std::move(v));
        }
    }
    return out;
}

}  // namespace mervo::testing
