// The reader's fast path: the documents that kelvra writes, read line by
// line in the shapes its writer gives them, with no XML parser. At the first
// line of any other shape it stops and hands the rest of the input to the
// XML parser, from the start of the last sample it handed out, so that every
// document reads exactly as the XML parser alone reads it. What it leaves to
// the parser includes the profile's start (which the parser reads for it)
// and end (the out-of-memory kills, the exact figures).
#pragma once

#include <functional>
#include <istream>
#include <optional>
#include <string>

#include "ProfileReader.h"

namespace vemro {

// Where the scanner stopped, and what the XML parser needs to go on as if it
// had read the whole document itself.
struct ScanHandoff {
    // The bytes the parser reads first; the rest of the input follows them.
    std::string text;
    // The first lines of `text` that are the document's first lines, read
    // again for the parser to know its profile; the lines after them stand
    // `lineOffset` lines further down in the document.
    long prologLines = 0;
    long lineOffset = 0;
    bool started = false;  // the profile's start was handed out
    size_t samples = 0;    // the samples handed out
    long lastTimeUs = 0;   // the time of the last of them
    // The text goes on with the last of them and the marks after it, handed
    // out already: the parser then meets what follows as it would have in
    // the whole document. How many samples and marks it repeats so.
    size_t repeated = 0;

    long documentLine(long line) const { return line > prologLines ? line + lineOffset : line; }
};

// The profile's start as the XML parser reads it from the document's first
// lines; nothing if it refuses them.
using StartReader = std::function<std::optional<ProfileStart>(const std::string& firstLines)>;

ScanHandoff scanProfile(std::istream& in, const ProfileCallbacks& callbacks, const StartReader& readStart);

}  // namespace vemro
