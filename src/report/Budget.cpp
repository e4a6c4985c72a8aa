#include "Budget.h"

#include "Units.h"

namespace vemro {

BudgetVerdict checkBudget(const std::string& file, long peakPssKb, long budgetKb, bool exactKb) {
    // Exact figures when the readable ones would look the same.
    bool exact = exactKb || formatSize(peakPssKb, false) == formatSize(budgetKb, false);
    auto size = [&](long kb) { return formatSize(kb, exact); };
    const std::string peak = file + ": peak Pss " + size(peakPssKb);
    if (peakPssKb > budgetKb)
        return {true, peak + " exceeds the budget of " + size(budgetKb) + " by " + size(peakPssKb - budgetKb)};
    return {false,
            peak + " is within the budget of " + size(budgetKb) + ", " + size(budgetKb - peakPssKb) + " to spare"};
}

}  // namespace vemro
