#pragma once

#include "DisplayDriver.hpp"

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>

namespace zelvane {

// What the writer remembers in the storage directory across runs, per display key (its UUID,
// else its name): the base, and a fingerprint of the tables it wrote last, so that ramps which
// a crashed run left on a display are known as ours. Each file is replaced atomically and only
// when its content changes.
class RampMemory {
  public:
    static constexpr const char* basesFile = "display-bases.json";
    static constexpr const char* writtenFile = "display-written.json";

    // Reads both files; a missing or damaged file remembers nothing.
    explicit RampMemory(std::filesystem::path directory);

    std::map<std::string, GammaTables> bases;
    std::map<std::string, std::uint64_t> written;

    void saveBases();
    void saveWritten();

    // The bases as the bases file holds them; a damaged text holds none.
    static std::string encodeBases(const std::map<std::string, GammaTables>& bases);
    static std::map<std::string, GammaTables> decodeBases(std::string_view text);

    // Of the tables as a 16-bit display holds them, so a read-back matches what was written.
    static std::uint64_t fingerprint(const GammaTables& tables);

  private:
    bool save(const char* file, const std::string& text, std::string& saved, bool durable);

    std::filesystem::path directory_;
    std::string savedBases_, savedWritten_; // the files' content as last read or written
};

} // namespace zelvane
