// The memory figures that kelvra reads and reports, one row each. The smaps
// reader, the profile record, the document's writer and reader and every
// report output iterate this table: a new figure is one more row.
#pragma once

#include <array>
#include <cstddef>
#include <string_view>

namespace vemro {

enum class Figure : size_t { Size, Rss, Pss, Uss, Swap };

struct FigureRow {
    Figure figure;
    std::string_view attribute;  // in the profile document
    std::string_view label;      // for people
    std::string_view column;     // CSV column and JSON key
    // The smaps lines whose values add up to it (unused entries empty).
    std::array<std::string_view, 2> smapsLabels;
    // One of the three figures of the first format, which every document has.
    bool classic;
};

inline constexpr std::array<FigureRow, 5> FIGURES{{
    {Figure::Size, "size", "Size", "size_kb", {"Size", ""}, true},
    {Figure::Rss, "rss", "Rss", "rss_kb", {"Rss", ""}, true},
    {Figure::Pss, "pss", "Pss", "pss_kb", {"Pss", ""}, true},
    // What goes when the process goes: the pages that no other process maps.
    {Figure::Uss, "uss", "Uss", "uss_kb", {"Private_Clean", "Private_Dirty"}, false},
    {Figure::Swap, "swap", "Swap", "swap_kb", {"Swap", ""}, false},
}};

inline constexpr size_t FIGURE_COUNT = FIGURES.size();

constexpr const FigureRow& rowOf(Figure figure) { return FIGURES[static_cast<size_t>(figure)]; }

// A figure that a document or a reading does not have: never read as 0.
inline constexpr long ABSENT = -1;

// One value per figure, in kB.
struct Figures {
    std::array<long, FIGURE_COUNT> kb{ABSENT, ABSENT, ABSENT, ABSENT, ABSENT};

    // Every figure 0: what a reading starts from.
    static constexpr Figures zero() { return Figures{{0, 0, 0, 0, 0}}; }

    constexpr long operator[](Figure figure) const { return kb[static_cast<size_t>(figure)]; }
    constexpr long& operator[](Figure figure) { return kb[static_cast<size_t>(figure)]; }
    constexpr bool has(Figure figure) const { return (*this)[figure] != ABSENT; }
    bool operator==(const Figures&) const = default;
};

static_assert([] {
    for (size_t i = 0; i < FIGURE_COUNT; ++i)
        if (static_cast<size_t>(FIGURES[i].figure) != i) return false;
    return true;
}(), "FIGURES is in the order of Figure");

}  // namespace vemro
