/*
 * Renders menu entries as text, reads a display's name back from a slider's label, and searches or
 * prints a menu by recursing into its submenus. No state is kept between calls.
 */
#include "MenuModel.hpp"

#include <algorithm>
#include <cmath>

namespace zelvane {

std::string percentText(double value) {
    return std::to_string(std::lround(value * 100)) + "%";
}

std::optional<double> sliderFactor(double value) {
    // Infinities are refused along with NaN; finite values go to the nearer end, so 0.1 gives 0.3
    // and 1.7 gives 1.0.
    if (!std::isfinite(value)) return std::nullopt;
    return std::clamp(value, 0.3, 1.0);
}

namespace {

const std::string labelSeparator = " \u2014 ";

} // namespace

std::string sliderLabel(const MenuItem& slider) {
    return slider.title + labelSeparator + std::to_string(std::lround(slider.value * 100)) + " %";
}

std::string sliderName(const std::string& label) {
    // Cuts at the last separator, so a title containing one survives; with none, rfind gives npos
    // and the whole label comes back.
    return label.substr(0, label.rfind(labelSeparator));
}

// Searches depth first; the pointer refers into the menu and dangles once that vector changes.
const MenuItem* findItem(const Menu& menu, const std::string& identifier) {
    for (const MenuItem& item : menu) {
        if (item.identifier == identifier) return &item;
        if (const MenuItem* found = findItem(item.submenu, identifier)) return found;
    }
    return nullptr;
}

void dump(const Menu& menu, const std::string& indent, std::ostream& out) {
    for (const MenuItem& item : menu) {
        switch (item.kind) {
        case MenuItem::Kind::separator:
            out << indent << "-----\n";
            break;
        case MenuItem::Kind::slider:
            out << indent << "[slider] " << item.title << " " << percentText(item.value) << "\n";
            break;
        case MenuItem::Kind::item:
            out << indent << (item.checked ? "[x] " : "") << item.title
                << (item.enabled ? "" : "  (grey)") << "\n";
            if (item.hasSubmenu) dump(item.submenu, indent + "    ", out);
            break;
        }
    }
}

} // namespace zelvane
