#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zelvane {

// The loopback HTTP/1.x answer for the browser extension: GET /state and nothing else.
namespace NightAPI {

inline constexpr std::uint16_t port = 38471;
// Bytes at which a request still without its header block's end is refused; also the
// largest single read.
inline constexpr std::size_t maxRequestBytes = 8192;

// The complete answer to the bytes received so far, or absent while the header block is
// incomplete and shorter than maxRequestBytes.
std::optional<std::string> response(std::string_view to, double level, bool paused);

} // namespace NightAPI

} // namespace zelvane
