// The reader's two parsers on any input, plain or compressed: the fast
// scanner, handing what it does not know to the XML parser, gives the same
// callbacks, in the same order and with the same content, and the same
// result as the XML parser alone.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <variant>
#include <vector>

#include "GzipInput.h"
#include "ProfileReader.h"

namespace {

using Call = std::variant<vemro::ProfileStart, vemro::ProfileSample, vemro::ProfileMark, vemro::ProfileEnd>;

struct Transcript {
    vemro::ProfileReadResult result;
    std::vector<Call> calls;
    bool operator==(const Transcript&) const = default;
};

Transcript read(const std::string& text, vemro::ProfileParser parser) {
    Transcript transcript;
    std::istringstream source(text);
    vemro::GzipInput input(source, "input.xml");
    std::istream in(&input);
    vemro::ProfileCallbacks callbacks;
    callbacks.onStart = [&](const vemro::ProfileStart& start) { transcript.calls.emplace_back(start); };
    callbacks.onSample = [&](const vemro::ProfileSample& sample) { transcript.calls.emplace_back(sample); };
    callbacks.onMark = [&](const vemro::ProfileMark& mark) { transcript.calls.emplace_back(mark); };
    callbacks.onEnd = [&](const vemro::ProfileEnd& end) { transcript.calls.emplace_back(end); };
    transcript.result = vemro::readProfile(in, "input.xml", callbacks, parser);
    return transcript;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    const Transcript fast = read(text, vemro::ProfileParser::Fast);
    const Transcript xml = read(text, vemro::ProfileParser::Xml);
    if (fast == xml) return 0;
    std::fprintf(stderr, "the parsers differ:\nfast: %zu calls, \"%s\"\nxml:  %zu calls, \"%s\"\n", fast.calls.size(),
                 fast.result.error.c_str(), xml.calls.size(), xml.result.error.c_str());
    std::abort();
}
