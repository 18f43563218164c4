#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zelvane {

// The lines of a KConfig file (such as kwinrc), edited in place: a changed entry replaces its
// own line, a new one goes at the end of its group, and every other line and comment stays
// byte for byte as it was.
class KConfigText {
  public:
    explicit KConfigText(std::string text);

    std::optional<std::string> value(std::string_view group, std::string_view key) const;
    // Sets an entry, or removes it when `value` is absent.
    void set(std::string_view group, std::string_view key, const std::optional<std::string>& value);
    const std::string& text() const { return text_; }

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
