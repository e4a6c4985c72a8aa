// The smaps line parser on any text, whole and cut into chunks of a size
// that the input chooses: the sums may not depend on where the chunks end,
// and are never negative.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "ProcParse.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const size_t chunk = data[0] % 64 + 1;
    const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);

    const vemro::Figures whole = vemro::parseSmaps(text);
    vemro::SmapsParser parser;
    for (size_t at = 0; at < text.size(); at += chunk) parser.feed(text.substr(at, chunk));
    const vemro::Figures chunked = parser.finish();

    if (whole != chunked) std::abort();
    for (long kb : whole.kb)
        if (kb < 0) std::abort();
    return 0;
}
