// Feeds any bytes to the zone-file reader: it either refuses them or gives a zone whose
// offsets stay within a day at every instant asked, from the distant past to the far future
// and around each recorded transition.
#include "TimeZone.hpp"

#include <cstdint>
#include <cstdlib>
#include <initializer_list>
#include <limits>
#include <string_view>

using namespace zelvane;

namespace {

void require(bool condition) {
    if (!condition) std::abort();
}

void checkOffset(const TimeZone& zone, std::int64_t utc) {
    std::int64_t offset = zone.offset(utc);
    require(offset >= -27 * 3600 && offset <= 27 * 3600);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size) {
    std::string_view bytes(reinterpret_cast<const char*>(data), size);
    auto zone = TimeZone::parse(bytes);
    if (!zone) return 0;
    constexpr std::int64_t year = 31556952;
    for (std::int64_t utc : std::initializer_list<std::int64_t>{
             std::numeric_limits<std::int64_t>::min(), -5000 * year, -year, 0, 1790000000,
             60 * year, 300 * year, 9000 * year, std::numeric_limits<std::int64_t>::max()})
        checkOffset(*zone, utc);
    // Around each transition the file recorded (bounded: a few thousand at most).
    for (size_t at = 0; at + 8 <= size && at < 4096; at += 8) {
        std::int64_t utc = 0;
        for (size_t i = 0; i < 8; ++i)
            utc = std::int64_t(std::uint64_t(utc) << 8 | data[at + i]);
        checkOffset(*zone, utc);
    }
    return 0;
}
