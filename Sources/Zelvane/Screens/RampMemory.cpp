/*
 * Turns the per-display bases and fingerprints into JSON text and back, and decides which folder
 * each copy goes to. The constructor loads both maps; callers then change `bases` and `written`
 * directly and call a save method, which encodes the whole map and writes it only if the text
 * differs from what that file last held. Fingerprints go to the runtime folder during a run, or to
 * storage where that folder is refused; storeWrittenAndLeave stores them first and only then
 * removes the runtime copy.
 */
#include "RampMemory.hpp"

#include "Files.hpp"
#include "Log.hpp"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <sys/stat.h>
#include <unistd.h>

namespace zelvane {

namespace {

using nlohmann::json;

std::optional<json> parseObject(std::string_view text) {
    // With exceptions off, a syntax error comes back as a discarded value, so damaged text does
    // not throw.
    json document = json::parse(text, nullptr, false);
    if (document.is_discarded() || !document.is_object()) return std::nullopt;
    return document;
}

// A folder of this user's that nobody else may write to, and no link; made (0700) with `make`.
bool privateFolder(const std::filesystem::path& folder, bool make) {
    // An existing entry is no failure here; the lstat below judges it, and as lstat does not
    // follow links, a link to a folder fails S_ISDIR.
    if (make && ::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return false;
    struct stat status;
    return ::lstat(folder.c_str(), &status) == 0 && S_ISDIR(status.st_mode) &&
           status.st_uid == ::getuid() && (status.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

std::optional<std::map<std::string, std::uint64_t>> decodeWritten(std::string_view text) {
    auto document = parseObject(text);
    if (!document) return std::nullopt;
    std::map<std::string, std::uint64_t> written;
    for (const auto& [key, value] : document->items()) {
        unsigned long long fingerprint;
        char end;
        // The %c catches leftovers: "00ff" gives 1 and is taken, "00ffz" gives 2 and is skipped,
        // and so is a 17th digit.
        if (value.is_string() &&
            std::sscanf(value.get<std::string>().c_str(), "%16llx%c", &fingerprint, &end) == 1)
            written[key] = fingerprint;
    }
    // An empty object yields an empty map, not nullopt, so the constructor accepts it and does not
    // fall back to the stored copy.
    return written;
}

std::optional<std::vector<float>> floats(const json& list) {
    if (!list.is_array()) return std::nullopt;
    std::vector<float> values;
    for (const json& entry : list) {
        // One bad entry refuses the whole list, because leaving it out would shift the later
        // entries of the ramp.
        if (!entry.is_number()) return std::nullopt;
        values.push_back(entry.get<float>());
    }
    return values;
}

} // namespace

std::map<std::string, GammaTables> RampMemory::decodeBases(std::string_view text) {
    std::map<std::string, GammaTables> bases;
    auto document = parseObject(text);
    if (!document) return bases;
    for (const auto& [key, tables] : document->items()) {
        // On a const object, operator[] with a missing key is undefined, so the keys are checked
        // before the lookups below. A display that fails is skipped and the others still load.
        if (!tables.is_object() || !tables.contains("r") || !tables.contains("g") ||
            !tables.contains("b"))
            continue;
        auto r = floats(tables["r"]), g = floats(tables["g"]), b = floats(tables["b"]);
        if (r && g && b) bases[key] = GammaTables{*r, *g, *b};
    }
    return bases;
}

std::string RampMemory::encodeBases(const std::map<std::string, GammaTables>& bases) {
    json document = json::object();
    for (const auto& [key, tables] : bases)
        document[key] = {{"r", tables.r}, {"g", tables.g}, {"b", tables.b}};
    return document.dump() + "\n";
}

std::optional<std::filesystem::path> RampMemory::runtimeDirectory() {
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (!runtime || runtime[0] != '/') return std::nullopt;
    return std::filesystem::path(runtime) / "zelvane";
}

RampMemory::RampMemory(std::filesystem::path directory,
                       std::optional<std::filesystem::path> runtime)
    : directory_(std::move(directory)), runtime_(std::move(runtime)) {
    if (auto text = readFile(directory_ / basesFile)) {
        // Kept as read even when it does not decode, so the next saveBases sees a difference and
        // replaces the damaged text.
        savedBases_ = *text;
        bases = decodeBases(*text);
    }
    auto stored = readFile(directory_ / writtenFile);
    if (stored) savedWritten_ = *stored;
    std::optional<std::string> running;
    if (runtime_ && privateFolder(*runtime_, false)) running = readFile(*runtime_ / writtenFile);
    if (running) savedRuntimeWritten_ = *running;
    // What a run left in memory is newer than what it stored.
    auto fingerprints = running ? decodeWritten(*running) : std::nullopt;
    if (!fingerprints && stored) fingerprints = decodeWritten(*stored);
    if (fingerprints) written = std::move(*fingerprints);
}

bool RampMemory::save(const std::filesystem::path& directory, const char* file,
                      const std::string& text, std::string& saved, bool durable) {
    if (text == saved) return true;
    std::error_code ignored;
    std::filesystem::create_directories(directory, ignored);
    // A fingerprint only matters while the display keeps its ramps, which a power loss does
    // not: it is not flushed to disk.
    if (!(durable ? writeFileAtomically(directory / file, text)
                  : replaceFileQuickly(directory / file, text)))
        return false;
    // Set only after a successful write, so a failed one is tried again at the next call.
    saved = text;
    return true;
}

const std::optional<std::filesystem::path>& RampMemory::runtimeFolder() {
    if (runtimeChecked_) return runtime_;
    runtimeChecked_ = true;
    if (!runtime_) return runtime_;
    if (!privateFolder(*runtime_, true)) {
        Log::debug("ramp memory: " + runtime_->string() +
                   " is not this user's alone; the fingerprints go to the storage directory");
        runtime_.reset();
        return runtime_;
    }
    // Only the copy that writes comes here: what a writer killed mid-write left goes.
    removeAbandonedTemporaries(*runtime_);
    return runtime_;
}

void RampMemory::saveBases() {
    save(directory_, basesFile, encodeBases(bases), savedBases_, true);
}

std::string RampMemory::encodeWritten() const {
    // Starts as an object so that an empty map gives "{}" and not null, which decodeWritten would
    // refuse, letting an older stored copy stand in at the next start.
    json document = json::object();
    for (const auto& [key, fingerprint] : written) {
        char text[17];
        std::snprintf(text, sizeof text, "%016llx", (unsigned long long)fingerprint);
        document[key] = text;
    }
    return document.dump(2) + "\n";
}

void RampMemory::saveWritten() {
    if (const auto& folder = runtimeFolder())
        save(*folder, writtenFile, encodeWritten(), savedRuntimeWritten_, false);
    else
        storeWritten();
}

bool RampMemory::storeWritten() {
    // Compared with savedWritten_, not the runtime text, so fingerprints already saved to the
    // runtime folder are still written here.
    return save(directory_, writtenFile, encodeWritten(), savedWritten_, false);
}

void RampMemory::storeWrittenAndLeave() {
    // Kept where it is should the storage directory refuse it: a start in this session reads it.
    if (!storeWritten() || !runtime_ || !privateFolder(*runtime_, false)) return;
    // Forgetting the text makes a later saveWritten write the file again; otherwise unchanged
    // fingerprints would count as already saved.
    if (::unlink((*runtime_ / writtenFile).c_str()) == 0 || errno == ENOENT)
        savedRuntimeWritten_.clear();
}

std::uint64_t RampMemory::fingerprint(const GammaTables& tables) {
    // FNV-1a over the length and every entry as the 16-bit value a display stores.
    std::uint64_t hash = 0xcbf29ce484222325ull;
    // Feeds the low byte first, so the result does not depend on the machine's byte order.
    // Changing the order or the widths would make fingerprints kept by earlier runs match nothing.
    auto mix = [&hash](std::uint64_t value, int bytes) {
        for (int i = 0; i < bytes; ++i) {
            hash ^= (value >> (8 * i)) & 0xFF;
            hash *= 0x100000001b3ull;
        }
    };
    mix(tables.r.size(), 4);
    for (const auto* list : {&tables.r, &tables.g, &tables.b}) {
        mix(list->size(), 4);
        for (float value : *list) {
            // std::clamp would pass NaN through, and lround has no defined result for it.
            double clamped = std::isnan(value) ? 0.0 : std::clamp(double(value), 0.0, 1.0);
            // An entry of 0.5 gives 32767.5, rounds to 32768 (0x8000) and is mixed as 0x00, then
            // 0x80.
            mix(std::uint64_t(std::lround(clamped * 65535)), 2);
        }
    }
    return hash;
}

} // namespace zelvane
