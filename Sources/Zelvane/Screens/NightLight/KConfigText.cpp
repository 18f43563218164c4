/*
 * Finds, changes and removes single entries of a grouped key=value text held as one string. Calls
 * that need positions cut the string into lines afresh, as byte offsets; groupLines narrows these
 * to one group, entryLine to one entry, and the edit is made at those offsets. An edit shifts the
 * bytes behind it, so offsets must not outlive the call that took them. The number newGroupPrefix
 * gives before set adds a group is what removeEmptyGroup needs later to undo that addition.
 */
#include "KConfigText.hpp"

#include <algorithm>

namespace zelvane {

namespace {

// A carriage return counts as blank, so lines ending in CRLF match the same headers and keys.
std::string_view trimmed(std::string_view text) {
    size_t begin = text.find_first_not_of(" \t\r");
    if (begin == std::string_view::npos) return {};
    size_t end = text.find_last_not_of(" \t\r");
    return text.substr(begin, end - begin + 1);
}

bool isHeader(std::string_view line) {
    return trimmed(line).starts_with('[');
}

// The key of an entry line, or empty for a comment or a blank line.
std::string_view keyOf(std::string_view line) {
    std::string_view text = trimmed(line);
    if (text.empty() || text.front() == '#' || text.front() == '[') return {};
    size_t equals = text.find('=');
    return equals == std::string_view::npos ? std::string_view() : trimmed(text.substr(0, equals));
}

} // namespace

KConfigText::KConfigText(std::string text) : text_(std::move(text)) {}

// A final newline starts no further line: "a\nb\n" gives the ranges 0 to 1 and 2 to 3, and an
// empty text gives none.
std::vector<KConfigText::Line> KConfigText::lines() const {
    std::vector<Line> result;
    size_t start = 0;
    while (start < text_.size()) {
        size_t end = text_.find('\n', start);
        if (end == std::string::npos) end = text_.size();
        result.push_back({start, end});
        start = end + 1;
    }
    return result;
}

// The result is half-open, and its first index minus one is the header, which set and
// removeEmptyGroup rely on. A group without lines gives two equal indices, an absent group
// nullopt.
std::optional<std::pair<size_t, size_t>> KConfigText::groupLines(const std::vector<Line>& lines,
                                                                 std::string_view name) const {
    std::string header = "[" + std::string(name) + "]";
    for (size_t i = 0; i < lines.size(); ++i) {
        std::string_view line(text_.data() + lines[i].start, lines[i].end - lines[i].start);
        if (trimmed(line) != header) continue;
        size_t end = i + 1;
        while (end < lines.size() &&
               !isHeader({text_.data() + lines[end].start, lines[end].end - lines[end].start}))
            ++end;
        return std::pair(i + 1, end);
    }
    return std::nullopt;
}

// The key must not be empty: keyOf answers comments and blank lines with an empty key, which would
// then match.
std::optional<size_t> KConfigText::entryLine(const std::vector<Line>& lines, std::string_view name,
                                             std::string_view key) const {
    auto range = groupLines(lines, name);
    if (!range) return std::nullopt;
    std::optional<size_t> found; // a repeated entry: the last one counts, as in KConfig
    for (size_t i = range->first; i < range->second; ++i)
        if (keyOf({text_.data() + lines[i].start, lines[i].end - lines[i].start}) == key) found = i;
    return found;
}

std::optional<std::string> KConfigText::value(std::string_view name, std::string_view key) const {
    auto all = lines();
    auto at = entryLine(all, name, key);
    if (!at) return std::nullopt;
    std::string_view line(text_.data() + all[*at].start, all[*at].end - all[*at].start);
    return std::string(trimmed(line.substr(line.find('=') + 1)));
}

void KConfigText::set(std::string_view name, std::string_view key,
                      const std::optional<std::string>& value) {
    auto all = lines();
    if (auto at = entryLine(all, name, key)) {
        const Line& line = all[*at];
        if (value) {
            // Only the value's own bytes change: "Key = value" keeps its spaces.
            std::string_view entry(text_.data() + line.start, line.end - line.start);
            // In "Key = 5000" begin is first 5, just after the equals sign, then 6 past the space,
            // and end is 10, so only "5000" is replaced. Trailing blanks and a carriage return lie
            // beyond end and stay.
            size_t begin = entry.find('=') + 1;
            size_t end = entry.find_last_not_of(" \t\r") + 1;
            // With an empty value the search finds nothing or runs past end; the minimum then
            // makes this a plain insertion after the equals sign.
            begin = std::min(entry.find_first_not_of(" \t", begin), end);
            text_.replace(line.start + begin, end - begin, *value);
        } else if (line.end < text_.size()) {
            text_.erase(line.start, line.end + 1 - line.start);
        } else {
            // The last line, without a newline: the newline before it goes with it.
            size_t from = line.start > 0 ? line.start - 1 : 0;
            text_.erase(from);
        }
        return;
    }
    if (!value) return;
    std::string entry = std::string(key) + "=" + *value;
    if (auto range = groupLines(all, name)) {
        // After the group's last entry, so blank lines before the next group stay there.
        size_t last = range->first - 1; // the header
        for (size_t i = range->first; i < range->second; ++i)
            if (!trimmed({text_.data() + all[i].start, all[i].end - all[i].start}).empty())
                last = i;
        // This is the offset of the line's newline, or the text's size when the last line has
        // none.
        size_t at = all[last].end;
        if (at == text_.size()) {
            text_ += "\n" + entry; // a file that ended without a newline still does
        } else {
            text_.insert(at + 1, entry + "\n");
        }
        return;
    }
    text_ += std::string(newGroupPrefix(text_), '\n');
    text_ += "[" + std::string(name) + "]\n" + entry + "\n";
}

// After "a=1\n" one newline makes a blank line before the header; after "a=1" a second is needed
// to finish that line first.
size_t KConfigText::newGroupPrefix(std::string_view text) {
    if (text.empty()) return 0;
    return text.back() == '\n' ? 1 : 2;
}

void KConfigText::removeEmptyGroup(std::string_view name, size_t prefix) {
    auto all = lines();
    auto range = groupLines(all, name);
    if (!range) return;
    // A comment counts as content here, so a group in which one was written stays.
    for (size_t i = range->first; i < range->second; ++i)
        if (!trimmed({text_.data() + all[i].start, all[i].end - all[i].start}).empty()) return;
    size_t from = all[range->first - 1].start;
    size_t to = range->second < all.size() ? all[range->second].start : text_.size();
    // What was added before the header when the group was made, where it still ends the file.
    if (to == text_.size() && from >= prefix &&
        text_.compare(from - prefix, prefix, std::string(prefix, '\n')) == 0)
        from -= prefix;
    text_.erase(from, to - from);
}

} // namespace zelvane
