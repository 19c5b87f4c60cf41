#include "support/rounding.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace bv {

namespace {

const double kPow10[] = {1e0, 1e1, 1e2, 1e3, 1e4, 1e5, 1e6, 1e7, 1e8, 1e9, 1e10, 1e11,
                         1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};

// Exact path: printf rounds the exact binary value, ties to even.
double round_exact(double x, int ndigits) {
    char buf[400];
    std::snprintf(buf, sizeof buf, "%.*f", ndigits, x);
    return std::strtod(buf, nullptr);
}

}  // namespace

double round_half_even(double x, int ndigits) {
    if (!std::isfinite(x) || ndigits < 0 || ndigits > 22) return x;
    const double p = kPow10[ndigits];
    const double y = x * p;
    if (std::fabs(y) >= 4.0e15) return round_exact(x, ndigits);
    const double fl = std::floor(y);
    const double frac = y - fl;
    // y carries a rounding error of at most one unit in its last place; only when the
    // fraction lies that close to one half can the product mislead us.
    const double margin = std::fabs(y) * 4.5e-16 + 1e-300;
    if (std::fabs(frac - 0.5) <= margin) return round_exact(x, ndigits);
    const double r = frac < 0.5 ? fl : fl + 1.0;
    // r and p are exact, so the quotient is the double nearest to r / 10^ndigits.
    double out = r / p;
    if (out == 0.0 && std::signbit(x)) out = -0.0;
    return out;
}

}  // namespace bv
