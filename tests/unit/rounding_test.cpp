/*
 * Checks that rounding to n decimals follows the exact binary value of the double and sends true
 * ties to the even digit. Chosen ties and near ties come first, then random values are compared
 * with the C library's decimal formatting. Values that are not finite must come back as they are.
 */
#include "support/rounding.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <random>

#include <gtest/gtest.h>

TEST(Rounding, HalvesGoToEvenOnTheExactBinaryValue) {
    // 0.125 is exact in binary, a true tie, and goes to 0.12. 1.005 is stored slightly below its
    // decimal form, so it is no tie and gives 1.0.
    struct Case {
        double x;
        int n;
        double want;
    } cases[] = {
        {0.03125, 4, 0.0312},  {0.09375, 4, 0.0938}, {55.55555, 4, 55.5555}, {2.675, 2, 2.67},
        {0.5, 0, 0.0},         {1.5, 0, 2.0},        {2.5, 0, 2.0},          {-2.5, 0, -2.0},
        {-0.03125, 4, -0.0312}, {25.04999, 1, 25.0}, {-7.45, 1, -7.5},       {1.005, 2, 1.0},
        {100.0, 4, 100.0},     {33.333333333, 2, 33.33}, {1e20, 2, 1e20},    {0.125, 2, 0.12},
        {0.375, 2, 0.38},      {4503599627370497.0, 1, 4503599627370497.0},
    };
    for (const auto& c : cases) EXPECT_EQ(bv::round_half_even(c.x, c.n), c.want) << c.x << " to " << c.n;
}

TEST(Rounding, AgreesWithExactDecimalRoundingOnRandomValues) {
    std::mt19937_64 rng(7);
    std::uniform_real_distribution<double> dist(-1000.0, 1000.0);
    char buf[512];
    for (int i = 0; i < 200000; ++i) {
        double x = dist(rng);
        int n = static_cast<int>(rng() % 6);
        // Plain random values almost never come near a tie, so every third one is moved there.
        if (i % 3 == 0) x = std::round(x * 100000.0) / 100000.0 + 0.000005;  // near ties at 5 digits
        std::snprintf(buf, sizeof buf, "%.*f", n, x);
        ASSERT_EQ(bv::round_half_even(x, n), std::strtod(buf, nullptr)) << x << " to " << n;
    }
}

TEST(Rounding, NonFiniteValuesPassThrough) {
    EXPECT_TRUE(std::isnan(bv::round_half_even(std::nan(""), 2)));
    EXPECT_TRUE(std::isinf(bv::round_half_even(INFINITY, 2)));
}
