#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// How a display is known across ports and restarts: its EDID's identity turned into a
// name-based UUID, and whether its connector is a built-in panel's.
namespace zelvane {

// A name-based (version 5, SHA-1) UUID in the standard text form, in the program's own
// namespace or in `space`.
std::string nameBasedUUID(const std::string& name);
std::string nameBasedUUID(const std::array<unsigned char, 16>& space, const std::string& name);
// The SHA-1 digest of the bytes.
std::array<unsigned char, 20> sha1(const std::string& message);

// The EDID's identity (manufacturer, product code, serial) and its monitor name descriptor.
struct EDIDIdentity {
    std::string key;
    std::optional<std::string> monitorName;
};
std::optional<EDIDIdentity> parseEDID(const std::vector<unsigned char>& edid);

// Whether a connector name (eDP-1, LVDS-1, DSI-1) is a built-in panel's.
bool isBuiltinConnector(std::string_view connector);

} // namespace zelvane
