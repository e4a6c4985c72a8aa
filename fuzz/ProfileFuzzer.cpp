// The profile reader on any input, plain or compressed, as kelvra-report
// reads it: it never crashes, it counts every sample it hands out, an error
// names the input, and the writer's document of what it read (the current
// format, every fact of it) reads back the same.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <variant>
#include <vector>

#include "GzipInput.h"
#include "ProfileReader.h"
#include "ProfileWriter.h"

namespace {

struct Read {
    std::string inputError;  // of the decompression
    vemro::ProfileReadResult result;
    vemro::ProfileStart start;
    std::vector<std::variant<vemro::ProfileSample, vemro::ProfileMark>> events;  // in the document's order
    size_t samples = 0;
    vemro::ProfileEnd end;
};

Read read(const std::string& text) {
    Read read;
    std::istringstream source(text);
    vemro::GzipInput input(source, "input.xml");
    std::istream in(&input);
    vemro::ProfileCallbacks callbacks;
    callbacks.onStart = [&](const vemro::ProfileStart& start) { read.start = start; };
    callbacks.onSample = [&](const vemro::ProfileSample& sample) {
        read.events.emplace_back(sample);
        ++read.samples;
    };
    callbacks.onMark = [&](const vemro::ProfileMark& mark) { read.events.emplace_back(mark); };
    callbacks.onEnd = [&](const vemro::ProfileEnd& end) { read.end = end; };
    read.result = vemro::readProfile(in, "input.xml", callbacks);
    read.inputError = input.error();
    return read;
}

// The document that the writer makes of what was read, with every fact.
std::string written(const Read& read) {
    using vemro::DocumentMode;
    std::string text;
    vemro::appendProfileStart(text, read.start, DocumentMode::Current);
    for (const auto& event : read.events) {
        if (const auto* sample = std::get_if<vemro::ProfileSample>(&event))
            vemro::appendSample(text, *sample, DocumentMode::Current);
        else
            vemro::appendMark(text, std::get<vemro::ProfileMark>(event), DocumentMode::Current);
    }
    vemro::appendProfileEnd(text, read.end, DocumentMode::Current);
    return text;
}

[[noreturn]] void reject(const std::string& text, const char* why) {
    std::fprintf(stderr, "%s:\n%s\n", why, text.c_str());
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    const Read first = read(text);
    if (!first.inputError.empty() && !first.inputError.starts_with("input.xml: "))
        reject(text, "a decompression error that does not name the input");
    const vemro::ProfileReadResult& result = first.result;
    if (result.samples != first.samples) reject(text, "the count differs from the samples handed out");
    if (result.ok != result.error.empty()) reject(text, "a result both good and failed, or neither");
    if (!result.ok && !result.error.starts_with("input.xml:")) reject(text, "an error that does not name the input");
    if (!result.ok) return 0;

    // The writer may replace characters (a control with U+FFFD); once written,
    // a document reads back as the writer writes it again.
    const std::string again = written(first);
    const Read second = read(again);
    if (!second.result.ok || !second.result.complete) reject(again, "the writer's document does not read back");
    if (written(second) != again) reject(again, "the writer's document reads back differently");
    return 0;
}
