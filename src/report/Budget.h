// The memory gate of a CI job: the tree's peak Pss against a budget.
#pragma once

#include <string>

namespace vemro {

struct BudgetVerdict {
    bool exceeded = false;
    std::string message;  // one line, without its newline
};

BudgetVerdict checkBudget(const std::string& file, long peakPssKb, long budgetKb, bool exactKb);

}  // namespace vemro
