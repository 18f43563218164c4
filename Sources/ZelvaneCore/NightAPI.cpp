/*
 * Turns the raw bytes of an HTTP request into a complete reply, without opening a socket or
 * keeping state between calls. status() looks at the buffer from its start on each call and yields
 * a status code, or absent while the header block is unfinished; answer() then renders that code
 * as bytes, and response() chains the two. The checks run in a fixed order, so a request that
 * fails several gets the code of the first: 400 for the request line, 403 for the Host header, 405
 * for the method, 404 for the path.
 */
#include "NightAPI.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>

namespace zelvane {

namespace {

// An absent body makes the reason phrase the content too, so a 404 carries the text "Not Found"
// with Content-Length 9. The length counts bytes, not characters, as HTTP requires.
std::string reply(int status, std::string_view reason, std::optional<std::string_view> body,
                  std::string_view type) {
    std::string_view content = body.value_or(reason);
    std::string bytes = "HTTP/1.1 " + std::to_string(status) + " ";
    bytes += reason;
    bytes += "\r\nContent-Type: ";
    bytes += type;
    bytes += "\r\nContent-Length: " + std::to_string(content.size()) + "\r\n";
    bytes += "Cache-Control: no-store\r\nConnection: close\r\n\r\n";
    bytes += content;
    return bytes;
}

std::string error(int status, std::string_view reason) {
    return reply(status, reason, std::nullopt, "text/plain; charset=utf-8");
}

// Calls each(piece) for the pieces of text between separators; stops early when each returns
// false.
template <class Each>
void forEachPiece(std::string_view text, std::string_view separator, Each each) {
    // The last piece runs to the end of the text, because substr with npos takes all that is left;
    // empty text therefore still yields one empty piece.
    for (;;) {
        size_t at = text.find(separator);
        if (!each(text.substr(0, at)) || at == std::string_view::npos) return;
        text.remove_prefix(at + separator.size());
    }
}

// Length of the UTF-8 white-space character (not a line break) at the start of text, or 0.
size_t whiteSpaceAt(std::string_view text) {
    static constexpr std::string_view spaces[] = {"\t",           " ",
                                                  "\xC2\xA0",     "\xE1\x9A\x80",
                                                  "\xE2\x80\x80", "\xE2\x80\x81",
                                                  "\xE2\x80\x82", "\xE2\x80\x83",
                                                  "\xE2\x80\x84", "\xE2\x80\x85",
                                                  "\xE2\x80\x86", "\xE2\x80\x87",
                                                  "\xE2\x80\x88", "\xE2\x80\x89",
                                                  "\xE2\x80\x8A", "\xE2\x80\xAF",
                                                  "\xE2\x81\x9F", "\xE3\x80\x80"};
    for (std::string_view space : spaces)
        if (text.substr(0, space.size()) == space) return space.size();
    return 0;
}

// A suffix counts only when one white-space character fills it exactly. For a no-break space, C2
// A0, length 1 sees a lone A0 and matches nothing, then length 2 matches.
size_t whiteSpaceBefore(std::string_view text) {
    for (size_t length = 1; length <= std::min<size_t>(3, text.size()); ++length)
        if (whiteSpaceAt(text.substr(text.size() - length)) == length) return length;
    return 0;
}

std::string_view trim(std::string_view text) {
    while (size_t n = whiteSpaceAt(text))
        text.remove_prefix(n);
    while (size_t n = whiteSpaceBefore(text))
        text.remove_suffix(n);
    return text;
}

// ASCII letters compared without case; every other byte exactly.
bool equalsIgnoringCase(std::string_view text, std::string_view lower) {
    if (text.size() != lower.size()) return false;
    for (size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        // Only text is folded, so a capital letter in lower could never match.
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
        if (c != lower[i]) return false;
    }
    return true;
}

std::string stateDocument(double level, bool paused) {
    // JSON has no NaN or infinity, so these report 0, as does a pause. Other levels are held
    // between 0 and 3: -0.5 gives 0.000, 1.23456 gives 1.235 and 7 gives 3.000.
    double reported = paused || !std::isfinite(level) ? 0 : level <= 0 ? 0 : std::min(level, 3.0);
    // to_chars ignores the locale, so the decimal point is a full stop everywhere.
    char number[32];
    auto end =
        std::to_chars(number, number + sizeof number, reported, std::chars_format::fixed, 3).ptr;
    return "{\"level\":" + std::string(number, end) + ",\"paused\":" + (paused ? "true" : "false") +
           "}";
}

// The header lines are read as raw bytes. Decoding them as UTF-8 first (invalid sequences
// replaced) would decide the same: the replacement never takes an ASCII byte or the lead byte of
// a white-space character, and never yields either.
bool hostAccepted(std::string_view headerLines) {
    char digits[8];
    auto digitsEnd = std::to_chars(digits, digits + sizeof digits, NightAPI::port).ptr;
    std::string_view port(digits, size_t(digitsEnd - digits));
    int hosts = 0;
    bool accepted = false;
    forEachPiece(headerLines, "\r\n", [&](std::string_view line) {
        size_t colon = line.find(':');
        if (colon == std::string_view::npos || !equalsIgnoringCase(line.substr(0, colon), "host"))
            return true;
        std::string_view value = trim(line.substr(colon + 1));
        // Both accepted names are ten bytes long with their colon, so one prefix length serves the
        // two.
        constexpr size_t prefix = std::string_view("localhost:").size();
        std::string_view name = value.substr(0, std::min(prefix, value.size()));
        // The size test comes first because substr throws when its start lies past the end of the
        // value.
        accepted =
            value.size() == prefix + port.size() && value.substr(prefix) == port &&
            (equalsIgnoringCase(name, "127.0.0.1:") || equalsIgnoringCase(name, "localhost:"));
        // A second Host header ends the walk with hosts at 2, which fails the test below whatever
        // the values were.
        return ++hosts < 2;
    });
    return hosts == 1 && accepted;
}

} // namespace

std::optional<int> NightAPI::status(std::string_view to) {
    size_t end = to.find("\r\n\r\n");
    if (end == std::string_view::npos) {
        // The limit applies only to a block that is still open; one whose end has arrived is
        // judged whatever its size.
        if (to.size() < maxRequestBytes) return std::nullopt;
        return 431;
    }
    std::string_view header = to.substr(0, end);
    size_t lineEnd = header.find("\r\n");
    std::string_view requestLine = header.substr(0, lineEnd);
    std::string_view headerLines =
        lineEnd == std::string_view::npos ? std::string_view() : header.substr(lineEnd + 2);
    std::string_view words[3];
    int count = 0;
    // Runs of spaces count as one separator. A fourth word stops the walk with count at 4, so
    // words is not written past its end and the request gets 400.
    forEachPiece(requestLine, " ", [&](std::string_view piece) {
        if (piece.empty()) return true;
        if (count < 3) words[count] = piece;
        return ++count <= 3;
    });
    if (count != 3 || words[2].substr(0, 7) != "HTTP/1.") return 400;
    // A request line without any header after it has no Host and is refused here as well.
    if (lineEnd == std::string_view::npos || !hostAccepted(headerLines)) return 403;
    if (words[0] != "GET") return 405;
    std::string_view target = words[1];
    // The query is cut off, so "/state?x=1" matches while "/state/" does not. With nothing before
    // the question mark, the text after it is taken as the path.
    size_t question = target.find('?');
    std::string_view path = target.substr(0, question);
    if (path.empty() && question != std::string_view::npos) path = target.substr(question + 1);
    if (path != "/state") return 404;
    return 200;
}

std::string NightAPI::answer(int status, double level, bool paused) {
    switch (status) {
    case 200:
        return reply(200, "OK", stateDocument(level, paused), "application/json");
    case 400:
        return error(400, "Bad Request");
    case 403:
        return error(403, "Forbidden");
    case 404:
        return error(404, "Not Found");
    case 405:
        return error(405, "Method Not Allowed");
    default:
        return error(431, "Request Header Fields Too Large");
    }
}

std::optional<std::string> NightAPI::response(std::string_view to, double level, bool paused) {
    std::optional<int> decided = status(to);
    if (!decided) return std::nullopt;
    return answer(*decided, level, paused);
}

} // namespace zelvane
