// Sums and differences of figures and times that stop at the ends of `long`
// instead of wrapping: a document's figures are as large as it says, and a
// total that cannot be held is the largest, never a small or negative one.
#pragma once

#include <limits>

namespace vemro {

inline long addSaturated(long a, long b) {
    long sum;
    if (!__builtin_add_overflow(a, b, &sum)) return sum;
    return b > 0 ? std::numeric_limits<long>::max() : std::numeric_limits<long>::min();
}

inline long subtractSaturated(long a, long b) {
    long difference;
    if (!__builtin_sub_overflow(a, b, &difference)) return difference;
    return b < 0 ? std::numeric_limits<long>::max() : std::numeric_limits<long>::min();
}

}  // namespace vemro
