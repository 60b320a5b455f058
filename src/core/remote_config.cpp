/*
 * Fetches the backend's named configuration and probes the wire versions it accepts, both through
 * boundedGet, which sends one GET under connect and read time-outs, an overall deadline kept by a
 * watchdog thread, and a cap on the body. fetchRemoteConfigWith checks the URL and the key before
 * any request, then copies only the recognised keys of a JSON object answer into the options, each
 * key on its own, and notes those it cannot take. Every failure before the JSON object is read
 * returns with the options untouched. probeBackendVersionWith reads the "supported" array and
 * reports whether kBackendWireVersion is in it. The two public functions pass the fixed limits
 * from the header and drop the result.
 */
#include "core/remote_config.h"

#include <chrono>
#include <climits>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include <httplib.h>

#include "core/util/debug_logger.h"
#include "core/logger/upload/http_sink.h"
#include "json/json.h"
#include "core/util/client_thread.h"

namespace mervo {

namespace detail {

namespace {

using Clock = std::chrono::steady_clock;

// The outcome of one boundedGet: either ok with a status and a body, or not ok with the error and
// whether the cap was passed; on failure the body is always empty.
struct Fetched {
    bool ok = false;  // a response arrived complete
    int status = 0;
    std::string body;
    httplib::Error error = httplib::Error::Success;  // why none arrived
    bool too_large = false;                          // the body passed the cap
};

// Splits each millisecond limit into the seconds and microseconds httplib takes, a negative limit
// counting as zero; 5000 ms gives 5 s and 0 us, 2500 ms gives 2 s and 500000 us.
void setTimeouts(httplib::Client& cli, const RemoteRequestLimits& limits) {
    const auto set = [](int ms, auto&& setter) {
        ms = ms < 0 ? 0 : ms;
        setter(static_cast<time_t>(ms / 1000), static_cast<time_t>(ms % 1000) * 1000);
    };
    set(limits.connect_timeout_ms, [&](time_t s, time_t us) { cli.set_connection_timeout(s, us); });
    set(limits.read_timeout_ms, [&](time_t s, time_t us) { cli.set_read_timeout(s, us); });
}

// One GET within the limits. A watchdog cuts the connection at the deadline,
// so a server that is silent or trickles bytes, in the handshake or after it,
// cannot hold the caller; the name lookup ends at the deadline too. The
// caller's thread (the host's own, for the fetch) gets its SIGPIPE mask back
// as it was.
Fetched boundedGet(const BackendUrl& url, const std::string& path, const httplib::Headers& headers,
                   const RemoteRequestLimits& limits) {
    // Declared first, so it is destroyed last, after the client and the watchdog are gone.
    SigpipeShield shield;
    Fetched out;
    std::unique_ptr<httplib::Client> cli;
    // A client that throws or reports itself invalid gives a not-ok result whose error is still
    // Success, before any thread is started.
    try {
        cli = std::make_unique<httplib::Client>(url.target(), "", "");
    } catch (const std::exception&) {
        return out;
    }
    if (!cli->is_valid()) return out;
    setTimeouts(*cli, limits);
    cli->set_keep_alive(false);
    // A redirect is not followed but returned as its 3xx status, which both callers treat as a
    // failure, so the request never goes to a host other than the one checked.
    cli->set_follow_location(false);
    verifyPeerName(*cli, url.host);
    SocketCutter cutter;
    cutter.attach(*cli);

    // A negative deadline_ms counts as zero: the deadline is already due and the watchdog cuts at
    // once.
    const auto deadline = Clock::now() + std::chrono::milliseconds(limits.deadline_ms < 0 ? 0 : limits.deadline_ms);
    std::mutex m;
    std::condition_variable cv;
    bool finished = false;
    ClientThread watchdog;
    try {
        // The predicate covers spurious wake-ups and a `finished` set before the wait begins; only
        // if the deadline comes first does cut() close the socket, which ends a send blocked in
        // it.
        watchdog = StartClientThread([&] {
            std::unique_lock<std::mutex> lock(m);
            cv.wait_until(lock, deadline, [&] { return finished; });
            if (!finished) cutter.cut();
        });
    } catch (const std::system_error&) {
        return out;  // no thread to keep the deadline: no request that could outlast it
    }

    bool too_large = false;
    int status = 0;
    httplib::Request req;
    req.method = "GET";
    req.path = path;
    req.headers = headers;
    // Returning false from either handler makes httplib stop the transfer, so a server sending
    // slowly past the deadline is also stopped at its next header or chunk.
    req.response_handler = [&](const httplib::Response& r) {
        status = r.status;
        return Clock::now() < deadline;
    };
    req.content_receiver = [&](const char* data, size_t len, uint64_t, uint64_t) {
        // Checked before appending, so the body never passes the cap; with 1 MiB (1048576 bytes),
        // a body of 1048000 bytes followed by a chunk of 1000 is refused.
        if (out.body.size() + len > limits.max_body_bytes) {
            too_large = true;
            return false;
        }
        out.body.append(data, len);
        return Clock::now() < deadline;
    };
    httplib::Response res;
    httplib::Error error = httplib::Error::Success;
    // sendResolved gets the deadline and a predicate saying whether it has passed; `status` from
    // the handler is used only when the send succeeded.
    const bool ok = sendResolved(*cli, url, req, res, error, deadline, [&] { return Clock::now() >= deadline; });
    if (ok) status = res.status;
    {
        std::lock_guard<std::mutex> lock(m);
        finished = true;
    }
    cv.notify_all();
    watchdog.join();
    // Its goodbye to a reset peer is a write, so it goes while the shield is up.
    cli.reset();

    // Either one makes a failure, and a partial body is dropped, so a capped answer is never read
    // as a response.
    if (!ok || too_large) {
        out.body.clear();
        out.error = error;
        out.too_large = too_large;
        return out;
    }
    out.ok = true;
    out.status = status;
    return out;
}

// Numbers out of int32 range leave the field as it was, with no note; a double is truncated toward
// zero, so 2.9 gives 2 and -0.5 gives 0.
void applyRate(const json::JsonValue& v, int32_t& field) {
    if (v.type() == json::JsonValue::Type::Int) {
        const int64_t i = v.as_int(0);
        if (i >= INT32_MIN && i <= INT32_MAX) field = static_cast<int32_t>(i);
    } else if (v.type() == json::JsonValue::Type::Double) {
        const double d = v.as_double(0.0);
        // Out of range values would be undefined to convert; they are ignored.
        if (d > static_cast<double>(INT32_MIN) - 1.0 && d < static_cast<double>(INT32_MAX) + 1.0) {
            field = static_cast<int32_t>(d);
        }
    }
}

// A listed key present with a value it cannot take is noted in `ignored`.
void noteIgnored(std::string& ignored, const std::string& what) {
    if (!ignored.empty()) ignored += "; ";
    ignored += what;
}

// A missing key changes nothing; a non-numeric value is noted; a numeric one out of range is
// dropped silently by applyRate.
void applyRateKey(const json::JsonValue& doc, const char* key, int32_t& field, std::string& ignored) {
    const json::JsonValue& v = doc[key];
    if (!doc.contains(key)) return;
    if (v.type() != json::JsonValue::Type::Int && v.type() != json::JsonValue::Type::Double) {
        noteIgnored(ignored, std::string(key) + " is not a number");
        return;
    }
    applyRate(v, field);
}

void applyFlag(const json::JsonValue& doc, const char* key, bool& field, std::string& ignored) {
    if (!doc.contains(key)) return;
    const json::JsonValue& v = doc[key];
    if (v.type() == json::JsonValue::Type::Bool) {
        // The field itself is the fallback, so a failed read keeps the local value.
        field = v.get_bool(field);
    } else {
        noteIgnored(ignored, std::string(key) + " is not true or false");
    }
}

// The user's line for a configuration that was not used: once per session,
// as the fetch runs once per init, before debug output is switched on.
void tellNotApplied(const std::string& config_name, const std::string& why) {
    DebugLogger::tell("remote configuration '", printable(config_name, 200), "' not applied: ", why,
                      ". The session uses its local settings.");
}

// An empty api_path falls back to the same base NormalizeApiPath gives for "".
std::string apiBase(const std::string& api_path) { return api_path.empty() ? "/api/v1" : api_path; }

}  // namespace

// Each UTF-8 byte of a multibyte character is encoded on its own, high nibble first in upper-case
// hex; "a b" gives "a%20b".
std::string percentEncode(std::string_view text) {
    static const char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (unsigned char c : text) {
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
            c == '_' || c == '~') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 0xF];
        }
    }
    return out;
}

RemoteConfigResult fetchRemoteConfigWith(const std::string& backend_url, const std::string& api_path,
                                         const std::string& api_key, const std::string& config_name,
                                         InitOptions& options, const RemoteRequestLimits& limits) {
    BackendUrl url;
    std::string problem;
    // The URL, then control characters in the key, then plain http: each check returns before any
    // request, and an unusable URL is only logged, with no line for the user.
    if (!parseBackendUrl(backend_url, url, &problem)) {
        MERVO_LOG_ERROR("[fetchRemoteConfig] invalid backend_url '", shownUrl(backend_url), "': ", problem,
                        " — continuing with local config.");
        return RemoteConfigResult::InvalidUrl;
    }
    if (hasControlChar(api_key)) {
        MERVO_LOG_ERROR("[fetchRemoteConfig] the API key (api_key / MERVO_API_KEY) holds a control character, "
                        "which could forge request headers — continuing with local config.");
        tellNotApplied(config_name, "the API key (api_key / MERVO_API_KEY) holds a control character, so it is not "
                                    "sent; give the key without line breaks or tabs");
        return RemoteConfigResult::InvalidKey;
    }
    // An empty key skips this check, so a fetch without a key may use plain http to any host.
    if (!api_key.empty() && !keyMayTravel(url)) {
        MERVO_LOG_ERROR("[fetchRemoteConfig] refusing to send the API key over plain http to ", url.host,
                        " — use https:// (plain http is allowed only to a loopback host). "
                        "Continuing with local config.");
        tellNotApplied(config_name, "the API key is not sent over plain http to " + printable(url.host, 253) +
                                        " (it was not fetched); use https:// (plain http is allowed only to a "
                                        "loopback host)");
        return RemoteConfigResult::KeyNotAllowedInClear;
    }
    // Logs and the user's lines show path_only, never the query carrying the configuration name.
    const std::string path_only = apiBase(api_path) + "/config";
    std::string path = path_only;
    if (!config_name.empty()) path += "?config=" + percentEncode(config_name);
    // X-API-Key is sent even when the key is empty.
    const httplib::Headers headers = {
        {"User-Agent", kBackendUserAgent},
        {"X-Mervo-Client-Version", kBackendClientVersion},
        {"X-Mervo-Wire-Version", kBackendWireVersion},
        {"X-API-Key", api_key},
        {"Accept", "application/json"},
    };
    const Fetched got = boundedGet(url, path, headers, limits);
    const std::string where = url.target() + printable(path_only, 200);
    if (!got.ok) {
        MERVO_LOG_ERROR("[fetchRemoteConfig] transport error (", url.scheme, "://", url.host, path_only,
                        ") — continuing with local config.");
        // The cap shown in KiB: 1u << 20 bytes shifted right by 10 shows as 1024 KiB.
        tellNotApplied(config_name, got.too_large ? "the answer from " + where + " is larger than " +
                                                        std::to_string(limits.max_body_bytes >> 10) + " KiB"
                                                  : "no answer from " + where + ": " + describeError(got.error));
        return RemoteConfigResult::TransportError;
    }
    // Any status outside 2xx, redirects included, is BadStatus; 401 and 403 add a hint about the
    // key.
    if (got.status < 200 || got.status > 299) {
        MERVO_LOG_ERROR("[fetchRemoteConfig] status=", got.status, " — continuing with local config.");
        tellNotApplied(config_name, where + " answered " + std::to_string(got.status) +
                                        (got.status == 401 || got.status == 403 ? " (the API key is refused)" : ""));
        return RemoteConfigResult::BadStatus;
    }
    const json::JsonValue doc = json::parseJson(got.body);
    // Text that does not parse gives a value that is not an object, so it lands here too.
    if (doc.type() != json::JsonValue::Type::Object) {
        MERVO_LOG_ERROR("[fetchRemoteConfig] response was not a JSON object — ignoring.");
        tellNotApplied(config_name, "the answer from " + where +
                                        " is not a JSON object (not JSON, nested too deep, or another value)");
        return RemoteConfigResult::NotAnObject;
    }
    std::string ignored;
    // A wrong type or an unknown name is noted, and ParseProfilingEngine leaves the engine
    // unchanged on failure.
    if (doc.contains("profiling_engine")) {
        const auto& v = doc["profiling_engine"];
        if (v.type() != json::JsonValue::Type::String) {
            noteIgnored(ignored, "profiling_engine is not a text");
        } else if (!ParseProfilingEngine(v.get_string(), options.profiling_engine)) {
            noteIgnored(ignored, "profiling_engine '" + printable(v.get_string(), 100) +
                                     "' is not an engine name (valid: " + kProfilingEngineNames + ")");
        }
    }
    // Each key is applied on its own, so a bad value for one still lets the others apply, and the
    // result is Applied even when some were ignored.
    applyRateKey(doc, "system_sample_rate_ms", options.system_sample_rate_ms, ignored);
    applyRateKey(doc, "kernel_sample_rate_ms", options.kernel_sample_rate_ms, ignored);
    applyFlag(doc, "enable_stack_trace", options.enable_stack_trace, ignored);
    applyFlag(doc, "enable_source_collection", options.enable_source_collection, ignored);
    applyFlag(doc, "flush_logs_always", options.flush_logs_always, ignored);
    applyFlag(doc, "enable_external_correlation", options.enable_external_correlation, ignored);
    if (!ignored.empty())
        DebugLogger::tell("remote configuration '", printable(config_name, 200), "' from ", url.target(),
                          " applied in part: ", ignored, ". Those settings keep their local values.");
    DebugLogger::log("[MERVO] ", "[fetchRemoteConfig] applied remote config from ", shownUrl(backend_url));
    return RemoteConfigResult::Applied;
}

// Every failure returns answered=false without any message; only an answered probe is reported.
VersionProbeResult probeBackendVersionWith(const std::string& backend_url, const std::string& api_path,
                                           const RemoteRequestLimits& limits) {
    VersionProbeResult result;
    BackendUrl url;
    // The sink and the fetch report an unusable URL; the probe only stays away.
    if (!parseBackendUrl(backend_url, url)) return result;
    const httplib::Headers headers = {
        {"User-Agent", kBackendUserAgent},
        {"X-Mervo-Client-Version", kBackendClientVersion},
        {"X-Mervo-Wire-Version", kBackendWireVersion},
    };
    const Fetched got = boundedGet(url, apiBase(api_path) + "/info/version", headers, limits);
    if (!got.ok || got.status < 200 || got.status > 299) return result;
    const json::JsonValue doc = json::parseJson(got.body);
    if (doc.type() != json::JsonValue::Type::Object || !doc.contains("supported")) return result;
    const json::JsonValue& supported = doc["supported"];
    if (supported.type() != json::JsonValue::Type::Array) return result;
    result.answered = true;
    // Items that are not strings are skipped; the others are joined with "," and any one equal to
    // kBackendWireVersion sets supported.
    for (const auto& item : supported.get_array()) {
        if (item.type() != json::JsonValue::Type::String) continue;
        if (!result.list.empty()) result.list += ",";
        result.list += item.get_string();
        if (item.get_string() == kBackendWireVersion) result.supported = true;
    }
    // The shown list is capped at 512 bytes; result.list keeps every name.
    const std::string shown = printable(result.list, 512);
    if (result.supported) {
        DebugLogger::log("[MERVO] ", "[probeBackendVersion] OK: wire=", kBackendWireVersion, " supported=[",
                         shown, "]");
    } else {
        MERVO_LOG_ERROR("[mervo] client wire-version=", kBackendWireVersion, " not in backend supported=[", shown,
                        "] — uploads may fail. Upgrade the agent or the backend.");
        DebugLogger::tell("the backend at ", url.target(), " does not take wire version ", kBackendWireVersion,
                          " (it takes: ", shown.empty() ? std::string("none named") : shown,
                          "): uploads may fail. Update mervo or the backend so they share a version.");
    }
    return result;
}

}  // namespace detail

// The result is dropped: every outcome is already reported by fetchRemoteConfigWith itself.
void fetchRemoteConfig(const std::string& backend_url, const std::string& api_path, const std::string& api_key,
                       const std::string& config_name, InitOptions& options) {
    detail::fetchRemoteConfigWith(backend_url, api_path, api_key, config_name, options,
                                  detail::kRemoteConfigLimits);
}

void probeBackendVersion(const std::string& backend_url, const std::string& api_path) {
    detail::probeBackendVersionWith(backend_url, api_path, detail::kVersionProbeLimits);
}

}  // namespace mervo
