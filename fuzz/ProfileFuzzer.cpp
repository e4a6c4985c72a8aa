// The profile reader on any input, plain or compressed, as kelvra-report
// reads it: it never crashes, it counts every sample it hands out, an error
// names the input, and the writer's document of what it read reads back the
// same.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "GzipInput.h"
#include "ProfileReader.h"
#include "ProfileWriter.h"

namespace {

struct Read {
    std::string inputError;  // of the decompression
    vemro::ProfileReadResult result;
    pid_t main = 0;
    std::vector<vemro::ProfileSample> samples;
};

Read read(const std::string& text) {
    Read read;
    std::istringstream source(text);
    vemro::GzipInput input(source, "input.xml");
    std::istream in(&input);
    vemro::ProfileCallbacks callbacks;
    callbacks.onStart = [&](const vemro::ProfileStart& start) { read.main = start.mainPid; };
    callbacks.onSample = [&](const vemro::ProfileSample& sample) { read.samples.push_back(sample); };
    read.result = vemro::readProfile(in, "input.xml", callbacks);
    read.inputError = input.error();
    return read;
}

// The document that the writer makes of what was read.
std::string written(const Read& read) {
    std::string text;
    vemro::ProfileStart start;
    start.mainPid = read.main;
    vemro::appendProfileStart(text, start, vemro::DocumentMode::Classic);
    for (const vemro::ProfileSample& sample : read.samples)
        vemro::appendSample(text, sample, vemro::DocumentMode::Classic);
    text += vemro::PROFILE_END;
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
    if (result.samples != first.samples.size()) reject(text, "the count differs from the samples handed out");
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
