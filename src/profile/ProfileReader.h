// The profile document's reader: one streaming pass over the text, one
// callback per whole sample, in memory that does not grow with the number of
// samples. Every consumer (summary, chart, CSV) is a set of callbacks on it.
#pragma once

#include <sys/types.h>

#include <functional>
#include <istream>
#include <string>
#include <vector>

#include "Profile.h"

namespace vemro {

// Each may be unset. onEnd comes once the profile's end has been read, or
// supplied for a profile cut short, with the end facts that the document has.
struct ProfileCallbacks {
    std::function<void(const ProfileStart&)> onStart;
    std::function<void(const ProfileSample&)> onSample;
    std::function<void(const ProfileMark&)> onMark;
    std::function<void(const ProfileEnd&)> onEnd;
};

struct ProfileReadResult {
    bool ok = false;        // a profile, whole or cut short after a whole sample
    bool complete = false;  // it has its profile end
    // Text came after the profile's end (a background process of the
    // command wrote to the same output): it was not read.
    bool textAfterEnd = false;
    size_t samples = 0;
    std::string error;  // "NAME:LINE: what is wrong", when not ok

    bool operator==(const ProfileReadResult&) const = default;
};

// How the document is parsed: by a fast scanner of the lines that kelvra
// writes, which hands whatever else it meets to the XML parser; or by the
// XML parser alone. Both read every document alike; tests compare them.
enum class ProfileParser { Fast, Xml };

// Reads the document from `in`; `name` stands for the input in messages.
// Text between the document's lines (the command's own output, when the
// profile went to standard output) is skipped, and so is what follows its
// end. Elements and attributes that this reader does not know (a later
// version's) are skipped wherever they stand.
ProfileReadResult readProfile(std::istream& in, const std::string& name, const ProfileCallbacks& callbacks,
                              ProfileParser parser = ProfileParser::Fast);

}  // namespace vemro
