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
constexpr std::string_view PROCESS_INFO_END = "</proc>";
constexpr std::string_view MARK_END = "</mark>";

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
    Scanner(std::istream& in, const ProfileCallbacks& callbacks, const StartReader& readStart)
        : mIn(in), mCallbacks(callbacks), mReadStart(readStart), mBuffer(BLOCK) {}

    ScanHandoff run() {
        std::string_view line;
        if (!nextLine(line) || line != DECLARATION) return handoff();
        if (!nextLine(line) || !isStartTag(line, "<profile ")) return handoff();
        const std::optional<ProfileStart> start = mReadStart(std::string(mBuffer.data(), mAt));
        if (!start) return handoff();
        mProlog.assign(mBuffer.data(), mAt);
        mFormat = start->format;
        mPrologLines = mLine - 1;
        mReplayFrom = mAt;
        mReplayLine = mLine;
        mStarted = true;
        if (mCallbacks.onStart) mCallbacks.onStart(*start);
        while (nextLine(line) && read(line)) {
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
        handoff.text.append(mBuffer.data() + mReplayFrom, mEnd - mReplayFrom);
        handoff.prologLines = mPrologLines;
        handoff.lineOffset = mStarted ? mReplayLine - mPrologLines - 1 : 0;
        handoff.started = mStarted;
        handoff.samples = mSamples;
        handoff.lastTimeUs = mHandedOutTimeUs;
        handoff.repeated = mRepeated;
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
        if (mReplayFrom > 0) {
            std::memmove(mBuffer.data(), mBuffer.data() + mReplayFrom, mEnd - mReplayFrom);
            mAt -= mReplayFrom;
            mEnd -= mReplayFrom;
            mSampleStart -= mReplayFrom;
            mHeldStart -= mReplayFrom;
            mReplayFrom = 0;
        }
        if (mBuffer.size() - mEnd < BLOCK / 2) mBuffer.resize(mBuffer.size() + BLOCK);
        mIn.read(mBuffer.data() + mEnd, static_cast<std::streamsize>(mBuffer.size() - mEnd));
        const size_t count = static_cast<size_t>(mIn.gcount());
        mEnd += count;
        mEnded = count == 0;
    }

    // What a line completes.
    enum class Item { Refused, Nothing, Text, Sample, Mark };

    // False for a line of a shape that the writer does not write.
    bool read(std::string_view line) {
        const Item item = parse(line);
        if (item == Item::Refused) return false;
        // The XML parser takes text as a whole only once it has read the
        // markup after it: text hands out nothing that waits.
        if (item == Item::Text) return true;
        release();
        if (item == Item::Mark) {
            std::swap(mHeldMark, mMark);
            mHeld = Item::Mark;
        } else if (item == Item::Sample && !mSample.records.empty()) {
            handOut(mSample, mSampleStart, mSampleLine);
        } else if (item == Item::Sample) {
            std::swap(mHeldSample, mSample);
            mHeldStart = mSampleStart;
            mHeldLine = mSampleLine;
            mHeld = Item::Sample;
        }
        return true;
    }

    Item parse(std::string_view line) {
        if (mInSample) {
            if (line != SAMPLE_END) return record(line) ? Item::Nothing : Item::Refused;
            mInSample = false;
            ++mSamplesRead;
            mLastTimeUs = mSample.timeUs;
            return Item::Sample;
        }
        if (line.starts_with("<memprof ")) return sampleStart(line) ? Item::Nothing : Item::Refused;
        if (line.starts_with("<proc ")) return processInfo(line) ? Item::Nothing : Item::Refused;
        if (!line.starts_with('<')) return isCharacterData(line) ? Item::Text : Item::Refused;
        return mark(line) ? Item::Mark : Item::Refused;
    }

    // A mark, or a sample without records, is handed out only once the line
    // after it has been read: the XML parser reads that far before it hands
    // out an element without elements in it, and a fault there keeps it back.
    void release() {
        if (mHeld == Item::Mark) {
            ++mRepeated;
            if (mCallbacks.onMark) mCallbacks.onMark(mHeldMark);
        } else if (mHeld == Item::Sample) {
            handOut(mHeldSample, mHeldStart, mHeldLine);
        }
        mHeld = Item::Nothing;
    }

    // `start` and `line`: where the sample starts.
    void handOut(const ProfileSample& sample, size_t start, long line) {
        ++mSamples;
        mHandedOutTimeUs = sample.timeUs;
        if (mCallbacks.onSample) mCallbacks.onSample(sample);
        mReplayFrom = start;
        mReplayLine = line;
        mRepeated = 1;
    }

    // A line of the command's own output, between the document's lines when
    // both went to standard output, that the XML parser takes as text of the
    // profile: characters that XML allows, and no markup or reference.
    static bool isCharacterData(std::string_view text) {
        while (!text.empty()) {
            const unsigned char c = static_cast<unsigned char>(text[0]);
            char32_t code = c;
            size_t length = c < 0x80 ? 1 : decodeUtf8(text, code);
            const bool allowed = c == '\t' || c == '\r' || (c >= 0x20 && c != '<' && c != '&' && c != '>');
            if (length == 0 || !allowed || code == 0xFFFE || code == 0xFFFF) return false;
            text.remove_prefix(length);
        }
        return true;
    }

    // A line of one start tag, and nothing else.
    static bool isStartTag(std::string_view line, std::string_view start) {
        return line.starts_with(start) && line.ends_with('>') && line.find('<', 1) == std::string_view::npos &&
               !line.ends_with("/>");
    }

    // An attribute that a line may leave out, and its number; where it has
    // none, `value` stays as it is.
    template <typename Number>
    static bool optionalNumber(Line& line, std::string_view name, Number& value, long most,
                               bool allowNegative = false) {
        return !line.attribute(name) || line.number(value, most, allowNegative);
    }

    bool sampleStart(std::string_view text) {
        Line line(text);
        long timeUs = 0, changed = 0;
        if (!line.literal("<memprof time=\"") || !line.number(timeUs, LONG_MAX, true) ||
            !optionalNumber(line, "changed", changed, 1) || !line.literal(">") || !line.empty())
            return false;
        // Time going back is an error, which the XML parser words.
        if (mSamplesRead > 0 && timeUs < mLastTimeUs) return false;
        mSample.timeUs = timeUs;
        mSample.changed = changed == 1;
        mSample.records.clear();
        // The facts of the processes that this sample lists first came before it.
        mSample.newProcesses.swap(mNewProcesses);
        mNewProcesses.clear();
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
        long thread = 0, unreadable = 0;
        if (!figures || !optionalNumber(line, "thread", thread, 1) || !optionalNumber(line, "unreadable", unreadable, 1) ||
            !line.literal(">") || !line.text(record.name, RECORD_END))
            return false;
        // A document without the version mark says neither: its threads are found by their names.
        record.thread = mFormat >= 2 && thread == 1;
        record.unreadable = mFormat >= 2 && unreadable == 1;
        findProcess(record, std::span(records).first(records.size() - 1), mFormat);
        return true;
    }

    bool processInfo(std::string_view text) {
        Line line(text);
        ProcessInfo& info = mNewProcesses.emplace_back();
        long startUs = 0;
        if (!line.literal("<proc pid=\"") || !line.number(info.pid, PID_MAX) ||
            !optionalNumber(line, "ppid", info.ppid, PID_MAX))
            return false;
        if (line.attribute("start")) {
            if (!line.number(startUs, LONG_MAX, true)) return false;
            info.startUs = startUs;
        }
        return line.literal(">") && line.text(info.commandLine, PROCESS_INFO_END);
    }

    bool mark(std::string_view text) {
        Line line(text);
        mMark.pid = 0;
        mMark.chargedPeak.reset();
        return line.literal("<mark time=\"") && line.number(mMark.timeUs, LONG_MAX, true) &&
               optionalNumber(line, "pid", mMark.pid, PID_MAX) && phasePeak(line, mMark.chargedPeak) &&
               line.literal(">") && line.text(mMark.text, MARK_END);
    }

    // The phase's own peak, or the one since the start: one of them, as the
    // writer writes it; a line with both is the XML parser's.
    static bool phasePeak(Line& line, std::optional<PhasePeak>& peak) {
        for (const auto& [name, sinceStart] : {std::pair{"charged_peak", false}, {"charged_since_start", true}}) {
            if (!line.attribute(name)) continue;
            long kb = 0;
            if (!line.number(kb, LONG_MAX)) return false;
            peak = PhasePeak{kb, sinceStart};
            return true;
        }
        return true;
    }

    template <size_t I>
    static bool figure(Line& line, Figures& figures) {
        constexpr FigureRow ROW = FIGURES[I];
        if (line.attribute(ROW.attribute)) return line.number(figures[ROW.figure], LONG_MAX);
        return !ROW.classic;
    }

    std::istream& mIn;
    const ProfileCallbacks& mCallbacks;
    const StartReader& mReadStart;
    std::vector<char> mBuffer;
    size_t mAt = 0;   // where the next line starts
    size_t mEnd = 0;  // of what has been read
    bool mEnded = false;
    long mLine = 1;      // the number of the line at mAt
    // Where the last sample handed out starts (what follows the prolog, if
    // none has been), and its line: the XML parser would go on from there,
    // repeating the samples and marks handed out since.
    size_t mReplayFrom = 0;
    long mReplayLine = 1;
    size_t mRepeated = 0;
    size_t mSampleStart = 0;  // of the sample being read
    long mSampleLine = 0;
    std::string mProlog;
    long mPrologLines = 0;
    bool mStarted = false;
    int mFormat = 1;
    bool mInSample = false;
    size_t mSamples = 0;  // handed out
    long mHandedOutTimeUs = 0;  // of the last of them
    size_t mSamplesRead = 0;
    long mLastTimeUs = 0;  // of the last sample read
    ProfileSample mSample;
    std::vector<ProcessInfo> mNewProcesses;  // read since the last sample, for the next
    ProfileMark mMark;  // the one being read
    Item mHeld = Item::Nothing;  // read, and not handed out yet
    ProfileMark mHeldMark;
    ProfileSample mHeldSample;
    size_t mHeldStart = 0;
    long mHeldLine = 0;
};

}  // namespace

ScanHandoff scanProfile(std::istream& in, const ProfileCallbacks& callbacks, const StartReader& readStart) {
    return Scanner(in, callbacks, readStart).run();
}

}  // namespace vemro
