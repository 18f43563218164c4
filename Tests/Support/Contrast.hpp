#pragma once

// Contrast as WCAG 2 measures it, of what a test rendered: a glyph over a panel's background,
// text over its widget.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

namespace zelvane::testing {

struct Colour {
    double red = 0, green = 0, blue = 0; // 0 to 255

    static Colour hex(std::uint32_t rgb) {
        return {double((rgb >> 16) & 0xff), double((rgb >> 8) & 0xff), double(rgb & 0xff)};
    }
};

// A pixel as drawn, straight (not premultiplied) alpha from 0 to 255.
struct Pixel {
    Colour colour;
    double alpha = 255;
};

inline double luminance(const Colour& c) {
    auto linear = [](double value) {
        value /= 255;
        return value <= 0.04045 ? value / 12.92 : std::pow((value + 0.055) / 1.055, 2.4);
    };
    return 0.2126 * linear(c.red) + 0.7152 * linear(c.green) + 0.0722 * linear(c.blue);
}

inline double contrast(const Colour& a, const Colour& b) {
    double la = luminance(a), lb = luminance(b);
    return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

inline Colour over(const Pixel& pixel, const Colour& background) {
    double a = pixel.alpha / 255;
    return {pixel.colour.red * a + background.red * (1 - a),
            pixel.colour.green * a + background.green * (1 - a),
            pixel.colour.blue * a + background.blue * (1 - a)};
}

// How well a glyph stands out from a background: its pixels (those at least half covered)
// drawn over it, the contrast that a quarter of them reach at least. A glyph reads when a
// good part of it does (its drawing or its rim), not only a few pixels of its edges. 0 for an
// empty image.
inline double glyphContrast(const std::vector<Pixel>& pixels, const Colour& background) {
    std::vector<double> values;
    for (const Pixel& pixel : pixels)
        if (pixel.alpha >= 128) values.push_back(contrast(over(pixel, background), background));
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    return values[values.size() * 3 / 4];
}

// The contrast of text with the background it is drawn on: the background is the colour most
// pixels have, the text the pixel that differs most (the middle of its strokes).
inline double textContrast(const std::vector<Colour>& pixels) {
    if (pixels.empty()) return 0;
    auto key = [](const Colour& c) {
        return (std::uint32_t(c.red) << 16) | (std::uint32_t(c.green) << 8) | std::uint32_t(c.blue);
    };
    std::vector<std::uint32_t> keys;
    for (const Colour& c : pixels)
        keys.push_back(key(c));
    std::sort(keys.begin(), keys.end());
    std::uint32_t background = keys[0];
    size_t best = 0;
    for (size_t i = 0; i < keys.size();) {
        size_t j = i;
        while (j < keys.size() && keys[j] == keys[i])
            ++j;
        if (j - i > best) best = j - i, background = keys[i];
        i = j;
    }
    double strongest = 1;
    for (const Colour& c : pixels)
        strongest = std::max(strongest, contrast(c, Colour::hex(background)));
    return strongest;
}

} // namespace zelvane::testing
