// The numbers that every room reads and writes the same way.
#include <gtest/gtest.h>

#include <climits>
#include <optional>
#include <string>

#include "Numbers.h"
#include "Saturating.h"

namespace {

using namespace vemro;

// The second argument of parseSeconds is how many digits after the point are kept: 3 gives
// milliseconds, 6 microseconds. Digits past it are cut, not rounded, so "1.23456789" is 1234 and
// 1234567.
TEST(Seconds, DigitsWithAFractionInTheUnitAsked) {
    struct Case {
        const char* text;
        std::optional<long long> ms, us;
    };
    // A digit on either side of the point is enough, but a lone point is refused. Refused text
    // gives nullopt in both units, which keeps it apart from "0", a real zero.
    const Case cases[] = {
        {"30", 30000, 30000000},
        {"0.5", 500, 500000},
        {".25", 250, 250000},
        {"2.", 2000, 2000000},
        {"0", 0, 0},
        {"007.5", 7500, 7500000},
        {"1.0009", 1000, 1000900},            // the digits past the unit dropped
        {"0.0000009", 0, 0},
        {"1.23456789", 1234, 1234567},
        {"9223372036854775.806", LLONG_MAX - 1, LLONG_MAX},  // the ms just fit, the µs saturate
        {"99999999999999999999", LLONG_MAX, LLONG_MAX},
        {"", std::nullopt, std::nullopt},
        {".", std::nullopt, std::nullopt},
        {"-1", std::nullopt, std::nullopt},
        {"+1", std::nullopt, std::nullopt},
        {" 1", std::nullopt, std::nullopt},
        {"1 ", std::nullopt, std::nullopt},
        {"1s", std::nullopt, std::nullopt},
        {"1e3", std::nullopt, std::nullopt},
        {"1.2.3", std::nullopt, std::nullopt},
        {"inf", std::nullopt, std::nullopt},
        {"nan", std::nullopt, std::nullopt},
        {"0x10", std::nullopt, std::nullopt},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(parseSeconds(c.text, 3), c.ms) << c.text;
        EXPECT_EQ(parseSeconds(c.text, 6), c.us) << c.text;
    }
}

TEST(Seconds, MicrosecondsWrittenAsExactSeconds) {
    struct Case {
        long us;
        const char* text;
    };
    // The quotient of -1 by a million is 0 and has no sign, so the minus must come from the number
    // itself. LONG_MIN has no positive counterpart in a long, so plain negation would overflow on
    // it.
    const Case cases[] = {
        {0, "0.000000"},
        {1, "0.000001"},
        {1500000, "1.500000"},
        {-1, "-0.000001"},
        {-1500000, "-1.500000"},
        {LONG_MAX, "9223372036854.775807"},
        {LONG_MIN, "-9223372036854.775808"},
    };
    for (const Case& c : cases) {
        // Text already in the string must stay, as the figure is appended after it.
        std::string text = "t=";
        appendSeconds(text, c.us);
        EXPECT_EQ(text, std::string("t=") + c.text) << c.us;
    }
}

TEST(Saturating, SumsAndDifferencesStopAtTheEnds) {
    EXPECT_EQ(addSaturated(2, 3), 5);
    EXPECT_EQ(addSaturated(LONG_MAX, 1), LONG_MAX);
    EXPECT_EQ(addSaturated(LONG_MIN, -1), LONG_MIN);
    // Opposite ends cancel to -1 with no clamping.
    EXPECT_EQ(addSaturated(LONG_MAX, LONG_MIN), -1);
    EXPECT_EQ(subtractSaturated(2, 3), -1);
    EXPECT_EQ(subtractSaturated(LONG_MIN, 1), LONG_MIN);
    EXPECT_EQ(subtractSaturated(LONG_MAX, -1), LONG_MAX);
    // The true difference is LONG_MAX + 1. Negating the second operand first would itself
    // overflow.
    EXPECT_EQ(subtractSaturated(0, LONG_MIN), LONG_MAX);
}

TEST(Decimal, LeadingDigitsSaturating) {
    struct Case {
        const char* text;
        long value;
    };
    // Parsing stops at the first character that is no digit, so "12 kB" is 12. No leading digit
    // gives 0, which a caller can't tell from a written zero.
    const Case cases[] = {
        {"812", 812}, {"0010", 10}, {"12 kB", 12}, {"", 0}, {"x1", 0},
        {"9223372036854775807", LONG_MAX}, {"9223372036854775808", LONG_MAX},
    };
    for (const Case& c : cases) EXPECT_EQ(parseDecimal(c.text), c.value) << c.text;
}

TEST(Decimal, LeadingIntegerIsAtoiWithoutOverflow) {
    struct Case {
        const char* text;
        long long value;
    };
    // Leading spaces and one sign are taken here, and "0010" is ten, not octal eight. 4294967296
    // is 2^32, one past what 32 bits hold.
    const Case cases[] = {
        {"500", 500},          {"  250", 250},
        {"+7", 7},             {"-3", -3},
        {"12abc", 12},         {"fast", 0},
        {"", 0},               {"0010", 10},
        {"4294967296", 4294967296LL},
        {"99999999999999999999", LLONG_MAX},
        {"-99999999999999999999", LLONG_MIN},
    };
    for (const Case& c : cases) EXPECT_EQ(parseLeadingInteger(c.text), c.value) << c.text;
}

}  // namespace
