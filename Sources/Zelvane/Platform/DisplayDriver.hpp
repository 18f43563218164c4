#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace zelvane {

using DisplayID = std::uint32_t;

// A display's three colour transfer tables, each entry a factor 0 to 1.
struct GammaTables {
    std::vector<float> r, g, b;
    bool operator==(const GammaTables&) const = default;

    // The identity ramp of `size` entries, 0 to 1.
    static GammaTables linear(std::size_t size) {
        GammaTables tables;
        for (std::size_t i = 0; i < size; ++i) {
            float value = size > 1 ? float(i) / float(size - 1) : 0.0f;
            tables.r.push_back(value), tables.g.push_back(value), tables.b.push_back(value);
        }
        return tables;
    }
};

// Moves colour tables to and from the displays; knows nothing of looks or curves.
class DisplayDriver {
  public:
    virtual ~DisplayDriver() = default;

    // Online displays in the platform's order.
    virtual std::vector<DisplayID> onlineDisplays() = 0;
    // Entries per table the display takes; 0 when its tables cannot be used.
    virtual std::uint32_t gammaCapacity(DisplayID display) = 0;
    // At most `capacity` entries per table (their count is the sample count), or absent on error.
    virtual std::optional<GammaTables> readTables(DisplayID display, std::uint32_t capacity) = 0;
    virtual void writeTables(DisplayID display, const GammaTables& tables) = 0;
    // Gives every display its own default tables back.
    virtual void restoreDefaults() = 0;
    // True where the platform gives every display its own tables back by itself once we let
    // go (a compositor does): `restoreDefaults` lets go, and nothing needs remembering.
    virtual bool restoresOnRelease() const { return false; }
    // True where the tables written stay until we write again: a compositor that keeps a
    // client's ramps and lets no other client write them. Nothing then changes them behind our
    // back, and a display that comes back or changes mode is reported.
    virtual bool keepsWrittenTables() const { return false; }
    virtual bool isBuiltin(DisplayID display) = 0;
    // Stable across restarts and ports; absent when the display has none.
    virtual std::optional<std::string> uuid(DisplayID display) = 0;
    virtual std::optional<std::string> name(DisplayID display) = 0;
    // Called on the main thread once per affected display after a configuration change.
    virtual void onReconfiguration(std::function<void(DisplayID)> changed) = 0;
};

} // namespace zelvane
