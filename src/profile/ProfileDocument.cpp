/*
 * Composes each part of the document in mText and sends it through write(), where marks may wait
 * for the part that follows them.
 */
#include "ProfileDocument.h"

namespace vemro {

bool ProfileDocument::write() {
    // Once mFailed is set, the short circuit keeps mOut from being called again; the text is still
    // cleared, so it cannot pile up after a failure.
    mFailed = mFailed || !mOut.write(mText);
    mText.clear();
    return !mFailed;
}

bool ProfileDocument::start(const ProfileStart& start) {
    appendProfileStart(mText, start, mMode);
    return write();
}

bool ProfileDocument::sample(const ProfileSample& sample) {
    appendSample(mText, sample, mMode);
    return write();
}

bool ProfileDocument::mark(const ProfileMark& mark) {
    appendMark(mText, mark, mMode);
    return mText.size() < MAX_WAITING || write();
}

bool ProfileDocument::endFacts(const ProfileEnd& end) {
    appendEndFacts(mText, end, mMode);
    mFactsWritten = true;
    return write();
}

bool ProfileDocument::end(const ProfileEnd& end) {
    if (!mFactsWritten) appendEndFacts(mText, end, mMode);
    mText += PROFILE_END;
    // A compressed output's trailer is part of the end: its failure is reported too.
    return write() && mOut.finish();
}

}  // namespace vemro
