#include "FastProfileScanner.h"

#include <climits>
#include <cstring>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "ProfileParsing.h"
#include "Text.h"

namespace vemro {
namespace {

constexpr std::string_view DECLARATION = "<?xml version=\"1.0\"?>";
constexpr std::string_view SAMPLE_END = "</memprof>";
constexpr std::string_view RECORD_END = "</process>";

// Whether `text` has `part` at `at`. A loop rather than memcmp: the parts
// are a few bytes long, and a call costs more than comparing them.
bool hasAt(std::string_view text, size_t at, std::string_view part) {
    if (text.size() < at + part.size()) return false;
    for (size_t i = 0; i < part.size(); ++i)
        if (text[at + i] != part[i]) return false;
    return true;
}

// A line taken apart from its start, each step checking what comes next.
class Line {
public:
    explicit Line(std::string_view text) : mRest(text) {}

    bool literal(std::string_view text) {
        if (!hasAt(mRest, 0, text)) return false;
        mRest.remove_prefix(text.size());
        return true;
    }

    // The start of an attribute: a space, its name, an equals sign, a quote.
    bool attribute(std::string_view name) {
        if (!hasAt(mRest, 0, " ") || !hasAt(mRest, 1, name) || !hasAt(mRest, 1 + name.size(), "=\"")) return false;
        mRest.remove_prefix(name.size() + 3);
        return true;
    }

    // An attribute's number, up to and with its closing quote.
    template <typename Number>
    bool number(Number& value, long most, bool allowNegative = false) {
        long parsed = 0;
        const size_t length = readNumber(mRest, allowNegative, parsed);
        if (length == 0 || length == mRest.size() || mRest[length] != '"' || parsed > most) return false;
        value = static_cast<Number>(parsed);
        mRest.remove_prefix(length + 1);
        return true;
    }

    // The escaped text that fills the rest of the line up to `end`.
    bool text(std::string& out, std::string_view end) {
        if (mRest.size() < end.size() || !hasAt(mRest, mRest.size() - end.size(), end)) return false;
        return readXmlText(mRest.substr(0, mRest.size() - end.size()), out);
    }

    bool empty() const { return mRest.empty(); }

private:
    std::string_view mRest;
};

class Scanner {
public:
    Scanner(std::istream& in, const ProfileCallbacks& callbacks) : mIn(in), mCallbacks(callbacks), mBuffer(BLOCK) {}

    ScanHandoff run() {
        std::string_view line;
        pid_t mainPid = 0;
        if (!nextLine(line) || line != DECLARATION) return handoff();
        if (!nextLine(line) || !profileStart(line, mainPid)) return handoff();
        mProlog.assign(mBuffer.data(), mAt);
        mPrologLines = mLine - 1;
        mMark = mAt;
        mMarkLine = mLine;
        mStarted = true;
        if (mCallbacks.onStart) {
            ProfileStart start;  // of a document without the version mark: the first format
            start.mainPid = mainPid;
            mCallbacks.onStart(start);
        }
        while (nextLine(line)) {
            if (!mInSample) {
                if (!sampleStart(line)) break;
            } else if (line == SAMPLE_END) {
                endSample();
            } else if (!record(line)) {
                break;
            }
        }
        return handoff();
    }

private:
    static constexpr size_t BLOCK = 1 << 18;
    // Longer lines are no writer's: the XML parser takes them, as it takes
    // what is left at the end of the input.
    static constexpr size_t MAX_LINE = 1 << 20;

    ScanHandoff handoff() const {
        ScanHandoff handoff;
        handoff.text = mProlog;
        handoff.text.append(mBuffer.data() + mMark, mEnd - mMark);
        handoff.prologLines = mPrologLines;
        handoff.lineOffset = mStarted ? mMarkLine - mPrologLines - 1 : 0;
        handoff.started = mStarted;
        handoff.samples = mSamples;
        handoff.lastTimeUs = mLastTimeUs;
        handoff.repeatsLastSample = mSamples > 0;
        return handoff;
    }

    // The next whole line, without its newline; false at the end of the
    // input, or when the line is too long.
    bool nextLine(std::string_view& line) {
        for (;;) {
            const char* start = mBuffer.data() + mAt;
            if (const void* newline = std::memchr(start, '\n', mEnd - mAt)) {
                const size_t length = static_cast<size_t>(static_cast<const char*>(newline) - start);
                line = std::string_view(start, length);
                mAt += length + 1;
                ++mLine;
                return true;
            }
            if (mEnded || mEnd - mAt >= MAX_LINE) return false;
            fill();
        }
    }

    // Reads more, keeping what has not been handed out.
    void fill() {
        if (mMark > 0) {
            std::memmove(mBuffer.data(), mBuffer.data() + mMark, mEnd - mMark);
            mAt -= mMark;
            mEnd -= mMark;
            mSampleStart -= mMark;
            mMark = 0;
        }
        if (mBuffer.size() - mEnd < BLOCK / 2) mBuffer.resize(mBuffer.size() + BLOCK);
        mIn.read(mBuffer.data() + mEnd, static_cast<std::streamsize>(mBuffer.size() - mEnd));
        const size_t count = static_cast<size_t>(mIn.gcount());
        mEnd += count;
        mEnded = count == 0;
    }

    static bool profileStart(std::string_view text, pid_t& mainPid) {
        Line line(text);
        return line.literal("<profile main=\"") && line.number(mainPid, PID_MAX) && line.literal(">") && line.empty();
    }

    bool sampleStart(std::string_view text) {
        Line line(text);
        long timeUs = 0;
        if (!line.literal("<memprof time=\"") || !line.number(timeUs, LONG_MAX, true) || !line.literal(">") ||
            !line.empty())
            return false;
        // Time going back is an error, which the XML parser words.
        if (mSamples > 0 && timeUs < mLastTimeUs) return false;
        mSample.timeUs = timeUs;
        mSample.records.clear();
        mInSample = true;
        mSampleStart = mAt - text.size() - 1;
        mSampleLine = mLine - 1;
        return true;
    }

    // The pid, then the figures in the table's order: those of the first
    // format always, the others where the writer had them.
    bool record(std::string_view text) {
        Line line(text);
        std::vector<ProfileRecord>& records = mSample.records;
        ProfileRecord& record = records.emplace_back();
        if (!line.literal("<process pid=\"") || !line.number(record.pid, PID_MAX)) return false;
        // Unrolled when compiled, so that each attribute's name is a constant.
        const bool figures = [&]<size_t... I>(std::index_sequence<I...>) {
            return (figure<I>(line, record.figures) && ...);
        }(std::make_index_sequence<FIGURE_COUNT>());
        if (!figures || !line.literal(">") || !line.text(record.name, RECORD_END)) return false;
        findProcess(record, std::span(records).first(records.size() - 1), 1);
        return true;
    }

    template <size_t I>
    static bool figure(Line& line, Figures& figures) {
        constexpr FigureRow ROW = FIGURES[I];
        if (line.attribute(ROW.attribute)) return line.number(figures[ROW.figure], LONG_MAX);
        return !ROW.classic;
    }

    void endSample() {
        mInSample = false;
        ++mSamples;
        mLastTimeUs = mSample.timeUs;
        if (mCallbacks.onSample) mCallbacks.onSample(mSample);
        mMark = mSampleStart;
        mMarkLine = mSampleLine;
    }

    std::istream& mIn;
    const ProfileCallbacks& mCallbacks;
    std::vector<char> mBuffer;
    size_t mAt = 0;   // where the next line starts
    size_t mEnd = 0;  // of what has been read
    bool mEnded = false;
    long mLine = 1;      // the number of the line at mAt
    // Where the last sample handed out starts (what follows the prolog, if
    // none has been), and its line: the XML parser would go on from there.
    size_t mMark = 0;
    long mMarkLine = 1;
    size_t mSampleStart = 0;  // of the sample being read
    long mSampleLine = 0;
    std::string mProlog;
    long mPrologLines = 0;
    bool mStarted = false;
    bool mInSample = false;
    size_t mSamples = 0;  // handed out
    long mLastTimeUs = 0;
    ProfileSample mSample;
};

}  // namespace

ScanHandoff scanProfile(std::istream& in, const ProfileCallbacks& callbacks) {
    return Scanner(in, callbacks).run();
}

}  // namespace vemro
