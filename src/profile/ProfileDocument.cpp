#include "ProfileDocument.h"

#include "ProfileWriter.h"

namespace vemro {

bool ProfileDocument::write() {
    const bool written = mOut.write(mText);
    mText.clear();
    return written;
}

bool ProfileDocument::start(const ProfileStart& start) {
    appendProfileStart(mText, start.mainPid);
    return write();
}

bool ProfileDocument::sample(const ProfileSample& sample) {
    appendSample(mText, sample);
    return write();
}

bool ProfileDocument::end(const ProfileEnd&) {
    mText += PROFILE_END;
    // A compressed output's trailer is part of the end: its failure is reported too.
    return write() && mOut.finish();
}

}  // namespace vemro
