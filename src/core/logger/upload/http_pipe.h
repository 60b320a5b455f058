#pragma once
// One HTTP/1.1 connection to the backend carrying many requests at once
// (pipelining): requests leave in the order given and the answers come back
// in that order, so the backend sees the lines as they were written while a
// round trip carries a window of them. cpp-httplib's client has one request
// in flight and no way to queue another behind it, so the connection, its TLS
// (OpenSSL, verified as the library's client does) and the answer's framing
// are ours. Driven by one thread; non-blocking, every wait bounded.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "core/logger/upload/http_sink.h"

typedef struct ssl_st SSL;
typedef struct ssl_ctx_st SSL_CTX;

namespace mervo::detail {

struct PipeAnswer {
    int status = 0;
    std::string location;
    std::string body;    // at most HttpPipe::kMaxBody bytes of it
    bool close = false;  // the peer ends the connection after it
};

class HttpPipe {
public:
    using Answer = PipeAnswer;
    static constexpr size_t kMaxBody = 64 * 1024;
    // An answer's head longer than this is a peer that does not speak HTTP.
    static constexpr size_t kMaxHead = size_t{1} << 20;

    HttpPipe(BackendUrl url, int connect_timeout_ms, int read_timeout_ms, SocketCutter& cutter);
    ~HttpPipe();
    HttpPipe(const HttpPipe&) = delete;
    HttpPipe& operator=(const HttpPipe&) = delete;

    // False when no TLS context can be made for an https backend (why in `problem`).
    bool ready(std::string& problem);
    bool connected() const { return fd_ >= 0; }
    // Resolves and connects (and shakes hands) within the connection time-out,
    // or until `stop()`. False with `error` set.
    bool connect(httplib::Error& error, const std::function<bool()>& stop);
    // One request's bytes, to leave after those given before it.
    void send(const std::string& request);
    // Requests given whose answers have not come.
    size_t unanswered() const { return unanswered_; }
    // Writes what it can and reads what came, waiting up to `wait_ms` for the
    // socket. Complete answers are appended in order. False on a transport
    // failure or a peer silent past the read time-out; the connection is
    // closed then (also after an answer that closes it).
    bool pump(int wait_ms, std::vector<Answer>& answers, httplib::Error& error);
    // True when the failed answer had begun (a head or part of one came).
    bool answerBegun() const { return begun_; }
    void close();
    // With nothing in flight: closes a connection the peer has closed (or
    // sent something unasked on), so that no request is put on it.
    void dropIfStale();

    // A request's text: "POST path HTTP/1.1", Host, the headers, a length, the body.
    std::string request(const std::string& path, const std::vector<std::pair<std::string, std::string>>& headers,
                        const std::string& body) const;

private:
    bool connectTo_(const std::string& address, std::chrono::steady_clock::time_point deadline,
                    httplib::Error& error, const std::function<bool()>& stop);
    bool handshake_(std::chrono::steady_clock::time_point deadline, httplib::Error& error,
                    const std::function<bool()>& stop);
    // Bytes moved; -1 on a failure, and `again` when the socket would block.
    long write_(const char* data, size_t size, bool& again, bool& want_read);
    long read_(char* into, size_t size, bool& again, bool& want_write);
    // Answers complete in in_; false when what came is not HTTP.
    bool parse_(std::vector<Answer>& answers);
    bool parseHead_();
    void fail_(httplib::Error& error, httplib::Error what);

    BackendUrl url_;
    int connect_timeout_ms_;
    int read_timeout_ms_;
    SocketCutter& cutter_;
    SSL_CTX* ctx_ = nullptr;
    SSL* ssl_ = nullptr;
    int fd_ = -1;

    std::string out_;     // request bytes not yet written
    size_t out_at_ = 0;   // written of out_
    std::string in_;      // answer bytes not yet parsed
    size_t unanswered_ = 0;
    std::chrono::steady_clock::time_point last_progress_{};
    bool tls_wants_write_ = false;  // a TLS read waits for the socket to take bytes
    bool tls_wants_read_ = false;   // a TLS write waits for bytes to come

    // The answer being read.
    enum class Part { Head, Length, Chunks, UntilClose };
    Part part_ = Part::Head;
    Answer answer_;
    uint64_t left_ = 0;          // body bytes (or the chunk's) still to come
    bool chunk_data_ = false;    // inside a chunk's data (else at a size line)
    bool trailers_ = false;      // after the last chunk
    bool begun_ = false;
    size_t head_scanned_ = 0;
};

}  // namespace mervo::detail
