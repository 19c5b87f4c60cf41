// Rounding to a number of decimals, halves to even, on the exact binary value:
// 0.03125 -> 0.0312, 0.09375 -> 0.0938, 55.55555 -> 55.5555 (its double lies below
// the half). The result is the double nearest to the rounded decimal.
#pragma once

namespace bv {

double round_half_even(double x, int ndigits);

}  // namespace bv
