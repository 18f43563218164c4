#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zelvane {

// What the browser extension reads: the night's level and whether a pause is in force.
struct NightState {
    double level = 0;
    bool paused = false;
};

// The loopback HTTP/1.x answer for the browser extension: GET /state and nothing else.
namespace NightAPI {

inline constexpr std::uint16_t port = 38471;
// Bytes at which a request still without its header block's end is refused; also the
// largest single read.
inline constexpr std::size_t maxRequestBytes = 8192;

// The complete answer to the bytes received so far, or absent while the header block is
// incomplete and shorter than maxRequestBytes.
std::optional<std::string> response(std::string_view to, double level, bool paused);

// The status that response would answer with (200, 400, 403, 404, 405 or 431), or absent
// while more bytes are needed. Reads the bytes in place and allocates nothing, for the server's
// answer path.
std::optional<int> status(std::string_view to);

// The complete answer of the given status (one of those above); level and paused matter only
// for 200.
std::string answer(int status, double level, bool paused);

} // namespace NightAPI

} // namespace zelvane
