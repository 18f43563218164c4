#pragma once

#include "DisplayDriver.hpp"

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace zelvane {

// What the writer remembers across runs, per display key (its UUID, else its name): the base,
// in the storage directory, and a fingerprint of the tables it wrote last, so that ramps which
// a crashed run left on a display are known as ours. The fingerprint changes with every settled
// write along an evening, and matters only while the display keeps those ramps: while a copy
// runs it lives in the runtime directory (memory, which a crash leaves for the next start and a
// reboot clears with the ramps themselves), and reaches the storage directory only once the
// writes are quiet and at the end of the run. Each file is replaced atomically and only when
// its content changes.
class RampMemory {
  public:
    static constexpr const char* basesFile = "display-bases.json";
    static constexpr const char* writtenFile = "display-written.json";

    // $XDG_RUNTIME_DIR/zelvane; absent without an absolute XDG_RUNTIME_DIR.
    static std::optional<std::filesystem::path> runtimeDirectory();

    // Reads both files; the fingerprints from `runtime` where a run left them there, else from
    // the storage directory. A missing or damaged file remembers nothing, and so does a runtime
    // folder that is not this user's alone.
    explicit RampMemory(std::filesystem::path directory,
                        std::optional<std::filesystem::path> runtime = std::nullopt);

    std::map<std::string, GammaTables> bases;
    std::map<std::string, std::uint64_t> written;

    void saveBases();
    // The fingerprints, into the runtime folder (the storage directory without a usable one).
    void saveWritten();
    // The fingerprints into the storage directory as well; false when they could not be.
    bool storeWritten();
    // The end of the run: the fingerprints stored, the runtime copy gone.
    void storeWrittenAndLeave();

    // The bases as the bases file holds them; a damaged text holds none.
    static std::string encodeBases(const std::map<std::string, GammaTables>& bases);
    static std::map<std::string, GammaTables> decodeBases(std::string_view text);

    // Of the tables as a 16-bit display holds them, so a read-back matches what was written.
    static std::uint64_t fingerprint(const GammaTables& tables);

  private:
    bool save(const std::filesystem::path& directory, const char* file, const std::string& text,
              std::string& saved, bool durable);
    std::string encodeWritten() const;
    // The runtime folder, made on first use; absent where it cannot be ours alone.
    const std::optional<std::filesystem::path>& runtimeFolder();

    std::filesystem::path directory_;
    std::optional<std::filesystem::path> runtime_;
    bool runtimeChecked_ = false;
    // The files' content as last read or written
    std::string savedBases_, savedWritten_, savedRuntimeWritten_;
};

} // namespace zelvane
