#pragma once
// Applies a JSON configuration file on top of the caller's options.

#include <string>

#include "core/options.h"

namespace mervo {

namespace json {
class JsonValue;
}

class ConfigFileLoader {
public:
    // Overwrites the fields named by the file's keys; a missing or invalid file,
    // wrong-typed keys and unknown keys change nothing.
    static void apply(InitOptions& options, const std::string& path);
};

// A JSON number as a 32-bit option: integers as they are, floating numbers
// truncated toward zero, both clamped to the int32 range. False for any other type.
bool ReadInt32Option(const json::JsonValue& v, int32_t& out);

}  // namespace mervo
