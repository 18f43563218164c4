/*
 * Turns a list of test entries into a journal file that a journal reader can be tried on. Each
 * entry becomes a block of NAME=value lines in a text file beside the target, which writeJournal
 * feeds to the tool's standard input. The caller gets the path back only if the tool ended with
 * status 0 and the file is there.
 */
#pragma once

#include "Calendar.hpp"
#include "Program.hpp"

#include <cmath>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace zelvane::testing {

inline constexpr const char* journalRemote = "/lib/systemd/systemd-journal-remote";
inline constexpr const char* sleepEnteredId = "6bbd95ee977941e497c48be27c254128";
inline constexpr const char* sleepLeftId = "8811e6df2a8e40f58a94cea26f8ebf14";

struct JournalEntry {
    Instant at;
    std::string boot; // 32 hex digits
    // Written as a single text line, so it must hold no line break, which would end the field
    // early.
    std::string message;
    std::string messageId; // none when empty
};

// A journal file made from the entries (in the given order) by systemd-journal-remote from
// export-format text, as journald would have written them; absent when the tool is missing
// or fails.
inline std::optional<std::filesystem::path>
writeJournal(const std::filesystem::path& file, const std::vector<JournalEntry>& entries,
             const std::string& machine = "0123456789abcdef0123456789abcdef") {
    if (!std::filesystem::exists(journalRemote)) return std::nullopt;
    std::filesystem::create_directories(file.parent_path());
    std::filesystem::path text = file.parent_path() / (file.filename().string() + ".export");
    {
        // The enclosing block closes the stream, so the text is complete on disk before the tool
        // reads it.
        std::ofstream out(text, std::ios::binary);
        std::map<std::string, double> bootStart;
        for (const JournalEntry& entry : entries) {
            double seconds = secondsSince1970(entry.at);
            // The first entry listed for a boot is placed five seconds after its start: it gets a
            // monotonic time of 5000000 microseconds, and one ten seconds later 15000000. An entry
            // listed later must not lie more than five seconds before that first one, or its time
            // would be negative.
            if (!bootStart.count(entry.boot)) bootStart[entry.boot] = seconds - 5;
            out << "__REALTIME_TIMESTAMP=" << std::llround(seconds * 1e6) << "\n"
                << "__MONOTONIC_TIMESTAMP=" << std::llround((seconds - bootStart[entry.boot]) * 1e6)
                << "\n"
                << "_BOOT_ID=" << entry.boot << "\n"
                << "_MACHINE_ID=" << machine << "\n"
                << "_HOSTNAME=fixture\n_TRANSPORT=journal\nPRIORITY=6\n"
                << "SYSLOG_IDENTIFIER=" << (entry.messageId.empty() ? "kernel" : "systemd-sleep")
                << "\n"
                << "MESSAGE=" << entry.message << "\n";
            if (!entry.messageId.empty()) out << "MESSAGE_ID=" << entry.messageId << "\n";
            // The blank line ends the entry; without it the next entry's fields would run into
            // this one.
            out << "\n";
        }
    }
    // A file left from an earlier run would otherwise satisfy the existence check below.
    std::filesystem::remove(file);
    auto result = runProgram(std::string(journalRemote) + " --output=" + quoted(file.string()) +
                             " - <" + quoted(text.string()) + " 2>/dev/null");
    std::filesystem::remove(text);
    if (result.status != 0 || !std::filesystem::exists(file)) return std::nullopt;
    return file;
}

} // namespace zelvane::testing
