// What a session's device file says of each launch, by correlation id: the
// name its row's kernel id has in the file's own dictionary, and the scope of
// its detail line.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "json/json.h"

namespace mervo::testing {

struct DeviceFileLaunches {
    std::map<int64_t, std::string> kernelOfCorr;  // "?" where the dictionary has no such id
    std::map<int64_t, std::string> scopeOfCorr;
};

inline DeviceFileLaunches ReadDeviceFileLaunches(const std::string& path) {
    std::map<int64_t, std::string> names;
    std::map<int64_t, int64_t> idOfCorr;
    DeviceFileLaunches out;
    for (const auto& line : json::loadJsonLines(path)) {
        const std::string type = line["type"].get_string();
        if (type == "dictionary_update") {
            for (const auto& [id, name] : line["kernel_dict"]) names[std::stoll(id)] = name.get_string();
        } else if (type == "kernel_event_batch") {
            const auto& cols = line["columns"].get_array();
            std::map<std::string, size_t> at;
            for (size_t i = 0; i < cols.size(); ++i) at[cols[i].get_string()] = i;
            for (const auto& row : line["rows"].get_array())
                idOfCorr[row[at["corr_id"]].as_int()] = row[at["kernel_id"]].as_int();
        } else if (type == "kernel_detail") {
            out.scopeOfCorr[line["corr_id"].as_int()] = line["user_scope"].get_string();
        }
    }
    for (const auto& [corr, id] : idOfCorr) out.kernelOfCorr[corr] = names.count(id) ? names[id] : "?";
    return out;
}

}  // namespace mervo::testing
