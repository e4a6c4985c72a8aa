#include "ProfileReader.h"

#include <libxml/xmlreader.h>

#include <algorithm>
#include <array>
#include <climits>
#include <cstring>
#include <memory>
#include <optional>
#include <span>
#include <sstream>
#include <utility>

#include "FastProfileScanner.h"
#include "Profile.h"
#include "ProfileParsing.h"
#include "ProfileWriter.h"

namespace vemro {
namespace {

// The input as libxml2 pulls it, whole lines at a time. A profile whose
// writer was killed lacks its end, and its last line may be cut; libxml2
// would then drop the samples it had not handed out yet. So at the end of
// such an input the cut line is dropped and the ends of what is open (the
// profile, and the sample being written) are supplied: every whole sample
// comes through, and the reader drops the sample that was cut. What follows
// the profile's end (the output of a background process that outlived the
// profiler) is not handed out: it is only noticed.
class Input {
public:
    // `head` comes before the rest of `in`.
    Input(std::istream& in, std::string head) : mIn(in), mPending(std::move(head)) {}

    bool empty() const { return mTail.empty(); }  // once read to its end
    bool cutShort() const { return mClosingLine > 0; }
    long closingLine() const { return mClosingLine; }  // of the supplied end
    // Which sample, counted from 1, the supplied end closes; 0 if none.
    size_t cutSample() const { return mCutSample; }
    bool textAfterEnd() const { return mTextAfterEnd; }

    int read(char* buffer, size_t length) {
        if (mStart == mReady) refill();
        if (mIn.bad()) return -1;
        // At most a piece of one line, shorter than the reader parses at a
        // time: libxml2 then parses each piece as it is read, so how far it
        // has got when it meets a fault depends on the lines alone, never on
        // where a block of the input ends.
        const char* start = mPending.data() + mStart;
        const void* newline = std::memchr(start, '\n', std::min(mReady - mStart, PIECE));
        size_t count = newline ? static_cast<size_t>(static_cast<const char*>(newline) - start) + 1
                               : std::min(mReady - mStart, PIECE);
        count = std::min(length, count);
        std::copy_n(mPending.data() + mStart, count, buffer);
        mStart += count;
        mTail.append(buffer, count);
        if (mTail.size() > TAIL) mTail.erase(0, mTail.size() - TAIL);
        return static_cast<int>(count);
    }

private:
    static constexpr size_t BLOCK = 1 << 16;
    static constexpr size_t PIECE = 511;  // libxml2's reader parses 512 bytes at a time
    static constexpr size_t TAIL = 64;  // enough to see the profile end behind white space

    // Fills `mPending` up to a whole line, or to its end at the input's end.
    void refill() {
        mPending.erase(0, mStart);
        mStart = 0;
        mReady = 0;
        size_t newline;
        while ((newline = mPending.rfind('\n')) == std::string::npos && !mEnded && mPending.size() < MAX_LINE) {
            size_t used = mPending.size();
            mPending.resize(used + BLOCK);
            mIn.read(mPending.data() + used, BLOCK);
            mPending.resize(used + static_cast<size_t>(mIn.gcount()));
            mEnded = mIn.gcount() == 0;
        }
        if (newline != std::string::npos) {
            mReady = newline + 1;
            follow(std::string_view(mPending).substr(0, mReady));
            return;
        }
        if (!mEnded || mClosed) {  // a line too long to be the writer's: no holding back
            mReady = mPending.size();
            follow(mPending);
            return;
        }
        mClosed = true;
        if (size_t end = profileEnd(mPending); end != std::string::npos) return closeAfter(end);
        if (mProfileStarted && !endsWithProfileEnd(mTail + mPending)) {
            mClosingLine = mLines + 1;
            mPending = PROFILE_END;  // the cut line goes
            if (mSampleOpen) {
                mPending.insert(0, "</memprof>\n");
                mCutSample = mSampleStarts;
            }
        }
        mReady = mPending.size();
    }

    // Counts the lines of what may now be handed out, and follows its tags:
    // whether the profile has begun, and whether a sample is open. Nothing
    // after the profile's end is handed out.
    void follow(std::string_view text) {
        for (size_t at = 0; at < text.size(); ++at) {
            if (text[at] == '\n') {
                ++mLines;
            } else if (text[at] == '<') {
                std::string_view tag = text.substr(at + 1, 9);
                if (tag.starts_with("memprof")) {
                    mSampleOpen = true;
                    ++mSampleStarts;
                } else if (tag.starts_with("/memprof")) {
                    mSampleOpen = false;
                } else if (tag.starts_with("profile")) {
                    mProfileStarted = true;
                } else if (tag.starts_with("/profile") && mProfileStarted && !mSampleOpen) {
                    if (size_t end = text.find('>', at); end != std::string_view::npos) return closeAfter(end + 1);
                }
            }
        }
    }

    // Where the profile's end line ends in the last text of the input; npos if it has none.
    size_t profileEnd(std::string_view text) const {
        const size_t at = text.find("</profile");
        if (at == std::string_view::npos || !mProfileStarted || mSampleOpen) return std::string_view::npos;
        const size_t end = text.find('>', at);
        return end == std::string_view::npos ? end : end + 1;
    }

    // Hands out nothing past `end` in mPending, and reads the rest of the
    // input, a block at a time, only to see whether it holds more than white space.
    void closeAfter(size_t end) {
        auto blank = [](std::string_view text) { return text.find_first_not_of(" \t\r\n") == std::string_view::npos; };
        mTextAfterEnd = !blank(std::string_view(mPending).substr(end));
        mPending.resize(end);
        mReady = end;
        mEnded = mClosed = true;
        std::string block(BLOCK, '\0');
        while (!mTextAfterEnd && mIn.read(block.data(), BLOCK).gcount() > 0)
            mTextAfterEnd = !blank(std::string_view(block).substr(0, static_cast<size_t>(mIn.gcount())));
    }

    static bool endsWithProfileEnd(std::string_view text) {
        size_t last = text.find_last_not_of(" \t\r\n");
        return last != std::string_view::npos && text.substr(0, last + 1).ends_with("</profile>");
    }

    static constexpr size_t MAX_LINE = 1 << 20;
    std::istream& mIn;
    std::string mPending;
    size_t mStart = 0;  // of what is not handed out yet
    size_t mReady = 0;  // end of what may be handed out
    bool mEnded = false;
    bool mClosed = false;
    long mLines = 0;  // newlines in what may be handed out
    long mClosingLine = 0;
    size_t mSampleStarts = 0;
    bool mSampleOpen = false;
    size_t mCutSample = 0;
    std::string mTail;             // the last bytes handed out
    bool mProfileStarted = false;  // its start is among them: an end may be supplied
    bool mTextAfterEnd = false;
};

int readInput(void* context, char* buffer, int length) {
    return static_cast<Input*>(context)->read(buffer, static_cast<size_t>(length));
}

int closeInput(void*) { return 0; }

struct ParseError {
    std::string message;
    long line = 0;
    int code = 0;
    std::string open;   // for a mismatched end: the element left open,
    long openLine = 0;  // and its line
};

// libxml2 2.12 hands the structured error handler a const error.
#if LIBXML_VERSION >= 21200
using XmlError = const xmlError*;
#else
using XmlError = xmlErrorPtr;
#endif

void keepFirstError(void* context, XmlError error) {
    auto* first = static_cast<std::optional<ParseError>*>(context);
    if (first->has_value() || error->level < XML_ERR_ERROR) return;
    std::string message = error->message ? error->message : "not well-formed";
    while (!message.empty() && message.back() == '\n') message.pop_back();
    *first = ParseError{message, error->line, error->code, error->str1 ? error->str1 : "", error->int1};
}

struct ReaderDeleter {
    void operator()(xmlTextReaderPtr reader) const { xmlFreeTextReader(reader); }
};

class Reader {
public:
    // Goes on from where the fast scanner stopped.
    Reader(std::istream& in, const std::string& name, const ProfileCallbacks& callbacks, ScanHandoff handoff)
        : mInput(in, std::move(handoff.text)), mName(name), mCallbacks(callbacks), mHandoff(std::move(handoff)) {
        mResult.samples = mHandoff.samples;
        mSample.timeUs = mHandoff.lastTimeUs;
    }

    ProfileReadResult run() {
        // libxml2 sets up its globals on first use, unsafely when threads
        // (a report of many profiles) race to it: once, the others waiting.
        static const bool initialized = (xmlInitParser(), true);
        (void)initialized;
        // Big lines: line numbers above 65535 stay right in messages. No blanks:
        // the white space between elements never reaches the callbacks.
        mReader.reset(xmlReaderForIO(readInput, closeInput, &mInput, mName.c_str(), nullptr,
                                     XML_PARSE_NONET | XML_PARSE_BIG_LINES | XML_PARSE_NOBLANKS));
        if (!mReader) return fail(1, "cannot start the XML reader");
        xmlTextReaderSetStructuredErrorHandler(mReader.get(), keepFirstError, &mParseError);
        int status = 0;
        while (mResult.error.empty() && (status = xmlTextReaderRead(mReader.get())) == 1) node();
        if (!mResult.error.empty()) return mResult;
        if (status < 0 || mParseError) return parseFailure();
        mResult.ok = true;
        mResult.textAfterEnd = mInput.textAfterEnd();
        return mResult;
    }

private:
    enum class Where { Top, Profile, Sample, Record, Text, Exact, End };
    enum class TextElement { ProcessInfo, Mark, OomKill };

    ProfileReadResult fail(long line, const std::string& message) {
        mResult.ok = false;
        mResult.error = mName + ":" + std::to_string(mHandoff.documentLine(line)) + ": " + message;
        return mResult;
    }

    // The node's line; a document type node has none, so the parser's.
    long line() const {
        long node = xmlGetLineNo(xmlTextReaderCurrentNode(mReader.get()));
        return node > 0 ? node : xmlTextReaderGetParserLineNumber(mReader.get());
    }

    std::string_view elementName() const {
        return reinterpret_cast<const char*>(xmlTextReaderConstName(mReader.get()));
    }

    struct NumberField {
        NumberField(std::string_view fieldName, long most, bool mayBeNegative = false, bool isRequired = true)
            : name(fieldName), max(most), negativeAllowed(mayBeNegative), required(isRequired) {}
        std::string_view name;
        long max;
        bool negativeAllowed;
        bool required;
        long value = 0;
        bool seen = false;
    };

    // A record's pid, then its figures: those of the first format are in
    // every document, the others only where a document has them; then its
    // marks, which a document has only where they are set, and its thread
    // count, which a profile without thread records gives.
    static std::array<NumberField, 4 + FIGURE_COUNT> recordFields() {
        return [&]<size_t... I>(std::index_sequence<I...>) {
            return std::array<NumberField, 4 + FIGURE_COUNT>{
                NumberField{"pid", PID_MAX},
                NumberField{FIGURES[I].attribute, LONG_MAX, false, FIGURES[I].classic}...,
                NumberField{"thread", 1, false, false}, NumberField{"unreadable", 1, false, false},
                NumberField{"threads", LONG_MAX, false, false}};
        }(std::make_index_sequence<FIGURE_COUNT>());
    }

    // Reads the element's numbers in one pass over its attributes.
    bool numbers(std::span<NumberField> fields) {
        xmlTextReaderPtr reader = mReader.get();
        std::string invalid;
        while (invalid.empty() && xmlTextReaderMoveToNextAttribute(reader) == 1) {
            const char* name = reinterpret_cast<const char*>(xmlTextReaderConstName(reader));
            for (NumberField& field : fields) {
                if (name != field.name) continue;
                const char* text = reinterpret_cast<const char*>(xmlTextReaderConstValue(reader));
                std::optional<long> number = parseNumber(text, field.negativeAllowed);
                if (number && *number <= field.max) {
                    field.value = *number;
                    field.seen = true;
                } else {
                    invalid = std::string(name) + " \"" + text + "\"";
                }
            }
        }
        xmlTextReaderMoveToElement(reader);
        auto missing =
            std::find_if(fields.begin(), fields.end(), [](const NumberField& f) { return f.required && !f.seen; });
        if (invalid.empty() && missing == fields.end()) return true;
        std::string message = "<";
        message += elementName();
        message += invalid.empty() ? "> has no " + std::string(missing->name) : "> has an invalid " + invalid;
        fail(line(), message);
        return false;
    }

    // An attribute's text as the document has it; empty where it has none.
    std::string text(const char* attribute) const {
        xmlChar* value = xmlTextReaderGetAttribute(mReader.get(), reinterpret_cast<const xmlChar*>(attribute));
        if (!value) return {};
        std::string copy = reinterpret_cast<const char*>(value);
        xmlFree(value);
        return copy;
    }

    void node() {
        switch (xmlTextReaderNodeType(mReader.get())) {
            case XML_READER_TYPE_ELEMENT:
                startElement();
                if (mResult.error.empty() && xmlTextReaderIsEmptyElement(mReader.get())) endElement();
                break;
            case XML_READER_TYPE_END_ELEMENT: endElement(); break;
            case XML_READER_TYPE_TEXT:
            case XML_READER_TYPE_CDATA:
            case XML_READER_TYPE_SIGNIFICANT_WHITESPACE:
                if (mSkipDepth > 0) break;
                if (mWhere == Where::Record || mWhere == Where::Text) {
                    if (const xmlChar* value = xmlTextReaderConstValue(mReader.get()))
                        (mWhere == Where::Record ? mRecord.name : mText) += reinterpret_cast<const char*>(value);
                }
                break;
            case XML_READER_TYPE_DOCUMENT_TYPE:
                // Its entities could expand without bound; a profile has none. It
                // stands before the root, where the parser keeps no line.
                fail(1, "not a profile: its prolog declares a document type");
                break;
            default: break;  // comments, processing instructions
        }
    }

    // An element this reader does not know is skipped with all it holds: a
    // later version's, which older readers skip. One it knows stands only
    // where the format puts it.
    void skip(std::string_view element, const char* where) {
        static constexpr std::string_view KNOWN[] = {"profile", "memprof", "process", "proc", "mark", "oom", "exact"};
        if (std::find(std::begin(KNOWN), std::end(KNOWN), element) != std::end(KNOWN))
            return (void)fail(line(), "unexpected <" + std::string(element) + "> in " + where);
        mSkipDepth = 1;
    }

    void startElement() {
        if (mSkipDepth > 0) {
            ++mSkipDepth;
            return;
        }
        const std::string_view element = elementName();
        switch (mWhere) {
            case Where::Top: {
                if (element != "profile")
                    return (void)fail(line(), "not a profile: the root element is <" + std::string(element) + ">");
                return startProfile();
            }
            case Where::Profile: {
                if (element == "memprof") return startSample();
                if (element == "proc") return startProcessInfo();
                if (element == "mark") return startMark();
                if (element == "oom") return startOomKill();
                if (element == "exact") return readExact();
                return skip(element, "the profile");
            }
            case Where::Sample: {
                if (element == "process") return startRecord();
                return skip(element, "a sample");
            }
            case Where::Record: return skip(element, "a process name");
            case Where::Text: return skip(element, "a text");
            case Where::Exact: return skip(element, "the exact figures");
            case Where::End: return;  // the parser itself refuses content after the root
        }
    }

    void startProfile() {
        NumberField fields[] = {{"main", PID_MAX}, {"format", INT_MAX, false, false}, {"interval", LONG_MAX, false, false}};
        if (!numbers(fields)) return;
        ProfileStart start;
        start.mainPid = static_cast<pid_t>(fields[0].value);
        if (fields[1].seen) start.format = static_cast<int>(fields[1].value);
        if (fields[2].seen) start.intervalMs = fields[2].value;
        if (start.format >= 2) {
            start.kelvraVersion = text("kelvra");
            start.host = text("host");
            start.rank = text("rank");
            start.job = text("job");
            if (const std::string time = text("start"); !time.empty()) {
                start.startEpochUs = parseUtcTime(time);
                if (!start.startEpochUs) return (void)fail(line(), "<profile> has an invalid start \"" + time + "\"");
            }
        }
        mFormat = start.format;
        mWhere = Where::Profile;
        if (mCallbacks.onStart && !mHandoff.started) mCallbacks.onStart(start);
    }

    void startSample() {
        NumberField fields[] = {{"time", LONG_MAX, true}, {"changed", 1, false, false}};
        if (!numbers(fields)) return;
        const long time = fields[0].value;
        if (mResult.samples > 0 && time < mSample.timeUs)
            return (void)fail(line(), "the sample's time " + std::to_string(time) +
                                          " is before the time of the sample before it, " +
                                          std::to_string(mSample.timeUs));
        mSample.timeUs = time;
        mSample.changed = fields[1].value == 1;
        ++mSampleStarts;
        mSample.records.clear();
        // The facts of the processes that this sample lists first came before it.
        mSample.newProcesses.swap(mNewProcesses);
        mNewProcesses.clear();
        mWhere = Where::Sample;
    }

    void startRecord() {
        // The pid, each figure in the table's order, then the marks.
        std::array<NumberField, 4 + FIGURE_COUNT> fields = recordFields();
        if (!numbers(fields)) return;
        mRecord.pid = static_cast<pid_t>(fields[0].value);
        for (const FigureRow& row : FIGURES) {
            const NumberField& field = fields[1 + static_cast<size_t>(row.figure)];
            mRecord.figures[row.figure] = field.seen ? field.value : ABSENT;
        }
        // A document without the version mark says neither: its threads are found by their names.
        mRecord.thread = mFormat >= 2 && fields[1 + FIGURE_COUNT].value == 1;
        mRecord.unreadable = mFormat >= 2 && fields[2 + FIGURE_COUNT].value == 1;
        const NumberField& threads = fields[3 + FIGURE_COUNT];
        mRecord.threads = mFormat >= 2 && threads.seen ? std::optional<long>(threads.value) : std::nullopt;
        mRecord.name.clear();
        mWhere = Where::Record;
    }

    // An element whose text is read whole before it is handed on.
    void startText(TextElement element) {
        mTextElement = element;
        mText.clear();
        mWhere = Where::Text;
    }

    void startProcessInfo() {
        NumberField fields[] = {{"pid", PID_MAX}, {"ppid", PID_MAX, false, false}, {"start", LONG_MAX, true, false}};
        if (!numbers(fields)) return;
        mInfo.pid = static_cast<pid_t>(fields[0].value);
        mInfo.ppid = static_cast<pid_t>(fields[1].value);
        mInfo.startUs = fields[2].seen ? std::optional<long>(fields[2].value) : std::nullopt;
        startText(TextElement::ProcessInfo);
    }

    // The phase's own peak where the element has it, else the one since the start.
    static std::optional<PhasePeak> phasePeak(const NumberField& own, const NumberField& sinceStart) {
        if (own.seen) return PhasePeak{own.value, false};
        if (sinceStart.seen) return PhasePeak{sinceStart.value, true};
        return std::nullopt;
    }

    void startMark() {
        NumberField fields[] = {{"time", LONG_MAX, true},
                                {"pid", PID_MAX, false, false},
                                {"charged_peak", LONG_MAX, false, false},
                                {"charged_since_start", LONG_MAX, false, false}};
        if (!numbers(fields)) return;
        mMark.timeUs = fields[0].value;
        mMark.pid = static_cast<pid_t>(fields[1].value);
        mMark.chargedPeak = phasePeak(fields[2], fields[3]);
        startText(TextElement::Mark);
    }

    void startOomKill() {
        NumberField fields[] = {{"time", LONG_MAX, true, false}, {"pid", PID_MAX, false, false}};
        if (!numbers(fields)) return;
        mOomKill.timeUs = fields[0].value;
        mOomKill.pid = static_cast<pid_t>(fields[1].value);
        startText(TextElement::OomKill);
    }

    void readExact() {
        NumberField fields[] = {{"largest_rss", LONG_MAX, false, false},     {"largest_pid", PID_MAX, false, false},
                                {"charged_peak", LONG_MAX, false, false},    {"charged_sampled", LONG_MAX, false, false},
                                {"limit", LONG_MAX, false, false},           {"oom_kills", LONG_MAX, false, false},
                                {"last_phase_charged_peak", LONG_MAX, false, false},
                                {"last_phase_charged_since_start", LONG_MAX, false, false}};
        if (!numbers(fields)) return;
        auto known = [&](const NumberField& field) {
            return field.seen ? std::optional<long>(field.value) : std::nullopt;
        };
        mEnd.largestRssKb = known(fields[0]);
        if (fields[1].seen) mEnd.largestRssPid = static_cast<pid_t>(fields[1].value);
        mEnd.chargedPeakKb = known(fields[2]);
        mEnd.chargedSampledKb = known(fields[3]);
        mEnd.limitKb = known(fields[4]);
        mEnd.oomKillCount = known(fields[5]);
        mEnd.lastPhaseChargedPeak = phasePeak(fields[6], fields[7]);
        mWhere = Where::Exact;
    }

    void endElement() {
        if (mSkipDepth > 0) {
            --mSkipDepth;
            return;
        }
        switch (mWhere) {
            case Where::Record:
                findProcess(mRecord, mSample.records, mFormat);
                mSample.records.push_back(mRecord);
                mWhere = Where::Sample;
                return;
            case Where::Sample:
                mWhere = Where::Profile;
                if (mSampleStarts == mInput.cutSample()) return;  // cut: its end is not the writer's
                if (repeated()) return;
                ++mResult.samples;
                if (mCallbacks.onSample) mCallbacks.onSample(mSample);
                return;
            case Where::Text: return endText();
            case Where::Exact: mWhere = Where::Profile; return;
            case Where::Profile:
                mResult.complete = !mInput.cutShort();
                mWhere = Where::End;
                if (mCallbacks.onEnd) mCallbacks.onEnd(mEnd);
                return;
            case Where::Top:
            case Where::End: return;
        }
    }

    void endText() {
        mWhere = Where::Profile;
        switch (mTextElement) {
            case TextElement::ProcessInfo:
                mInfo.commandLine = mText;
                mNewProcesses.push_back(mInfo);
                return;
            case TextElement::Mark:
                mMark.text = mText;
                if (mCallbacks.onMark && !repeated()) mCallbacks.onMark(mMark);
                return;
            case TextElement::OomKill:
                mOomKill.name = mText;
                mEnd.oomKills.push_back(mOomKill);
                return;
        }
    }

    // Whether the sample or mark just read was handed out by the scanner.
    bool repeated() {
        if (mRepeated == mHandoff.repeated) return false;
        ++mRepeated;
        return true;
    }

    ProfileReadResult parseFailure() {
        if (mInput.empty()) return fail(1, "not a profile: the input is empty");
        ParseError error = mParseError.value_or(ParseError{"not well-formed", 1, 0, "", 0});
        if (error.code == XML_ERR_DOCUMENT_EMPTY) return fail(error.line, "not a profile: it is not XML");
        if (error.code == XML_ERR_TAG_NAME_MISMATCH && error.open == "memprof")
            return fail(error.openLine, "the sample that starts here has no end");
        // The end supplied for a profile cut short closes what its writer never finished.
        if (error.code == XML_ERR_TAG_NAME_MISMATCH && mInput.cutShort() && error.line >= mInput.closingLine())
            return fail(error.openLine, "<" + error.open + "> has no end");
        // Some messages name the line of an open element: it is the document's.
        const std::string said = " line " + std::to_string(error.openLine);
        if (size_t at = error.message.find(said); error.openLine > 0 && at != std::string::npos)
            error.message.replace(at, said.size(), " line " + std::to_string(mHandoff.documentLine(error.openLine)));
        return fail(error.line, "not well-formed XML: " + error.message);
    }

    Input mInput;
    const std::string& mName;
    const ProfileCallbacks& mCallbacks;
    const ScanHandoff mHandoff;  // without its text, which went to the input
    size_t mRepeated = 0;        // of the samples and marks it repeats
    std::unique_ptr<xmlTextReader, ReaderDeleter> mReader;
    std::optional<ParseError> mParseError;
    ProfileReadResult mResult;
    Where mWhere = Where::Top;
    int mFormat = 1;  // the document's version mark
    ProfileSample mSample;
    ProfileRecord mRecord;
    size_t mSampleStarts = 0;  // the samples begun, the one being read included
    std::vector<ProcessInfo> mNewProcesses;  // read since the last sample, for the next
    ProcessInfo mInfo;
    ProfileMark mMark;
    OomKill mOomKill;
    ProfileEnd mEnd;
    TextElement mTextElement = TextElement::Mark;
    std::string mText;  // of the text element being read
    int mSkipDepth = 0;  // within an element being skipped: how deep
};

// The profile's start as the XML parser reads it, from the document's first
// lines closed at once.
std::optional<ProfileStart> readStart(const std::string& firstLines) {
    std::istringstream in(firstLines + std::string(PROFILE_END));
    std::optional<ProfileStart> start;
    ProfileCallbacks callbacks;
    callbacks.onStart = [&](const ProfileStart& read) { start = read; };
    const ProfileReadResult result = Reader(in, "", callbacks, ScanHandoff{}).run();
    return result.ok && result.complete ? start : std::nullopt;
}

}  // namespace

ProfileReadResult readProfile(std::istream& in, const std::string& name, const ProfileCallbacks& callbacks,
                              ProfileParser parser) {
    ScanHandoff handoff = parser == ProfileParser::Fast ? scanProfile(in, callbacks, readStart) : ScanHandoff{};
    return Reader(in, name, callbacks, std::move(handoff)).run();
}

}  // namespace vemro
