#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zelvane {

// The lines of a KConfig file (such as kwinrc), edited in place: a changed entry changes only
// its value's bytes ("Key = value" keeps its spaces), a new one goes at the end of its group
// and a removed one takes its line with it, so that setting an entry and removing it again
// gives back the bytes that were there, and every other line and comment stays as it was.
class KConfigText {
  public:
    explicit KConfigText(std::string text);

    std::optional<std::string> value(std::string_view group, std::string_view key) const;
    // Sets an entry, or removes it when `value` is absent.
    void set(std::string_view group, std::string_view key, const std::optional<std::string>& value);
    const std::string& text() const { return text_; }
    bool hasGroup(std::string_view group) const { return groupLines(lines(), group).has_value(); }

    // How many bytes (newlines) `set` puts before a new group at the end of `text`.
    static size_t newGroupPrefix(std::string_view text);
    // Removes a group that holds no entry any more, with the `prefix` newlines that were put
    // before it where it still ends the file.
    void removeEmptyGroup(std::string_view group, size_t prefix);

  private:
    struct Line {
        size_t start, end; // the line's bytes, without its newline
    };
    std::vector<Line> lines() const;
    // The lines of the group's entries: from its header (exclusive) to the next header.
    std::optional<std::pair<size_t, size_t>> groupLines(const std::vector<Line>& lines,
                                                        std::string_view group) const;
    std::optional<size_t> entryLine(const std::vector<Line>& lines, std::string_view group,
                                    std::string_view key) const;

    std::string text_;
};

} // namespace zelvane
