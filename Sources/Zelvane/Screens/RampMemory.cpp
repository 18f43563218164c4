#include "RampMemory.hpp"

#include "Files.hpp"

#include <cmath>
#include <cstdio>
#include <nlohmann/json.hpp>

namespace zelvane {

namespace {

using nlohmann::json;

std::optional<json> parseObject(std::string_view text) {
    json document = json::parse(text, nullptr, false);
    if (document.is_discarded() || !document.is_object()) return std::nullopt;
    return document;
}

std::optional<json> readJSON(const std::filesystem::path& path, std::string& text) {
    auto bytes = readFile(path);
    if (!bytes) return std::nullopt;
    text = *bytes;
    return parseObject(*bytes);
}

std::optional<std::vector<float>> floats(const json& list) {
    if (!list.is_array()) return std::nullopt;
    std::vector<float> values;
    for (const json& entry : list) {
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

RampMemory::RampMemory(std::filesystem::path directory) : directory_(std::move(directory)) {
    if (auto text = readFile(directory_ / basesFile)) {
        savedBases_ = *text;
        bases = decodeBases(*text);
    }
    if (auto document = readJSON(directory_ / writtenFile, savedWritten_)) {
        for (const auto& [key, text] : document->items()) {
            unsigned long long value;
            char end;
            if (text.is_string() &&
                std::sscanf(text.get<std::string>().c_str(), "%16llx%c", &value, &end) == 1)
                written[key] = value;
        }
    }
}

bool RampMemory::save(const char* file, const std::string& text, std::string& saved, bool durable) {
    if (text == saved) return true;
    std::error_code ignored;
    std::filesystem::create_directories(directory_, ignored);
    // A fingerprint only matters while the display keeps its ramps, which a power loss does
    // not, and it changes every few seconds along the evening: it is not flushed to disk.
    if (!(durable ? writeFileAtomically(directory_ / file, text)
                  : replaceFileQuickly(directory_ / file, text)))
        return false;
    saved = text;
    return true;
}

void RampMemory::saveBases() {
    save(basesFile, encodeBases(bases), savedBases_, true);
}

void RampMemory::saveWritten() {
    json document = json::object();
    for (const auto& [key, fingerprint] : written) {
        char text[17];
        std::snprintf(text, sizeof text, "%016llx", (unsigned long long)fingerprint);
        document[key] = text;
    }
    save(writtenFile, document.dump(2) + "\n", savedWritten_, false);
}

std::uint64_t RampMemory::fingerprint(const GammaTables& tables) {
    // FNV-1a over the length and every entry as the 16-bit value a display stores.
    std::uint64_t hash = 0xcbf29ce484222325ull;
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
            double clamped = std::isnan(value) ? 0.0 : std::clamp(double(value), 0.0, 1.0);
            mix(std::uint64_t(std::lround(clamped * 65535)), 2);
        }
    }
    return hash;
}

} // namespace zelvane
