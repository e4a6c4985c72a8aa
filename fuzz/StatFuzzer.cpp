// The stat text parser on any text: when it accepts one, the name is at
// most 15 bytes of what stands between the first "(" and the last ")".
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "ProcParse.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    vemro::StatFields fields;
    if (!vemro::parseStat(text, fields)) return 0;

    const size_t open = text.find('(');
    const size_t close = text.rfind(')');
    if (open == std::string_view::npos || close == std::string_view::npos || close < open) std::abort();
    if (fields.name != text.substr(open + 1, close - open - 1).substr(0, 15)) std::abort();
    if (fields.threads < -1) std::abort();
    return 0;
}
