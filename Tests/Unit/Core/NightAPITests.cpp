/*
 * Drives the HTTP answering code as a pure function, with no socket: request bytes, a level and a
 * pause flag go in, and either the full answer or nothing comes out. Nothing means that the header
 * block has not ended yet and the caller must read on. The small builders below spell out the
 * expected answers byte by byte, so a changed header, header order or length shows up as a
 * failure. The last test switches the locale of the whole process and has to put it back.
 */
#include "NightAPI.hpp"
#include "TempDir.hpp"

#include <clocale>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <gtest/gtest.h>

using namespace zelvane;

namespace {

// Content-Length is counted from the body in bytes, so an expected answer stays consistent
// whatever body a test passes in.
std::string answer(int status, const std::string& reason, const std::string& type,
                   const std::string& body) {
    return "HTTP/1.1 " + std::to_string(status) + " " + reason + "\r\nContent-Type: " + type +
           "\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\nCache-Control: no-store\r\nConnection: close\r\n\r\n" + body;
}

// The body of an error is its reason phrase again, so a 404 carries the nine bytes "Not Found".
std::string error(int status, const std::string& reason) {
    return answer(status, reason, "text/plain; charset=utf-8", reason);
}

std::string state(const std::string& document) {
    return answer(200, "OK", "application/json", document);
}

// The line brings its own CR LF, so a case only has to add one more "\r\n" to end the header
// block. Leaving that out makes the request incomplete.
const std::string host = "Host: 127.0.0.1:38471\r\n";
const std::string ok = state(R"({"level":1.250,"paused":false})");
const std::string badRequest = error(400, "Bad Request");
const std::string forbidden = error(403, "Forbidden");
const std::string notFound = error(404, "Not Found");
const std::string notAllowed = error(405, "Method Not Allowed");
const std::string tooLarge = error(431, "Request Header Fields Too Large");

} // namespace

TEST(NightAPI, AnswersEveryRequestExactly) {
    // The order of the checks is visible in the cases: a bad request line gives 400 even with a
    // bad host, and a bad host gives 403 even for a POST, which with a good host gives 405. The
    // size limit applies only while the end of the block is missing: 8191 bytes still wait, 8192
    // give 431, and a complete block of over 9000 bytes is answered normally.
    struct Case {
        const char* name;
        std::string request;
        std::optional<std::string> expected;
    } cases[] = {
        {"empty", "", std::nullopt},
        {"state", "GET /state HTTP/1.1\r\n" + host + "\r\n", ok},
        {"without the final CR LF", "GET /state HTTP/1.1\r\n" + host, std::nullopt},
        {"bare LF never ends the block",
         "GET /state HTTP/1.1\n" + std::string("Host: 127.0.0.1:38471\n\n"), std::nullopt},
        {"HTTP/1.0 with several spaces", "  GET   /state    HTTP/1.0  \r\n" + host + "\r\n", ok},
        {"HTTP/2", "GET /state HTTP/2\r\n" + host + "\r\n", badRequest},
        {"two words", "GET /state\r\n" + host + "\r\n", badRequest},
        {"lower-case version", "GET /state http/1.1\r\n" + host + "\r\n", badRequest},
        {"tab is no separator", "GET\t/state HTTP/1.1\r\n" + host + "\r\n", badRequest},
        {"empty request line", "\r\n" + host + "\r\n", badRequest},
        {"bad line and bad host: the line first", "GET /state\r\nHost: x\r\n\r\n", badRequest},
        {"host in capitals, padded", "GET /state HTTP/1.1\r\nHOST: \t LOCALHOST:38471  \r\n\r\n",
         ok},
        {"host padded with Unicode spaces",
         "GET /state HTTP/1.1\r\nHost:\xe2\x80\x80\xc2\xa0"
         "127.0.0.1:38471\xe3\x80\x80\r\n\r\n",
         ok},
        {"a broken space is no space",
         "GET /state HTTP/1.1\r\nHost: \xe2\x80"
         "127.0.0.1:38471\r\n\r\n",
         forbidden},
        {"invalid UTF-8 in the host", "GET /state HTTP/1.1\r\nHost: 127.0.0.1:38471\xff\r\n\r\n",
         forbidden},
        {"host without port", "GET /state HTTP/1.1\r\nHost: localhost\r\n\r\n", forbidden},
        {"ip without port", "GET /state HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", forbidden},
        {"IPv6 loopback", "GET /state HTTP/1.1\r\nHost: [::1]:38471\r\n\r\n", forbidden},
        {"two identical hosts", "GET /state HTTP/1.1\r\n" + host + host + "\r\n", forbidden},
        {"no host", "GET /state HTTP/1.1\r\nAccept: */*\r\n\r\n", forbidden},
        {"space before the colon", "GET /state HTTP/1.1\r\nHost : 127.0.0.1:38471\r\n\r\n",
         forbidden},
        {"leading space", "GET /state HTTP/1.1\r\n Host: 127.0.0.1:38471\r\n\r\n", forbidden},
        {"lines without colon ignored", "GET /state HTTP/1.1\r\nnonsense\r\n" + host + "\r\n", ok},
        {"POST with bad host", "POST /state HTTP/1.1\r\nHost: evil.example\r\n\r\n", forbidden},
        {"POST", "POST /state HTTP/1.1\r\n" + host + "\r\n", notAllowed},
        {"HEAD", "HEAD /state HTTP/1.1\r\n" + host + "\r\n", notAllowed},
        {"lower-case get", "get /state HTTP/1.1\r\n" + host + "\r\n", notAllowed},
        {"other path", "GET / HTTP/1.1\r\n" + host + "\r\n", notFound},
        {"query", "GET /state?x=1 HTTP/1.1\r\n" + host + "\r\n", ok},
        {"lone question mark after", "GET /state? HTTP/1.1\r\n" + host + "\r\n", ok},
        {"question mark first", "GET ?/state HTTP/1.1\r\n" + host + "\r\n", ok},
        {"capital path", "GET /State HTTP/1.1\r\n" + host + "\r\n", notFound},
        {"trailing slash", "GET /state/ HTTP/1.1\r\n" + host + "\r\n", notFound},
        {"lone question mark", "GET ? HTTP/1.1\r\n" + host + "\r\n", notFound},
        {"absolute form", "GET http://127.0.0.1:38471/state HTTP/1.1\r\n" + host + "\r\n",
         notFound},
        {"bytes after the block ignored",
         "GET /state HTTP/1.1\r\n" + host + "\r\nGET / HTTP/1.1\r\n\r\n", ok},
        {"invalid UTF-8 tolerated", "GET /state HTTP/1.1\r\nX-\xff\xfe: \xc3\r\n" + host + "\r\n",
         ok},
        {"8191 bytes without terminator", std::string(8191, 'a'), std::nullopt},
        {"8192 bytes without terminator", std::string(8192, 'a'), tooLarge},
        {"complete block over 8192 bytes",
         "GET /state HTTP/1.1\r\n" + host + "X: " + std::string(9000, 'a') + "\r\n\r\n", ok},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(NightAPI::response(c.request, 1.25, false), c.expected) << c.name;
        // status judges the same bytes without a level or a pause flag, and must be empty exactly
        // when response is.
        std::optional<int> status = NightAPI::status(c.request);
        EXPECT_EQ(status.has_value(), c.expected.has_value()) << c.name;
        if (status && c.expected) {
            // "HTTP/1.1 " is nine characters long, so the three digits of the status start at
            // index 9.
            EXPECT_EQ(c.expected->substr(9, 3), std::to_string(*status)) << c.name;
        }
    }
}

TEST(NightAPI, RequestsArriveInPieces) {
    std::string request = "GET /state HTTP/1.1\r\n" + host + "\r\n";
    // The cut stops one byte short of the whole, so each proper prefix is tried, from the empty
    // string to a request that lacks only its last line feed.
    for (size_t cut = 0; cut < request.size(); ++cut)
        EXPECT_FALSE(NightAPI::response(request.substr(0, cut), 1.25, false)) << cut;
    EXPECT_EQ(NightAPI::response(request, 1.25, false), ok);
}

TEST(NightAPI, StateDocumentReportsAClampedLevel) {
    std::string request = "GET /state HTTP/1.1\r\n" + host + "\r\n";
    // A pause reports 0 whatever the level is. Finite levels are clamped to 0 to 3, but infinity
    // becomes 0 and not 3, as NaN does. Negative zero must print without its sign, and the third
    // decimal is rounded: 1.16666 gives 1.167.
    struct Case {
        double level;
        bool paused;
        const char* document;
    } cases[] = {
        {1.25, false, R"({"level":1.250,"paused":false})"},
        {2.5, true, R"({"level":0.000,"paused":true})"},
        {7.0, false, R"({"level":3.000,"paused":false})"},
        {-0.4, false, R"({"level":0.000,"paused":false})"},
        {-0.0, false, R"({"level":0.000,"paused":false})"},
        {std::nan(""), false, R"({"level":0.000,"paused":false})"},
        {INFINITY, false, R"({"level":0.000,"paused":false})"},
        {1.16666, false, R"({"level":1.167,"paused":false})"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(NightAPI::response(request, c.level, c.paused), state(c.document)) << c.level;
    EXPECT_EQ(NightAPI::port, 38471);
    EXPECT_EQ(NightAPI::maxRequestBytes, 8192u);
}

TEST(NightAPI, DecimalPointIsAFullStopInEveryLocale) {
    // A German locale made for the test: its decimal point is a comma.
    zelvane::testing::TempDir temp;
    std::string made =
        "localedef -i de_DE -f UTF-8 " + (temp / "de_DE.UTF-8").string() + " >/dev/null 2>&1";
    // localedef may be absent on the machine, and the test can prove nothing without the locale,
    // so it is skipped and not failed.
    if (std::system(made.c_str()) != 0) GTEST_SKIP() << "localedef or the de_DE source is missing";
    ::setenv("LOCPATH", temp.path().c_str(), 1);
    // From here to the reset the whole process formats numbers with a comma, so the block does
    // only what needs it.
    ASSERT_TRUE(std::setlocale(LC_NUMERIC, "de_DE.UTF-8"));
    char comma[16];
    // snprintf follows LC_NUMERIC. This sample is the proof that the answer below was made under
    // the comma locale; without it, a locale that had no effect would let the test pass for
    // nothing.
    std::snprintf(comma, sizeof comma, "%.3f", 1.25);
    auto response = NightAPI::response("GET /state HTTP/1.1\r\n" + host + "\r\n", 1.25, false);
    // The locale goes back before the checks, so a failing one cannot leave the comma to later
    // tests in this process.
    std::setlocale(LC_NUMERIC, "C");
    ::unsetenv("LOCPATH");
    EXPECT_STREQ(comma, "1,250"); // the locale is really in force
    EXPECT_EQ(response, ok);
}
