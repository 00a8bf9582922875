// Rationals from doubles: the nearest RATIONAL and SRATIONAL of a value.
#include <cmath>
#include <cstdint>

#include "core/handle.h"
#include "directory/dir_write.h"

namespace {

// Best rational approximation of x with numerator and denominator at most
// limit, by continued fractions; x is first scaled by powers of two up to
// the start range so that the expansion works on integers.
void ApproximateFraction(double x, uint64_t limit, uint64_t range, uint64_t* num, uint64_t* den) {
    // Doubles x until it is integral or reaches range, so that n/d with d a power of two stands
    // for x. For example, 0.75 becomes 3/4.
    uint64_t d = 1;
    const auto r = static_cast<double>(range);
    while (x != std::floor(x) && x < r && d < range) {
        x *= 2;
        d *= 2;
    }
    uint64_t n = static_cast<uint64_t>(x);
    uint64_t p0 = 0;
    uint64_t p1 = 1;
    uint64_t q0 = 1;
    uint64_t q1 = 0;
    // Continued-fraction convergents p/q follow p = a*p1 + p0 and q = a*q1 + q0, seeded with 0/1
    // and 1/0. For 3/4 the steps give a = 0, 1, 3 and end at 3/4 when the remainder is 0.
    for (int i = 0; i < 64; ++i) {
        const uint64_t a = d ? n / d : 0;
        const uint64_t q = a * q1 + q0;
        // When the next denominator would reach limit, b is the largest multiplier that keeps b*q1
        // + q0 within limit. That semiconvergent is used when a <= 2*b; otherwise the previous
        // convergent p1/q1 is used.
        if (q >= limit) {
            const uint64_t b = q1 ? (limit - q0) / q1 : 0;
            if (a <= 2 * b) {
                *num = b * p1 + p0;
                *den = b * q1 + q0;
            } else {
                *num = p1;
                *den = q1;
            }
            break;
        }
        const uint64_t p = a * p1 + p0;
        if (i == 63) {
            *num = p;
            *den = q;
            break;
        }
        const uint64_t rem = n - a * d;
        n = d;
        d = rem;
        p0 = p1;
        p1 = p;
        q0 = q1;
        q1 = q;
        if (rem == 0) {
            *num = p1;
            *den = q1;
            break;
        }
    }
    // Halving both terms keeps roughly the same ratio until the numerator and the denominator each
    // fit within limit.
    while (*num > limit || *den > limit) {
        *num /= 2;
        *den /= 2;
    }
}

// Scaling up to the large range keeps more bits of the value. The small range stops scaling
// sooner. Both approximations are computed, and the closer one is kept.
constexpr uint64_t kLargeRange = (uint64_t{1} << 62) - 1;
constexpr uint64_t kSmallRange = (uint64_t{1} << 30) - 1;

// The closer of the large-range and the small-range approximation.
void ClosestFraction(double v, uint64_t limit, const char* module, const char* what, double shown,
                     uint64_t* num, uint64_t* den) {
    uint64_t n1 = 0;
    uint64_t d1 = 0;
    uint64_t n2 = 0;
    uint64_t d2 = 0;
    ApproximateFraction(v, limit, kLargeRange, &n1, &d1);
    ApproximateFraction(v, limit, kSmallRange, &n2, &d2);
    if (n1 > limit || d1 > limit || n2 > limit || d2 > limit)
        TIFFErrorExt(nullptr, module,
                     " Num or Denom exceeds %s: val=%14.6f, num=%12lu, denom=%12lu | num2=%12lu, "
                     "denom2=%12lu",
                     what, shown, static_cast<unsigned long>(n1), static_cast<unsigned long>(d1),
                     static_cast<unsigned long>(n2), static_cast<unsigned long>(d2));
    // A zero denominator counts as infinite error. On equal errors the small-range result wins.
    const double e1 =
        d1 ? std::fabs(v - static_cast<double>(n1) / static_cast<double>(d1)) : INFINITY;
    const double e2 =
        d2 ? std::fabs(v - static_cast<double>(n2) / static_cast<double>(d2)) : INFINITY;
    if (e1 < e2) {
        *num = n1;
        *den = d1;
    } else {
        *num = n2;
        *den = d2;
    }
}

}  // namespace

void DoubleToRational(double value, uint32_t* num, uint32_t* den) {
    static const char module[] = "Quarvel: DoubleToRational()";
    // The negated comparison also catches NaN, which gets 0/0 as well.
    if (!(value >= 0)) {
        *num = 0;
        *den = 0;
        TIFFErrorExt(nullptr, module, " Negative Value for Unsigned Rational given.");
        return;
    }
    // Values above the 32-bit range store numerator 0xFFFFFFFF over denominator 0.
    if (value > 4294967295.0) {
        *num = 0xFFFFFFFFu;
        *den = 0;
        return;
    }
    // Integral values in range are stored exactly as value/1.
    if (value == static_cast<double>(static_cast<uint32_t>(value))) {
        *num = static_cast<uint32_t>(value);
        *den = 1;
        return;
    }
    // Values below this threshold store 0 over 0xFFFFFFFF.
    if (value < 2.3283064370807974e-10) {
        *num = 0;
        *den = 0xFFFFFFFFu;
        return;
    }
    uint64_t n = 0;
    uint64_t d = 0;
    ClosestFraction(value, 0xFFFFFFFFu, module, "ULONG", value, &n, &d);
    *num = static_cast<uint32_t>(n);
    *den = static_cast<uint32_t>(d);
}

void DoubleToSrational(double value, int32_t* num, int32_t* den) {
    static const char module[] = "Quarvel: DoubleToSrational()";
    if (std::isnan(value)) {
        // Callers refuse NaN; nothing sensible can be stored for it.
        *num = 0;
        *den = 0;
        return;
    }
    // The magnitude is approximated with limit 0x7FFFFFFF, and the sign goes onto the numerator
    // afterwards.
    const int sign = value < 0 ? -1 : 1;
    const double m = std::fabs(value);
    if (m > 2147483647.0) {
        *num = INT32_MAX;
        *den = 0;
        return;
    }
    if (m == static_cast<double>(static_cast<int32_t>(m))) {
        *num = sign * static_cast<int32_t>(m);
        *den = 1;
        return;
    }
    // Magnitudes below this threshold store 0 over INT32_MAX.
    if (m < 4.656612875245797e-10) {
        *num = 0;
        *den = INT32_MAX;
        return;
    }
    uint64_t n = 0;
    uint64_t d = 0;
    // The signed value is passed only for the report text; the approximation itself works on the
    // magnitude m.
    ClosestFraction(m, 0x7FFFFFFFu, module, "LONG", sign * m, &n, &d);
    *num = sign * static_cast<int32_t>(n);
    *den = static_cast<int32_t>(d);
}
