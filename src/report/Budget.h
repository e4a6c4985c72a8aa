// The memory gates of a CI job: the tree's peak Pss against a size, against
// a baseline's peak plus a share, the growth of its Pss against a rate, and
// the kernel's exact peaks (the tree's charge, the largest process's Rss)
// against a size.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vemro {

struct BudgetVerdict {
    enum class Kind { Size, Relative, Growth, Charged, Largest };
    Kind kind = Kind::Size;
    std::string file;
    // In the kind's unit: kB for a size, percent for a relative budget,
    // kB per minute for growth. No value: the growth could not be measured.
    double limit = 0;
    std::optional<double> value;
    bool exceeded = false;
    std::string message;  // one line, without its newline
    // The profile lacks the figure: no verdict, and the message says why.
    bool unknown = false;
};

// "size", "relative", "growth", "charged", "largest": as outputs name the kinds.
std::string_view budgetKindName(BudgetVerdict::Kind kind);

BudgetVerdict checkBudget(const std::string& file, long peakPssKb, long budgetKb, bool exactKb);

// Charged or Largest: `exactPeakKb` is the profile's exact figure, none
// where it has none; `who` names the process that held it.
BudgetVerdict checkExactBudget(BudgetVerdict::Kind kind, const std::string& file, std::optional<long> exactPeakKb,
                               const std::string& who, long budgetKb, bool exactKb);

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
