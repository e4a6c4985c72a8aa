// The memory gates of a CI job: the tree's peak Pss against a size, against
// a baseline's peak plus a share, and the growth of its Pss against a rate.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vemro {

struct BudgetVerdict {
    enum class Kind { Size, Relative, Growth };
    Kind kind = Kind::Size;
    std::string file;
    // In the kind's unit: kB for a size, percent for a relative budget,
    // kB per minute for growth. No value: the growth could not be measured.
    double limit = 0;
    std::optional<double> value;
    bool exceeded = false;
    std::string message;  // one line, without its newline
};

BudgetVerdict checkBudget(const std::string& file, long peakPssKb, long budgetKb, bool exactKb);

// A relative budget in hundredths of a percent: "+10%" is 1000. The sign is
// optional, at most two decimals; none if the text is not such a share.
std::optional<long> parsePercent(std::string_view text);

// Exceeded when the new peak is more than `hundredths` hundredths of a
// percent above the baseline's.
BudgetVerdict checkRelativeBudget(const std::string& file, long basePssKb, long newPssKb, long hundredths,
                                  bool exactKb);

// `kbPerMinute` is none when too few samples followed the warm-up: then
// nothing is exceeded, and the message says so.
BudgetVerdict checkGrowth(const std::string& file, std::optional<double> kbPerMinute, double r2,
                          double limitKbPerMinute, bool exactKb);

}  // namespace vemro
