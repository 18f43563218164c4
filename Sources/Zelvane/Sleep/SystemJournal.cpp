/*
 * Turns the system journal's record of sleeps and boots within a time window into display-off and
 * display-on events. displayEvents first makes the cheap checks, then loads libsystemd, opens the
 * journal and hands it as one Reader to two passes, sleeps and boots. Both passes move the same
 * cursor and set matches on the same journal, so each begins by clearing the matches and seeking
 * afresh. They append to one list, which is sorted by time only once both are done.
 */
#include "SystemJournal.hpp"

#include "SharedLibrary.hpp"

#include "SleepLog.hpp"

#include "Files.hpp"

#include <algorithm>
#include <cstring>
#include <dirent.h>
#include <string_view>
#include <systemd/sd-journal.h>
#include <unistd.h>

namespace zelvane {

namespace {

// The field name belongs to the text: the same string is given to sd_journal_add_match and
// compared in fieldIs with what sd_journal_get_data returns, which is also "FIELD=value".
constexpr const char* sleepEntered = "MESSAGE_ID=6bbd95ee977941e497c48be27c254128";
constexpr const char* sleepLeft = "MESSAGE_ID=8811e6df2a8e40f58a94cea26f8ebf14";
constexpr int mostBoots = 10000; // a bound on the walk from boot to boot, whatever the journal

// libsystemd, opened on first use: the words that never read the journal start without it.
struct JournalApi {
    // A function added here needs its bind line in loadApi as well, or its pointer stays null.
    decltype(&::sd_journal_open) open;
    decltype(&::sd_journal_open_files) openFiles;
    decltype(&::sd_journal_close) close;
    decltype(&::sd_journal_add_match) addMatch;
    decltype(&::sd_journal_flush_matches) flushMatches;
    decltype(&::sd_journal_seek_realtime_usec) seekRealtime;
    decltype(&::sd_journal_seek_head) seekHead;
    decltype(&::sd_journal_seek_tail) seekTail;
    decltype(&::sd_journal_next) next;
    decltype(&::sd_journal_previous) previous;
    decltype(&::sd_journal_get_realtime_usec) realtime;
    decltype(&::sd_journal_get_monotonic_usec) monotonic;
    decltype(&::sd_journal_get_data) data;
};

// The lambda runs once, even if two workers ask at the same moment, and its result is kept, null
// included: a library that was not there is not looked for again.
const JournalApi* loadApi() {
    static const JournalApi* loaded = []() -> const JournalApi* {
        static JournalApi api;
        SharedLibrary library("libsystemd.so.0");
        library.bind(api.open, "sd_journal_open");
        library.bind(api.openFiles, "sd_journal_open_files");
        library.bind(api.close, "sd_journal_close");
        library.bind(api.addMatch, "sd_journal_add_match");
        library.bind(api.flushMatches, "sd_journal_flush_matches");
        library.bind(api.seekRealtime, "sd_journal_seek_realtime_usec");
        library.bind(api.seekHead, "sd_journal_seek_head");
        library.bind(api.seekTail, "sd_journal_seek_tail");
        library.bind(api.next, "sd_journal_next");
        library.bind(api.previous, "sd_journal_previous");
        library.bind(api.realtime, "sd_journal_get_realtime_usec");
        library.bind(api.monotonic, "sd_journal_get_monotonic_usec");
        library.bind(api.data, "sd_journal_get_data");
        return library.complete() ? &api : nullptr;
    }();
    return loaded;
}

// Whether this user may read any of the local machine's system journal files. Asked before
// libsystemd is loaded, so a user outside adm and systemd-journal (or a machine without a
// journal) pays nothing for it.
bool systemJournalReadable() {
    auto machine = readFile("/etc/machine-id");
    // The file holds 32 hex digits and a line break, while the journal's directory is named by the
    // digits alone.
    if (!machine || machine->size() < 32) return false;
    for (std::string directory : {"/var/log/journal/", "/run/log/journal/"}) {
        directory += machine->substr(0, 32);
        DIR* entries = ::opendir(directory.c_str());
        if (!entries) continue;
        bool readable = false;
        while (dirent* entry = ::readdir(entries)) {
            std::string_view name = entry->d_name;
            if (!name.starts_with("system") || name.find(".journal") == std::string_view::npos)
                continue;
            if (::access((directory + "/" + entry->d_name).c_str(), R_OK) == 0) {
                readable = true;
                break;
            }
        }
        ::closedir(entries);
        if (readable) return true;
    }
    return false;
}

std::uint64_t microseconds(Instant instant) {
    // An instant before 1970 becomes 0, because converting a negative double to an unsigned
    // integer is undefined. 1.5 seconds give 1500000.
    double value = secondsSince1970(instant) * 1e6;
    return value <= 0 ? 0 : std::uint64_t(value);
}

Instant instantOf(std::uint64_t microseconds) {
    return instantFromSeconds(double(microseconds) / 1e6);
}

// One open journal, closed when it goes.
class Reader {
  public:
    // Takes over the journal and closes it at the end, so it is handed on by reference: a copy
    // would close the journal a second time.
    Reader(const JournalApi& api, sd_journal* journal) : api_(api), journal_(journal) {}
    ~Reader() { api_.close(journal_); }

    // The realtime of the current entry.
    std::optional<std::uint64_t> time() const {
        // Needs a current entry: a seek alone gives none, only a next or previous that returned
        // more than 0.
        std::uint64_t usec;
        return api_.realtime(journal_, &usec) >= 0 ? std::optional(usec) : std::nullopt;
    }
    std::optional<sd_id128_t> boot() const {
        std::uint64_t usec;
        sd_id128_t id;
        return api_.monotonic(journal_, &usec, &id) >= 0 ? std::optional(id) : std::nullopt;
    }
    bool fieldIs(const char* field, const char* expected) const {
        const void* data;
        size_t length;
        // The data belongs to the journal, is not null-terminated and may go with the next call on
        // it, so it is compared here by its length and not kept.
        return api_.data(journal_, field, &data, &length) >= 0 &&
               std::string_view(static_cast<const char*>(data), length) == expected;
    }
    void match(const std::string& pair) {
        // Matches add up in the journal until they are flushed, so the old ones go first; an empty
        // pair leaves every entry visible.
        api_.flushMatches(journal_);
        if (!pair.empty()) api_.addMatch(journal_, pair.data(), pair.size());
    }
    void matchBoot(sd_id128_t id) {
        static const char hex[] = "0123456789abcdef";
        std::string pair = "_BOOT_ID=";
        for (std::uint8_t byte : id.bytes) {
            // The high half of the byte comes first: 0x6b gives '6' (0x6b >> 4 is 6), then 'b'
            // (0x6b & 15 is 11).
            pair.push_back(hex[byte >> 4]);
            pair.push_back(hex[byte & 15]);
        }
        match(pair);
    }
    sd_journal* operator*() const { return journal_; }

  private:
    const JournalApi& api_;
    sd_journal* journal_;
};

struct Event {
    std::uint64_t usec;
    bool on;
};

void sleeps(const JournalApi& api, Reader& reader, std::uint64_t from, std::uint64_t to,
            std::vector<Event>& events) {
    reader.match("");
    api.addMatch(*reader, sleepEntered, std::strlen(sleepEntered));
    api.addMatch(*reader, sleepLeft, std::strlen(sleepLeft)); // the same field: either one
    if (api.seekRealtime(*reader, from) < 0) return;
    while (api.next(*reader) > 0) {
        auto at = reader.time();
        if (!at) continue;
        // Entries come in order of time, so the first one past the window ends the pass; one
        // exactly at `to` still counts.
        if (*at > to) break;
        if (*at < from) continue;
        // The matches let only the two messages through, so an entry that is not sleep left is
        // sleep entered.
        events.push_back({*at, reader.fieldIs("MESSAGE_ID", sleepLeft)});
    }
}

// From the boot running at `from`, each boot's end and the next one's start, until a boot
// starts after `to`. The boot still running has no end.
void boots(const JournalApi& api, Reader& reader, std::uint64_t from, std::uint64_t to,
           std::vector<Event>& events) {
    // The matches from sleeps are still set and would hide all entries but the sleep ones.
    reader.match("");
    if (api.seekRealtime(*reader, from) < 0 || api.next(*reader) <= 0) return;
    auto boot = reader.boot();
    for (int walked = 0; boot && walked < mostBoots; ++walked) {
        reader.matchBoot(*boot);
        // With only this boot's entries visible, the journal's tail is the boot's last entry,
        // reached without walking through the boot.
        if (api.seekTail(*reader) < 0 || api.previous(*reader) <= 0) return;
        auto end = reader.time();
        reader.match("");
        // One microsecond past the end, with all boots visible again, lies the next boot. After
        // the newest boot nothing follows, and the walk stops without an event for its end.
        if (!end || api.seekRealtime(*reader, *end + 1) < 0 || api.next(*reader) <= 0) return;
        auto following = reader.boot();
        // Finding the same boot means no progress, for instance when the running boot wrote an
        // entry after its end was read.
        if (!following || sd_id128_equal(*following, *boot)) return;
        // The entry found need not be the new boot's first, so its head is looked up separately.
        reader.matchBoot(*following);
        if (api.seekHead(*reader) < 0 || api.next(*reader) <= 0) return;
        auto start = reader.time();
        if (!start || *start > to) return;
        if (*end >= from) events.push_back({*end, false});
        // If the clock was set back between the boots, the start can lie before the end: with end
        // 5000 and start 4990 the display-on is put at 5000, never ahead of its display-off.
        events.push_back({std::max(*start, *end), true});
        boot = following;
    }
}

} // namespace

std::vector<SleepLog::DisplayEvent> SystemJournal::displayEvents(Instant fromInstant,
                                                                 Instant toInstant) const {
    // The check covers only the machine's own journal; files that were named are simply tried.
    if (files_.empty() && !systemJournalReadable()) return {};
    const JournalApi* api = loadApi();
    if (!api) return {};
    sd_journal* journal = nullptr;
    int opened;
    if (files_.empty()) {
        opened = api->open(&journal, SD_JOURNAL_LOCAL_ONLY | SD_JOURNAL_SYSTEM);
    } else {
        std::vector<const char*> paths;
        for (const auto& file : files_)
            paths.push_back(file.c_str());
        // sd_journal_open_files finds the end of the list by its null pointer.
        paths.push_back(nullptr);
        opened = api->openFiles(&journal, paths.data(), 0);
    }
    if (opened < 0 || !journal) return {}; // no journal we may read: no nights, no message
    Reader reader(*api, journal);
    std::uint64_t from = microseconds(fromInstant), to = microseconds(toInstant);
    std::vector<Event> events;
    sleeps(*api, reader, from, to, events);
    boots(*api, reader, from, to, events);
    // Stable, so that a display-off and display-on with the same time, as boots can produce, keep
    // that order.
    std::stable_sort(events.begin(), events.end(),
                     [](const Event& a, const Event& b) { return a.usec < b.usec; });
    std::vector<SleepLog::DisplayEvent> result;
    result.reserve(events.size());
    for (const Event& event : events)
        result.push_back({instantOf(event.usec), event.on});
    return result;
}

} // namespace zelvane
