/*
 * Turns the text of one HTTP request into the full bytes of its answer, or into nothing while the
 * header block is unfinished and still small. response cuts off the header, then checks the
 * request line, the Host header, the method and the target in that order, and the first check that
 * fails decides the status. Errors and the state document both leave through reply, which counts
 * the content it sends. The functions keep no state between calls.
 */
#pragma once
// The responder as first written: it decodes the header block into a repaired UTF-8 copy and
// splits it into vectors of pieces. The fuzzer holds the allocation-free responder to exactly
// these answers.
#include "Files.hpp"
#include "NightAPI.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zelvane::reference {

// Without a body the reason is sent as the content too: error(404, "Not Found") carries those nine
// bytes and a Content-Length of 9.
inline std::string reply(int status, std::string_view reason, std::optional<std::string_view> body,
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

inline std::string error(int status, std::string_view reason) {
    return reply(status, reason, std::nullopt, "text/plain; charset=utf-8");
}

// Gives at least one piece, so lines[0] in response exists even for an empty header. The pieces
// are views into text, and neighbouring separators leave an empty piece between them. The
// separator must not be empty, or start would never advance.
inline std::vector<std::string_view> split(std::string_view text, std::string_view separator) {
    std::vector<std::string_view> pieces;
    size_t start = 0;
    for (;;) {
        size_t at = text.find(separator, start);
        pieces.push_back(text.substr(start, at == std::string_view::npos ? at : at - start));
        if (at == std::string_view::npos) return pieces;
        start = at + separator.size();
    }
}

// Dropping the empty pieces makes a run of spaces count as one separator; a tab stays part of its
// word.
inline std::vector<std::string_view> words(std::string_view line) {
    std::vector<std::string_view> pieces;
    for (std::string_view piece : split(line, " "))
        if (!piece.empty()) pieces.push_back(piece);
    return pieces;
}

// Length of the UTF-8 white-space character (not a line break) at the start of text, or 0.
inline size_t whiteSpaceAt(std::string_view text) {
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

// Tries the last one, two and three bytes, as no entry in the table is longer. The match must fill
// the whole suffix: for " a" the two-byte try finds a space of length 1, not 2, and the result is
// 0.
inline size_t whiteSpaceBefore(std::string_view text) {
    for (size_t length = 1; length <= std::min<size_t>(3, text.size()); ++length)
        if (whiteSpaceAt(text.substr(text.size() - length)) == length) return length;
    return 0;
}

inline std::string_view trim(std::string_view text) {
    while (size_t n = whiteSpaceAt(text))
        text.remove_prefix(n);
    while (size_t n = whiteSpaceBefore(text))
        text.remove_suffix(n);
    return text;
}

inline std::string lowercased(std::string_view text) {
    std::string result(text);
    for (char& c : result)
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    return result;
}

inline std::string stateDocument(double level, bool paused) {
    // The test for level <= 0 also turns a negative zero into plain 0, which would otherwise print
    // with a minus sign. A level of 7 is reported as 3.000 and NaN as 0.000.
    double reported = paused || !std::isfinite(level) ? 0 : level <= 0 ? 0 : std::min(level, 3.0);
    // to_chars ignores the locale, so the decimal point is a full stop everywhere.
    char number[32];
    // After the clamp the text is five characters long, so the buffer cannot run out and the error
    // code needs no look.
    auto end =
        std::to_chars(number, number + sizeof number, reported, std::chars_format::fixed, 3).ptr;
    return "{\"level\":" + std::string(number, end) + ",\"paused\":" + (paused ? "true" : "false") +
           "}";
}

// Exactly one Host line must be present: none, or two equal ones, are refused. The name is not
// trimmed, so "Host :" is not counted as a Host line, and the value must include the port.
inline bool hostAccepted(const std::vector<std::string_view>& headerLines) {
    const std::string accepted[] = {"127.0.0.1:" + std::to_string(NightAPI::port),
                                    "localhost:" + std::to_string(NightAPI::port)};
    std::vector<std::string> hosts;
    for (std::string_view line : headerLines) {
        size_t colon = line.find(':');
        if (colon == std::string_view::npos) continue;
        if (lowercased(line.substr(0, colon)) == "host")
            hosts.push_back(lowercased(trim(line.substr(colon + 1))));
    }
    return hosts.size() == 1 && (hosts[0] == accepted[0] || hosts[0] == accepted[1]);
}

inline std::optional<std::string> response(std::string_view to, double level, bool paused) {
    size_t end = to.find("\r\n\r\n");
    if (end == std::string_view::npos) {
        if (to.size() < NightAPI::maxRequestBytes) return std::nullopt;
        return error(431, "Request Header Fields Too Large");
    }
    // The lines, words and target below are views into this string, so it must stay unchanged
    // until the answer is built.
    std::string header = repairUTF8(to.substr(0, end));
    std::vector<std::string_view> lines = split(header, "\r\n");
    std::vector<std::string_view> requestLine = words(lines[0]);
    if (requestLine.size() != 3 || requestLine[2].substr(0, 7) != "HTTP/1.")
        return error(400, "Bad Request");
    // Checked before the method, so a POST with a foreign Host gets 403 and not 405.
    if (!hostAccepted({lines.begin() + 1, lines.end()})) return error(403, "Forbidden");
    if (requestLine[0] != "GET") return error(405, "Method Not Allowed");
    std::string_view target = requestLine[1];
    // Only the first question mark splits the target, and empty parts are dropped before pieces[0]
    // is compared. "/state?x=1" gives "/state" and "x=1" and is answered, while "/state/" stays
    // whole and gets 404.
    size_t question = target.find('?');
    std::vector<std::string_view> pieces;
    for (std::string_view piece :
         {target.substr(0, question),
          question == std::string_view::npos ? std::string_view() : target.substr(question + 1)})
        if (!piece.empty()) pieces.push_back(piece);
    if (pieces.empty() || pieces[0] != "/state") return error(404, "Not Found");
    return reply(200, "OK", stateDocument(level, paused), "application/json");
}

} // namespace zelvane::reference
