/*
 * Judges one measured figure against one limit and words the outcome as a line of text. Each check
 * takes `exceeded` from the raw numbers and formats the text separately, so rounding for display
 * never decides a verdict. A figure equal to its limit is within it. Where the figure is missing,
 * `value` stays empty and `exceeded` false. parsePercent yields the hundredths of a percent that
 * checkRelativeBudget takes.
 */
#include "Budget.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <limits>

#include "Saturating.h"
#include "Units.h"

namespace vemro {
namespace {

// Exact figures when the readable ones would look the same.
auto sizeFormat(long a, long b, bool exactKb) {
    // The choice is made once for both figures and their difference, so a message does not mix
    // readable and exact sizes.
    bool exact = exactKb || formatSize(a, false) == formatSize(b, false);
    return [exact](long kb) { return formatSize(kb, exact); };
}

// "+10%", "+9.9%", "+9.96%".
std::string hundredthsText(long hundredths) {
    char text[32];
    // 905 splits into 9 and 5, and the padded form in the last branch makes it "+9.05%" rather
    // than "+9.5%".
    const long whole = hundredths / 100, rest = hundredths % 100;
    if (rest == 0)
        std::snprintf(text, sizeof text, "+%ld%%", whole);
    else if (rest % 10 == 0)
        std::snprintf(text, sizeof text, "+%ld.%ld%%", whole, rest / 10);
    else
        std::snprintf(text, sizeof text, "+%ld.%02ld%%", whole, rest);
    return text;
}

// The change with as many decimals as it takes to read on the verdict's side
// of the limit: a change of 9.953% within +9.96% is "+9.95%", not "+10.0%".
std::string changeText(double percent, long hundredths, bool exceeded) {
    const double limit = static_cast<double>(hundredths) / 100;
    std::string text;
    for (int decimals = 1; decimals <= 12; ++decimals) {
        text = formatPercent(percent, decimals);
        // strtod stops at the percent sign. A change of 10.04% over a limit of 10% first reads as
        // 10.0, which is not above the limit, and so gets a second decimal. After twelve decimals
        // the last text stands.
        const double shown = std::strtod(text.c_str(), nullptr);
        if (exceeded ? shown > limit : shown <= limit) break;
    }
    return text;
}

}  // namespace

std::string_view budgetKindName(BudgetVerdict::Kind kind) {
    switch (kind) {
        case BudgetVerdict::Kind::Size: return "size";
        case BudgetVerdict::Kind::Relative: return "relative";
        case BudgetVerdict::Kind::Growth: return "growth";
        case BudgetVerdict::Kind::Charged: return "charged";
        case BudgetVerdict::Kind::Largest: return "largest";
    }
    return "";
}

BudgetVerdict checkBudget(const std::string& file, long peakPssKb, long budgetKb, bool exactKb) {
    auto size = sizeFormat(peakPssKb, budgetKb, exactKb);
    BudgetVerdict verdict{BudgetVerdict::Kind::Size, file, static_cast<double>(budgetKb),
                          static_cast<double>(peakPssKb), peakPssKb > budgetKb, ""};
    const std::string peak = printableName(file) + ": peak Pss " + size(peakPssKb);
    if (verdict.exceeded)
        verdict.message = peak + " exceeds the budget of " + size(budgetKb) + " by " + size(peakPssKb - budgetKb);
    else
        verdict.message =
            peak + " is within the budget of " + size(budgetKb) + ", " + size(budgetKb - peakPssKb) + " to spare";
    return verdict;
}

BudgetVerdict checkExactBudget(BudgetVerdict::Kind kind, const std::string& file, std::optional<long> exactPeakKb,
                               const std::string& who, long budgetKb, bool exactKb) {
    // Any kind other than Charged is worded as the largest process's.
    const bool charged = kind == BudgetVerdict::Kind::Charged;
    BudgetVerdict verdict{kind, file, static_cast<double>(budgetKb), std::nullopt, false, ""};
    if (!exactPeakKb) {
        // `exceeded` stays false here, so a caller must look at `unknown` to tell a missing figure
        // from one within the budget.
        verdict.unknown = true;
        verdict.message = printableName(file) +
                          (charged ? ": the profile has no charged peak (no memory cgroup of the command's "
                                     "own, an older kelvra's, --classic or cut short) to check against the budget of "
                                   : ": the profile has no exact peak of its largest process (an older kelvra's, "
                                     "--classic, cut short, or of an attached process that ended) to check against "
                                     "the budget of ") +
                          formatSize(budgetKb, exactKb);
        return verdict;
    }
    auto size = sizeFormat(*exactPeakKb, budgetKb, exactKb);
    verdict.value = static_cast<double>(*exactPeakKb);
    verdict.exceeded = *exactPeakKb > budgetKb;
    const std::string peak =
        printableName(file) + (charged ? ": charged peak " + size(*exactPeakKb) + " (page cache and kernel memory included)"
                                       : ": the largest process's peak Rss " + size(*exactPeakKb) +
                                             (who.empty() ? "" : " [" + who + "]"));
    if (verdict.exceeded)
        verdict.message = peak + " exceeds the budget of " + size(budgetKb) + " by " + size(*exactPeakKb - budgetKb);
    else
        verdict.message =
            peak + " is within the budget of " + size(budgetKb) + ", " + size(budgetKb - *exactPeakKb) + " to spare";
    return verdict;
}

std::optional<long> parsePercent(std::string_view text) {
    if (!text.ends_with('%')) return std::nullopt;
    text.remove_suffix(1);
    // One plus sign at most: a second one, or a minus, fails the digit check below.
    if (text.starts_with('+')) text.remove_prefix(1);
    std::string_view whole = text.substr(0, text.find('.'));
    std::string_view decimals = whole.size() < text.size() ? text.substr(whole.size() + 1) : "";
    // Digits are needed on both sides of a point: ".5%" and "10.%" are refused, as is "1.234%" for
    // its third decimal.
    if (whole.empty() || decimals.size() > 2 || (whole.size() < text.size() && decimals.empty())) return std::nullopt;
    // Up to 100000%: the products in checkRelativeBudget stay within a long.
    long percent = 0, fraction = 0;
    // from_chars alone would take a minus sign or stop quietly at a stray character; its error
    // still catches a number too large for a long.
    auto digits = [](std::string_view part, long& value) {
        return part.find_first_not_of("0123456789") == part.npos &&
               std::from_chars(part.data(), part.data() + part.size(), value).ec == std::errc();
    };
    if (!digits(whole, percent) || (!decimals.empty() && !digits(decimals, fraction)) || percent > 100000)
        return std::nullopt;
    // "9.5%" has a fraction of 5, which means 50 hundredths: 9 * 100 + 50 = 950.
    if (decimals.size() == 1) fraction *= 10;
    return percent * 100 + fraction;
}

BudgetVerdict checkRelativeBudget(const std::string& file, long basePssKb, long newPssKb, long hundredths,
                                  bool exactKb) {
    auto size = sizeFormat(basePssKb, newPssKb, exactKb);
    const long change = subtractSaturated(newPssKb, basePssKb);
    // Exact wherever the products fit in 64 bits, as they do for any real figure.
    const long double limitKb = basePssKb + static_cast<long double>(basePssKb) * hundredths / 10000;
    // Compared as products, without a division: from 2000 kB at 1000 hundredths, a new peak of
    // 2200 kB gives 2,000,000 on both sides and is within, while 2201 kB gives 2,010,000 and is
    // over. With a baseline of 0 any rise is over.
    BudgetVerdict verdict{BudgetVerdict::Kind::Relative, file, static_cast<double>(hundredths) / 100, std::nullopt,
                          10000.0L * change > static_cast<long double>(hundredths) * basePssKb, ""};
    std::string against = " against the baseline's " + size(basePssKb);
    // No share can be taken of a baseline of 0: `value` then stays empty and the message names the
    // baseline's size instead.
    if (basePssKb > 0) {
        verdict.value = 100.0 * static_cast<double>(change) / static_cast<double>(basePssKb);
        against = " is " + changeText(*verdict.value, hundredths, verdict.exceeded) + " on the baseline's " +
                  size(basePssKb);
    }
    const std::string budget = hundredthsText(hundredths);
    verdict.message = printableName(file) + ": peak Pss " + size(newPssKb) + against;
    if (verdict.exceeded) {
        // The limit loses its fraction in the cast, so the overshoot rounds up: a limit of 1105.5
        // kB and a peak of 1106 kB give 1. A limit past the range of long cannot be cast and
        // leaves 0, which the message raises to 1 kB.
        const long over = limitKb >= static_cast<long double>(std::numeric_limits<long>::max())
                              ? 0
                              : subtractSaturated(newPssKb, static_cast<long>(limitKb));
        verdict.message += ", over the budget of " + budget + " by " + size(std::max(over, 1L));
    } else {
        verdict.message += ", within the budget of " + budget;
    }
    return verdict;
}

BudgetVerdict checkGrowth(const std::string& file, std::optional<double> kbPerMinute, double r2,
                          double limitKbPerMinute, bool exactKb) {
    BudgetVerdict verdict{BudgetVerdict::Kind::Growth, file, limitKbPerMinute, kbPerMinute, false, ""};
    const std::string limit = "the limit of " + formatRate(limitKbPerMinute, exactKb);
    // `unknown` stays false in this case; the empty `value` is what marks it.
    if (!kbPerMinute) {
        verdict.message = printableName(file) + ": too few samples after the warm-up to measure growth against " + limit;
        return verdict;
    }
    verdict.exceeded = *kbPerMinute > limitKbPerMinute;
    char fit[32];
    // The fit is only shown and has no part in the verdict. The escaped bytes are a superscript
    // two in UTF-8.
    std::snprintf(fit, sizeof fit, " (r\xC2\xB2 %.2f)", r2);
    verdict.message = printableName(file) + ": Pss grows " + formatRate(*kbPerMinute, exactKb) + fit + " after the warm-up, " +
                      (verdict.exceeded ? "over " : "within ") + limit;
    return verdict;
}

}  // namespace vemro
