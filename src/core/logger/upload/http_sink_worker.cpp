// The upload sink's worker: lines off the queue, in the order written, onto one
// keep-alive connection with up to max_in_flight requests in flight (HTTP/1.1
// pipelining), so the backend sees them in that order and a round trip
// carries a window of lines instead of one. The rules per line stay those of
// one request at a time: the same body for every attempt, retries of a 5xx or
// a transport failure after a growing wait, give-up on 3xx/4xx, a first 401 or
// 403 stops the upload. A line that fails pauses the window: the requests
// already in flight are answered, then it is sent again first, after its
// wait: it reaches the backend after those and before every later line.

#include <algorithm>
#include <cctype>
#include <chrono>
#include <memory>
#include <optional>

#include <httplib.h>

#include "core/logger/upload/http_pipe.h"
#include "core/logger/upload/http_sink.h"
#include "core/util/debug_logger.h"
#include "core/util/host_identity.h"
#include "core/util/time_utils.h"
#include "json/json.h"

namespace mervo {

namespace {

// Waits between attempts grow by 4 from 50 ms; the cap keeps huge retry counts sane.
constexpr int64_t kFirstBackoffMs = 50;
constexpr int64_t kMaxBackoffMs = 60000;
// How long the worker waits on the socket: short while the window has room,
// so lines written meanwhile join the requests in flight soon.
constexpr int kPumpWithRoomMs = 2;
constexpr int kPumpFullMs = 20;

bool typeIsPathSafe(std::string_view type) {
    if (type.empty()) return false;
    return std::all_of(type.begin(), type.end(), [](unsigned char c) { return std::isalnum(c) || c == '_'; });
}

}  // namespace

void HttpLogSink::workerLoop() {
    // For the worker's whole life: OpenSSL's writes to a reset peer raise SIGPIPE.
    detail::SigpipeShield shield;
    DebugLogger::log("[MERVO] ", "[HttpLogSink] worker thread running (scheme=", url_.scheme, " host=", url_.host,
                     " port=", url_.effectivePort(), ")");
    auto pipe = std::make_unique<detail::HttpPipe>(url_, options_.connect_timeout_ms, options_.read_timeout_ms,
                                                   cutter_);
    std::string problem;
    if (!pipe->ready(problem)) {
        MERVO_LOG_ERROR("[HttpLogSink] HTTP client construction failed for '", url_.target(), "': ", problem,
                        ". Upload disabled for this session.");
        MERVO_LOG_ERROR("[HttpLogSink] makeClient returned null — worker exiting");
        tellNotDelivered_("no HTTP client could be made for it");
        std::lock_guard<std::mutex> lock(mutex_);
        worker_done_ = true;
        done_cv_.notify_all();
        return;
    }
    while (step_(*pipe)) shield.consume();
    answer_unfinished_ = pipe->answerBegun();
    pipe.reset();
    cutter_.release();
    shield.consume();
    endWorker_();
}

bool HttpLogSink::step_(detail::HttpPipe& pipe) {
    if (abandon_.load()) return false;
    if (backend_down_.load() && (!inflight_.empty() || !again_.empty())) {
        // The backend failed as the session ends: nothing more waits for it.
        pipe.close();
        for (auto* lines : {&inflight_, &again_}) {
            failed_.fetch_add(lines->size());
            lines->clear();
        }
        inflight_bytes_ = 0;
    }
    if (inflight_.empty()) {
        if (paused_ && !again_.empty()) return waitBeforeAgain_();
        paused_ = false;
        if (again_.empty()) {
            std::unique_lock<std::mutex> lock(mutex_);
            const bool none = queue_.empty();
            lock.unlock();
            if (none) return waitForLines_();
        }
    }
    if (!pipe.connected()) {
        httplib::Error error{};
        if (!pipe.connect(error, [this] { return abandon_.load(); })) {
            transportFailed_(error);
            return true;
        }
    } else if (inflight_.empty()) {
        pipe.dropIfStale();  // an idle connection the backend closed: not one to send on
        if (!pipe.connected()) return true;
    }
    if (!paused_) fill_(pipe);
    if (inflight_.empty()) return true;
    std::vector<detail::PipeAnswer> answers;
    httplib::Error error{};
    const bool room = !paused_ && inflight_.size() < options_.max_in_flight;
    const bool ok = pipe.pump(room ? kPumpWithRoomMs : kPumpFullMs, answers, error);
    for (const detail::PipeAnswer& answer : answers) {
        if (inflight_.empty()) break;  // more answers than requests: not ours to count
        settleAnswer_(answer);
    }
    if (!ok) {
        answer_unfinished_ = pipe.answerBegun();
        transportFailed_(error);
    } else if (!pipe.connected() && !inflight_.empty()) {
        // An answer closed the connection: what it left unanswered was never
        // taken, and goes again on the next one, costing no attempt.
        while (!inflight_.empty()) {
            again_.push_back(std::move(inflight_.front()));
            inflight_.pop_front();
        }
        inflight_bytes_ = 0;
    }
    if (inflight_.empty() && again_.empty()) {
        std::lock_guard<std::mutex> lock(mutex_);
        idle_ = true;
        if (queue_.empty()) done_cv_.notify_all();  // a settle may wait for this
    }
    return true;
}

bool HttpLogSink::waitForLines_() {
    std::unique_lock<std::mutex> lock(mutex_);
    idle_ = true;
    if (queue_.empty()) done_cv_.notify_all();
    cv_.wait_for(lock, std::chrono::milliseconds(200),
                 [this] { return !queue_.empty() || !running_.load() || abandon_.load(); });
    if (abandon_.load()) return false;
    if (queue_.empty() && !running_.load()) {
        DebugLogger::log("[MERVO] ", "[HttpLogSink] worker exiting: running_=false + queue empty (uploaded=",
                         uploaded_.load(), " failed=", failed_.load(), " dropped=", dropped_.load(),
                         " enqueued=", enqueued_.load(), ")");
        return false;
    }
    return true;
}

bool HttpLogSink::waitBeforeAgain_() {
    Flight& first = again_.front();
    if (!backoff_(first.wait_ms)) return false;
    first.wait_ms = std::min(first.wait_ms * 4, kMaxBackoffMs);
    paused_ = false;
    return true;
}

void HttpLogSink::fill_(detail::HttpPipe& pipe) {
    const auto room = [this] {
        return inflight_.empty() || (inflight_.size() < options_.max_in_flight && inflight_bytes_ < kWindowBytes);
    };
    while (!again_.empty() && room()) {
        Flight f = std::move(again_.front());
        again_.pop_front();
        if (auth_failed_.load()) {
            discarded_.fetch_add(1);  // as a queued line is once upload is off
            continue;
        }
        sendFlight_(pipe, std::move(f));
    }
    if (!again_.empty()) return;  // the queue waits behind them
    while (room() && !abandon_.load()) {
        std::string line;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (queue_.empty()) return;
            line = std::move(queue_.front());
            queue_.pop_front();
            idle_ = false;
        }
        if (std::optional<Flight> f = prepare_(std::move(line))) sendFlight_(pipe, std::move(*f));
    }
}

std::optional<HttpLogSink::Flight> HttpLogSink::prepare_(std::string line) {
    const std::string_view type = extractType(line);
    if (type.empty()) {
        failed_.fetch_add(1);
        DebugLogger::log("[MERVO] ", "[HttpLogSink] dropping line with no parseable 'type' field: ",
                         std::string_view(line).substr(0, 120));
        return std::nullopt;
    }
    if (!typeIsPathSafe(type)) {
        failed_.fetch_add(1);
        MERVO_LOG_ERROR("[HttpLogSink] dropping line whose type is not a plain name: '",
                        detail::printable(type, 120), "'");
        return std::nullopt;
    }
    if (auth_failed_.load()) {
        discarded_.fetch_add(1);
        return std::nullopt;
    }
    if (backend_down_.load() || options_.max_retries < 0) {
        giveUp_(0);
        return std::nullopt;
    }
    Flight f;
    f.path = options_.api_path + "/events/" + std::string(type);
    f.body = uploadBody_(line);
    f.line = std::move(line);
    f.wait_ms = kFirstBackoffMs;
    return f;
}

void HttpLogSink::sendFlight_(detail::HttpPipe& pipe, Flight flight) {
    DebugLogger::log("[MERVO] ", "[HttpLogSink] POST attempt=", flight.attempts, " ", url_.scheme, "://", url_.host,
                     ":", url_.effectivePort(), flight.path, " body_bytes=", flight.body.size(),
                     " (inner_ndjson_bytes=", flight.line.size(), ")");
    pipe.send(pipe.request(flight.path,
                           {{"Authorization", "Bearer " + options_.api_key},
                            {"User-Agent", kBackendUserAgent},
                            {"X-Mervo-Client-Version", kBackendClientVersion},
                            {"X-Mervo-Wire-Version", kBackendWireVersion},
                            {"Content-Type", "application/json"}},
                           flight.body));
    inflight_bytes_ += flight.body.size();
    inflight_.push_back(std::move(flight));
}

void HttpLogSink::settleAnswer_(const detail::PipeAnswer& answer) {
    Flight f = std::move(inflight_.front());
    inflight_.pop_front();
    inflight_bytes_ -= std::min(inflight_bytes_, f.body.size());
    const int status = answer.status;
    DebugLogger::log("[MERVO] ", "[HttpLogSink] POST ", f.path, " → status=", status,
                     " body_bytes=", answer.body.size());
    if (status >= 200 && status <= 299) {
        const uint64_t total = uploaded_.fetch_add(1) + 1;
        bytes_sent_.fetch_add(f.body.size());
        DebugLogger::log("[MERVO] ", "[HttpLogSink] upload OK (total uploaded=", total, ")");
        return;
    }
    // Sent behind the request that turned the upload off: discarded as a
    // queued line is then.
    if (auth_failed_.load()) {
        discarded_.fetch_add(1);
        return;
    }
    last_problem_ = "it answered " + std::to_string(status);
    if (status == 401 || status == 403) {
        last_problem_ += " (the API key is missing or refused); upload is off for the rest of the session";
        if (!auth_warned_.exchange(true)) {
            MERVO_LOG_ERROR("[HttpLogSink] backend returned ", status,
                            " — API key is missing or invalid. Disabling upload for this session; "
                            "File sink continues normally. Response body: ",
                            detail::printable(answer.body, 200));
        }
        auth_failed_.store(true);
        giveUp_(f.attempts + 1);
        return;
    }
    if (status >= 300 && status <= 399) {
        last_problem_ += " (a redirect, which is not followed: is the backend https?)";
        if (!redirect_warned_.exchange(true)) {
            const std::string& location = answer.location;
            MERVO_LOG_ERROR("[HttpLogSink] backend returned ", status, " redirect for ", f.path,
                            " — the sink does NOT follow redirects. Most likely cause: backend_url is "
                            "http:// but the backend requires https://. Configured: scheme=",
                            url_.scheme, " host=", url_.host, " port=", url_.effectivePort(), "; Location header: ",
                            location.empty() ? std::string("<missing>") : detail::shownUrl(location),
                            ". Fix: pass `backend_url=\"https://", url_.host, "\"`.");
        }
        giveUp_(f.attempts + 1);
        return;
    }
    if (status >= 400 && status <= 499) {
        MERVO_LOG_ERROR("[HttpLogSink] 4xx response (", status, ") for ", f.path,
                        " — dropping line. Body: ", detail::printable(answer.body, 200));
        giveUp_(f.attempts + 1);
        return;
    }
    DebugLogger::log("[MERVO] ", "[HttpLogSink] 5xx response (", status, ") — retrying after ", f.wait_ms, "ms");
    // Lines that failed before it in this window go again before it.
    failedAttempt_(std::move(f), again_.size());
}

void HttpLogSink::transportFailed_(httplib::Error error) {
    // The oldest line not yet answered is the one whose attempt failed.
    if (inflight_.empty() && again_.empty()) {
        std::optional<Flight> f;
        while (!f) {
            std::string line;
            {
                std::lock_guard<std::mutex> lock(mutex_);
                if (queue_.empty()) return;
                line = std::move(queue_.front());
                queue_.pop_front();
                idle_ = false;
            }
            f = prepare_(std::move(line));
        }
        again_.push_back(std::move(*f));
    }
    // Its place: after the lines that failed before it, before the rest.
    const size_t place = inflight_.empty() ? 0 : again_.size();
    std::deque<Flight>& from = inflight_.empty() ? again_ : inflight_;
    Flight head = std::move(from.front());
    from.pop_front();
    // The rest were sent on a connection that is gone (or never came): again, in order.
    while (!inflight_.empty()) {
        again_.push_back(std::move(inflight_.front()));
        inflight_.pop_front();
    }
    inflight_bytes_ = 0;
    // Cut by the session's bound: that is why, not the cut itself.
    last_problem_ = abandon_.load() ? boundProblem_() : "no answer: " + detail::describeError(error);
    MERVO_LOG_ERROR("[HttpLogSink] POST ", head.path, " transport error (httplib::Error=", static_cast<int>(error),
                    ") attempt=", head.attempts, "/", options_.max_retries);
    failedAttempt_(std::move(head), place);
}

void HttpLogSink::failedAttempt_(Flight flight, size_t place) {
    ++flight.attempts;
    const int64_t max_attempts = static_cast<int64_t>(options_.max_retries) + 1;
    // As the session ends a failure is not retried: a backend that fails
    // now will not take the rest in the time left either.
    if (ending_.load()) {
        giveUpAtEnd_(flight.attempts);
        return;
    }
    if (flight.attempts >= max_attempts || abandon_.load()) {
        giveUp_(flight.attempts);
        return;
    }
    again_.insert(again_.begin() + static_cast<std::ptrdiff_t>(std::min(place, again_.size())), std::move(flight));
    paused_ = true;
}

void HttpLogSink::endWorker_() {
    std::lock_guard<std::mutex> lock(mutex_);
    const size_t unsettled = inflight_.size() + again_.size();
    if (abandon_.load() && (unsettled != 0 || !queue_.empty())) tellNotDelivered_(boundProblem_());
    for (size_t i = 0; i < unsettled; ++i) giveUp_(0);
    inflight_.clear();
    again_.clear();
    inflight_bytes_ = 0;
    if (abandon_.load()) {
        dropped_.fetch_add(queue_.size());
        queue_.clear();
    }
    worker_done_ = true;
    done_cv_.notify_all();
}

bool HttpLogSink::backoff_(int64_t ms) {
    if (ms <= 0) return !abandon_.load();
    std::unique_lock<std::mutex> lock(mutex_);
    cv_.wait_for(lock, std::chrono::milliseconds(ms), [this] { return abandon_.load() || ending_.load(); });
    return !abandon_.load();
}

void HttpLogSink::giveUpAtEnd_(int64_t attempts) {
    backend_down_.store(true);
    giveUp_(attempts);
    size_t left;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        left = queue_.size() + again_.size();
        queue_.clear();
        failed_.fetch_add(left);
    }
    again_.clear();
    if (left != 0)
        DebugLogger::log("[MERVO] ", "[HttpLogSink] the backend failed as the session ends: ", left,
                         " queued line(s) given up without an attempt");
}

void HttpLogSink::giveUp_(int64_t attempts) {
    tellNotDelivered_(last_problem_.empty() ? std::string("the session closed before they were sent") : last_problem_);
    const uint64_t total = failed_.fetch_add(1) + 1;
    DebugLogger::log("[MERVO] ", "[HttpLogSink] upload FAILED after ", attempts, " attempts (total failed=",
                     total, ")");
}

std::string HttpLogSink::uploadBody_(const std::string& line) const {
    const int64_t now_ms = detail::GetTimestampNs() / 1000000;
    std::string body;
    body.reserve(line.size() + line.size() / 8 + 96);
    body += "{\"data\":\"";
    body += json::escape(line);
    body += "\",\"agentSendingTime\":";
    body += std::to_string(now_ms);
    body += ",\"hostname\":\"";
    body += json::escape(getLocalHostname());
    body += "\",\"ipAddr\":\"";
    body += json::escape(getLocalIpAddr());
    body += "\"}";
    return body;
}

}  // namespace mervo
