// URL rules, the type a line is posted under, and what may be printed.
#include <gtest/gtest.h>

#include "core/logger/upload/http_sink.h"
#include "core/remote_config.h"

namespace mervo {
namespace {

// A port of -1 means the URL named none. effectivePort() then gives 80 for http and 443 for https.
// A URL without a scheme is read as http.
TEST(BackendUrl, ParsesOrRejects) {
    struct Case {
        const char* url;
        bool ok;
        const char* scheme;
        const char* host;
        int port;
        int effective;
    };
    const Case cases[] = {
        {"http://127.0.0.1:8080", true, "http", "127.0.0.1", 8080, 8080},
        {"backend.example:9000", true, "http", "backend.example", 9000, 9000},
        {"localhost", true, "http", "localhost", -1, 80},
        {"https://collector.example/some/path///", false, "", "", 0, 0},  // requests would not go where it says
        {"https://collector.example///", true, "https", "collector.example", -1, 443},
        {"http://h:8080abc", true, "http", "h", 8080, 8080},    // digits first, rest ignored
        {"http://h: +81", true, "http", "h", 81, 81},           // blanks and a sign, like stoi
        {"http://h?token=x", false, "", "", 0, 0},  // nor with a query or fragment
        {"http://h#f", false, "", "", 0, 0},
        {"https://user:secret@h:8443", false, "", "", 0, 0},  // user-info is never sent
        {"https://user:1234@h", false, "", "", 0, 0},
        {"http://[::1]:9000", true, "http", "::1", 9000, 9000},
        {"http://[::1]", true, "http", "::1", -1, 80},
        {"ftp://h", false, "", "", 0, 0},
        {"HTTP://h", false, "", "", 0, 0},  // the scheme is case-sensitive
        {"http://:8080", false, "", "", 0, 0},
        {"", false, "", "", 0, 0},
        {"http://h:abc", false, "", "", 0, 0},
        {"http://h:", false, "", "", 0, 0},
        {"http://h:0", false, "", "", 0, 0},
        {"http://h:-5", false, "", "", 0, 0},
        {"http://h:65536", false, "", "", 0, 0},
        {"http://h:99999999999999999999", false, "", "", 0, 0},
        {"http://[::1", false, "", "", 0, 0},
        {"http://[not-an-address]:80", false, "", "", 0, 0},
        {"http://bad host:80", false, "", "", 0, 0},
        {"http://h\r\nX-Injected: yes", false, "", "", 0, 0},
        {"http://under_score.example", true, "http", "under_score.example", -1, 80},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.url);
        detail::BackendUrl u;
        ASSERT_EQ(detail::parseBackendUrl(c.url, u), c.ok);
        // Only accepted URLs are compared, so the fields of rejected cases are zero placeholders.
        if (!c.ok) continue;
        EXPECT_EQ(u.scheme, c.scheme);
        EXPECT_EQ(u.host, c.host);
        EXPECT_EQ(u.port, c.port);
        EXPECT_EQ(u.effectivePort(), c.effective);
    }
}

// Long hosts are refused before any client is built: the client's own URL
// parser recurses once per character and overflows the stack.
TEST(BackendUrl, LengthLimits) {
    const std::string label63(63, 'a');
    // Three 63-character labels plus three dots plus 61 characters: 189 + 3 + 61 = 253. The next
    // case adds one character, making 254, which must be refused.
    std::string host253 = label63 + "." + label63 + "." + label63 + "." + std::string(61, 'b');
    ASSERT_EQ(host253.size(), 253u);
    const struct {
        std::string url;
        bool ok;
    } cases[] = {
        {"https://" + host253 + ":443", true},
        {"https://" + host253 + "c:443", false},
        {"https://" + std::string(20000, 'a') + ":443", false},
        {"https://h.example/" + std::string(4096, 'p'), false},  // the whole URL, path included
        {"https://h.example" + std::string(4000, '/'), true},  // trailing slashes are dropped
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url.size());
        detail::BackendUrl u;
        std::string problem;
        // The problem text is filled only on rejection and stays empty when a URL is accepted.
        EXPECT_EQ(detail::parseBackendUrl(c.url, u, &problem), c.ok);
        EXPECT_EQ(problem.empty(), c.ok) << problem;
    }
}

TEST(BackendUrl, ShownUrlsAreRedactedEscapedAndShort) {
    EXPECT_EQ(detail::shownUrl("https://u:pw@h.example/p?t=1"), "https://h.example/p");
    EXPECT_EQ(detail::shownUrl("http://h.example/a\nb"), "http://h.example/a\\nb");
    const std::string shown = detail::shownUrl("http://" + std::string(20000, 'a'));
    EXPECT_LT(shown.size(), 300u);
    EXPECT_NE(shown.find("(20007 characters)"), std::string::npos);
}

// Tab and DEL count as control characters just as CR and LF do. The NUL case uses the
// length-taking constructor because a plain literal would end at the NUL.
TEST(HeaderValue, ControlCharactersAreFound) {
    EXPECT_FALSE(detail::hasControlChar("abc-DEF_123.~+/="));
    for (const std::string& bad : {std::string("abc\r\nX-Injected: yes"), std::string("a\tb"), std::string("a\x7f"),
                                  std::string("a\0b", 3), std::string("\n")}) {
        EXPECT_TRUE(detail::hasControlChar(bad)) << detail::printable(bad, 40);
    }
}

// target() drops the path and trailing slashes, puts the IPv6 address back in brackets, writes
// http when no scheme was given, and shows the port only when the URL named one.
TEST(BackendUrl, TargetText) {
    detail::BackendUrl u;
    ASSERT_TRUE(detail::parseBackendUrl("https://h.example/", u));
    EXPECT_EQ(u.target(), "https://h.example");
    ASSERT_TRUE(detail::parseBackendUrl("http://[::1]:81", u));
    EXPECT_EQ(u.target(), "http://[::1]:81");
    ASSERT_TRUE(detail::parseBackendUrl("127.0.0.1:5000/", u));
    EXPECT_EQ(u.target(), "http://127.0.0.1:5000");
}

// Unlike target(), redactUrl keeps a URL without a scheme as it was written. It removes only
// user-info before the host, the query and the fragment.
TEST(BackendUrl, RedactsSecretsForPrinting) {
    const std::pair<const char*, const char*> cases[] = {
        {"https://user:pw@h.example:8443/p?api_key=abc#frag", "https://h.example:8443/p"},
        {"http://h.example/?token=t", "http://h.example/"},
        {"h.example:80", "h.example:80"},
        {"tok@h.example", "h.example"},
        {"https://h.example/a@b", "https://h.example/a@b"},  // '@' in the path is not user-info
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(detail::redactUrl(in), out) << in;
}

// "localhost" matches in any letter case, every address starting 127 counts as loopback, and "::1"
// is the only IPv6 loopback. A name that merely begins with localhost does not count.
TEST(BackendUrl, LoopbackHostsMayCarryKeyInClear) {
    const std::pair<const char*, bool> hosts[] = {
        {"localhost", true}, {"LocalHost", true},     {"127.0.0.1", true},   {"127.4.5.6", true},
        {"::1", true},       {"10.0.0.1", false},     {"128.0.0.1", false},  {"example.com", false},
        {"::2", false},      {"localhost.evil.example", false},
    };
    for (const auto& [host, loop] : hosts) EXPECT_EQ(detail::isLoopbackHost(host), loop) << host;

    detail::BackendUrl u;
    ASSERT_TRUE(detail::parseBackendUrl("https://example.com", u));
    EXPECT_TRUE(detail::keyMayTravel(u));
    ASSERT_TRUE(detail::parseBackendUrl("http://example.com", u));
    EXPECT_FALSE(detail::keyMayTravel(u));
    ASSERT_TRUE(detail::parseBackendUrl("http://127.0.0.1:1", u));
    EXPECT_TRUE(detail::keyMayTravel(u));
}

// extractType takes the first "type" key in the text, even inside a nested object, and returns an
// empty string when its value is not a complete string. The value ends at the first quote, so for
// a\"b the result is a followed by a backslash.
TEST(HttpLogSinkType, ExtractsFirstTypeField) {
    const std::pair<const char*, const char*> cases[] = {
        {R"({"version":1,"type":"kernel_event_batch","x":1})", "kernel_event_batch"},
        {R"({"type" : "scope_event_batch"})", "scope_event_batch"},
        {R"({"type":""})", ""},
        {R"({"version":1})", ""},
        {R"({"type":1})", ""},
        {R"({"type":"unterminated)", ""},
        {R"({"type":")", ""},
        {R"({"type")", ""},
        {R"({"a":{"type":"inner"},"type":"outer"})", "inner"},  // the first occurrence counts
        {R"({"type":"a\"b"})", "a\\"},                         // escapes are not interpreted
    };
    for (const auto& [line, type] : cases) EXPECT_EQ(HttpLogSink::extractType(line), type) << line;
}

// Letters, digits and -._~ pass through. Every other byte becomes % and two uppercase hex digits,
// and bytes from 0x80 up are encoded one at a time, so 0xFF gives %FF.
TEST(RemoteConfigName, PercentEncodesAllButUnreserved) {
    EXPECT_EQ(detail::percentEncode("AZaz09-._~"), "AZaz09-._~");
    EXPECT_EQ(detail::percentEncode("my cfg/x&y=z+%"), "my%20cfg%2Fx%26y%3Dz%2B%25");
    EXPECT_EQ(detail::percentEncode(std::string("\n\x7f\x80\xff", 4)), "%0A%7F%80%FF");
    EXPECT_EQ(detail::percentEncode(""), "");
}

}  // namespace
}  // namespace mervo
