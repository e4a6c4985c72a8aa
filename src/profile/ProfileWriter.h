// The profile document's text. Every function appends to a buffer, so that a
// sample is composed whole and reaches the output in one write.
#pragma once

#include <string>

#include "Profile.h"

namespace vemro {

// Which document: the current format, with its version mark and every fact
// that is known, or the first format exactly (the three figures of each
// record, nothing else), for consumers that read it strictly.
enum class DocumentMode { Current, Classic };

// The format that the current mode writes.
inline constexpr int CURRENT_FORMAT = 2;

// The declaration and the profile start line.
void appendProfileStart(std::string& out, const ProfileStart& start, DocumentMode mode);

// One sample: in the current mode the facts of its new processes first,
// then its start line, one line per record with its name escaped, and its
// end line.
void appendSample(std::string& out, const ProfileSample& sample, DocumentMode mode);

// A mark between samples; the classic document has none.
void appendMark(std::string& out, const ProfileMark& mark, DocumentMode mode);

// The end facts that are known (none in the classic mode), then the
// document's end line, PROFILE_END.
void appendProfileEnd(std::string& out, const ProfileEnd& end, DocumentMode mode);
// The end facts alone, without the end line.
void appendEndFacts(std::string& out, const ProfileEnd& end, DocumentMode mode);

// A wall-clock time in microseconds since the epoch as the document writes
// it: UTC to the microsecond, e.g. "2026-12-21T13:51:21.123456Z".
std::string utcTime(long long epochUs);
// The other way: none if `text` is not such a time.
std::optional<long long> parseUtcTime(std::string_view text);

}  // namespace vemro
