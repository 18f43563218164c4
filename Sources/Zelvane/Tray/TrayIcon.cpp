/*
 * Puts a fixed prefix before a symbol and turns its dots into dashes.
 */
#include "TrayIcon.hpp"

#include <algorithm>

namespace zelvane {

std::string TrayIcon::name(const std::string& symbol) {
    std::string name = "zelvane-" + symbol;
    std::replace(name.begin(), name.end(), '.', '-');
    return name;
}

} // namespace zelvane
