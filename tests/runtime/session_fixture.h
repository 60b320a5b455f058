/*
 * Gives each test a fresh temporary directory and a clean environment, builds init options that
 * log there, and reads a session's channel files back as parsed JSON lines. A test calls Options,
 * runs a session, then passes the same name to File or Lines to inspect what was written. TearDown
 * ends any open session before it deletes the directory.
 */
#pragma once
// A temporary log directory plus helpers to read a session's channel files back.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "json/json.h"
#include "mervo/mervo.h"

namespace mervo::testing {

class SessionDir : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/mervo_session_XXXXXX";
        dir_ = mkdtemp(tmpl);
        // Clears variables that could otherwise bring in outside configuration, remote settings or
        // an engine choice, so each test sees only its own options.
        for (const char* n : {"MERVO_CONFIG_FILE", "MERVO_BACKEND_URL", "MERVO_REMOTE_CONFIG", "MERVO_API_KEY",
                              "MERVO_CONFIG_NAME", "MERVO_API_PATH", "MERVO_REMOTE_UPLOAD", "MERVO_PROFILING_ENGINE"})
            unsetenv(n);
    }
    void TearDown() override {
        shutdown();
        std::filesystem::remove_all(dir_);
    }

    // Options writing to <dir>/<name>.log with no GPU back end.
    InitOptions Options(const std::string& name = "run") const {
        InitOptions o;
        o.app_name = "app";
        o.log_path = dir_ + "/" + name + ".log";
        o.backend = BackendKind::None;
        return o;
    }

    // For name "run" and channel "scope" this gives <dir>/run.scope.log, the file written for that
    // channel by a session whose log path is <dir>/run.log.
    std::string File(const std::string& name, const std::string& channel) const {
        return dir_ + "/" + name + "." + channel + ".log";
    }

    // An empty type keeps every line; any other value keeps only the lines whose "type" field
    // equals it.
    std::vector<json::JsonValue> Lines(const std::string& name, const std::string& channel,
                                       const std::string& type = "") const {
        std::vector<json::JsonValue> out;
        for (auto& v : json::loadJsonLines(File(name, channel)))
            if (type.empty() || v["type"].get_string() == type) out.push_back(v);
        return out;
    }

    std::string dir_;
};

}  // namespace mervo::testing
