// Checks the responder's promises on every input: an answer is one of the six forms with the
// five header lines and a correct Content-Length, and there is no answer only while the
// header block is unfinished and under the size limit; and every answer, or its absence, is
// exactly the one the responder as first written gives.
#include "NightAPI.hpp"
#include "NightAPIReference.hpp"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

using namespace zelvane;

namespace {

void require(bool condition) {
    if (!condition) std::abort();
}

bool isStateDocument(std::string_view body) {
    // {"level":d.ddd,"paused":true|false}
    constexpr std::string_view head = "{\"level\":";
    if (body.substr(0, head.size()) != head) return false;
    body.remove_prefix(head.size());
    if (body.size() < 5 || body[1] != '.') return false;
    for (size_t i : {0, 2, 3, 4})
        if (body[i] < '0' || body[i] > '9') return false;
    if (body[0] > '3' || (body[0] == '3' && body.substr(2, 3) != "000")) return false;
    std::string_view rest = body.substr(5);
    if (rest == ",\"paused\":false}") return true;
    return rest == ",\"paused\":true}" && body.substr(0, 5) == "0.000";
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size) {
    // The first byte picks the level and the pause flag; the rest is the request.
    double levels[] = {0, 1.25, 3, 7, -0.4, __builtin_nan(""), __builtin_inf(), 2.9995};
    std::uint8_t selector = size ? data[0] : 0;
    double level = levels[selector % 8];
    bool paused = selector & 8;
    std::string_view request(reinterpret_cast<const char*>(data) + (size ? 1 : 0),
                             size ? size - 1 : 0);

    auto answer = NightAPI::response(request, level, paused);
    require(answer == reference::response(request, level, paused));
    auto status = NightAPI::status(request);
    require(status.has_value() == answer.has_value());
    if (status) require(answer->compare(9, 3, std::to_string(*status)) == 0);
    bool complete = request.find("\r\n\r\n") != std::string_view::npos;
    if (!answer) {
        require(!complete && request.size() < NightAPI::maxRequestBytes);
        return 0;
    }
    require(complete || request.size() >= NightAPI::maxRequestBytes);

    struct Form {
        const char* status;
        const char* type;
    } forms[] = {{"200 OK", "application/json"},
                 {"400 Bad Request", "text/plain; charset=utf-8"},
                 {"403 Forbidden", "text/plain; charset=utf-8"},
                 {"404 Not Found", "text/plain; charset=utf-8"},
                 {"405 Method Not Allowed", "text/plain; charset=utf-8"},
                 {"431 Request Header Fields Too Large", "text/plain; charset=utf-8"}};
    const std::string& bytes = *answer;
    size_t end = bytes.find("\r\n\r\n");
    require(end != std::string::npos);
    std::string_view body = std::string_view(bytes).substr(end + 4);
    bool matched = false;
    for (const Form& form : forms) {
        std::string status = form.status;
        std::string header = "HTTP/1.1 " + status + "\r\nContent-Type: " + form.type +
                             "\r\nContent-Length: " + std::to_string(body.size()) +
                             "\r\nCache-Control: no-store\r\nConnection: close";
        if (bytes.compare(0, end, header) != 0) continue;
        matched = true;
        if (status == "200 OK")
            require(isStateDocument(body) && complete);
        else
            require(body == status.substr(4));
        if (status.rfind("431", 0) == 0) require(!complete);
    }
    require(matched);
    return 0;
}
