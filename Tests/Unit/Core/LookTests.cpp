/*
 * Checks the colour arithmetic: kelvin to channel factors, a warmth and a level to a look, and a
 * blend of two looks. A level is a position between the stages of a warmth, the blend runs in
 * mired (1,000,000 / kelvin), and channels() turns the resulting look into scaled RGB. Values that
 * must match to the bit, such as the neutral day look, are compared exactly; computed ones get a
 * tolerance.
 */
#include "Look.hpp"

#include <gtest/gtest.h>

using namespace zelvane;

namespace {

void expectRGB(RGB actual, RGB expected, double tolerance = 1e-6) {
    EXPECT_NEAR(actual.r, expected.r, tolerance);
    EXPECT_NEAR(actual.g, expected.g, tolerance);
    EXPECT_NEAR(actual.b, expected.b, tolerance);
}

} // namespace

// The curve is flat beyond both ends: 500 K gives the same factors as 1000 K.
TEST(ColorTemperature, ChannelFactors) {
    struct Case {
        double kelvin;
        RGB expected;
    } cases[] = {
        {2700, {1, 0.656093, 0.349563}},
        {1900, {1, 0.518540, 0}},
        {1500, {1, 0.426006, 0}},
        {1000, {1, 0.267287, 0}},
        {500, {1, 0.267287, 0}},
        {10000, {0.790997, 0.858174, 1}},
        {40000, {0.594801, 0.730114, 1}},
        {50000, {0.594801, 0.730114, 1}}, // above 40000 K the curve holds its last value
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.kelvin);
        expectRGB(ColorTemperature::rgb(c.kelvin), c.expected);
    }
    EXPECT_EQ(ColorTemperature::rgb(6500), (RGB{1, 1, 1})); // exactly neutral
    EXPECT_EQ(Look::day.channels(), (RGB{1, 1, 1}));
    // raw is on a 0 to 255 scale, yet rgb is not simply raw / 255: for green, 218.071 / 0.858174
    // is about 254.1.
    expectRGB(ColorTemperature::raw(10000), {201.704, 218.071, 255}, 1e-3);
    // Brightness scales the channels after the colour is found: 0.656093 * 0.5 = 0.328047.
    expectRGB((Look{2700, 0.5}).channels(), {0.5, 0.328047, 0.174782});
}

TEST(Warmth, LooksAtLevelsLieAtTheMiredMidpoints) {
    // Gentle at 0.5 lies midway between 153.846 mired (6500 K) and 250 mired (4000 K): 201.923.
    // Levels outside 0 to 3 take the nearest end stage.
    struct Case {
        Warmth warmth;
        double level;
        double mired;
        double brightness;
    } cases[] = {
        {Warmth::gentle, 0.5, 201.923, 1.0},   {Warmth::gentle, 2.5, 332.244, 0.9},
        {Warmth::medium, 1.5, 332.244, 0.95},  {Warmth::medium, 2.5, 448.343, 0.825},
        {Warmth::strong, 1.5, 384.058, 0.925}, {Warmth::medium, 3, 1e6 / 1900, 0.75},
        {Warmth::medium, -2, 1e6 / 6500, 1.0}, {Warmth::strong, 7, 1e6 / 1500, 0.65},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.warmth.text()) + " " + std::to_string(c.level));
        Look look = c.warmth.look(c.level);
        EXPECT_NEAR(look.mired(), c.mired, 1e-3);
        EXPECT_NEAR(look.brightness, c.brightness, 1e-12);
    }
    EXPECT_NEAR(Warmth(Warmth::medium).look(3).kelvin, 1900, 1e-9);
    EXPECT_EQ(Warmth(Warmth::gentle).look(0), Look::day);
}

TEST(Warmth, TextFormsAndStages) {
    EXPECT_EQ(Warmth::fromText("strong"), Warmth(Warmth::strong));
    for (const char* text : {"Medium", "", "MEDIUM", "warm"})
        EXPECT_FALSE(Warmth::fromText(text));
    EXPECT_EQ(Warmth::allCases[0].text(), "gentle");
    EXPECT_EQ(Warmth::allCases[2].text(), "strong");
    EXPECT_EQ(Warmth(Warmth::gentle).nightKelvin(), 2700);
    EXPECT_EQ(Warmth(Warmth::medium).nightKelvin(), 1900);
    EXPECT_EQ(Warmth(Warmth::strong).nightKelvin(), 1500);
    for (Warmth warmth : Warmth::allCases)
        EXPECT_EQ(warmth.stages()[0], Look::day);
}

TEST(Look, InterpolationClampsItsFraction) {
    Look a{6500, 1.0}, b{2700, 0.5};
    EXPECT_EQ(Look::interpolate(a, b, -1), Look::interpolate(a, b, 0));
    EXPECT_NEAR(Look::interpolate(a, b, -1).kelvin, 6500, 1e-9);
    EXPECT_NEAR(Look::interpolate(a, b, 2).kelvin, 2700, 1e-9);
    EXPECT_EQ(Look::interpolate(a, b, 2).brightness, 0.5);
    // Midway in mired is 262.108, about 3815 K; a blend in kelvin would give 4600 K.
    EXPECT_NEAR(Look::interpolate(a, b, 0.5).mired(), (a.mired() + b.mired()) / 2, 1e-9);
}
