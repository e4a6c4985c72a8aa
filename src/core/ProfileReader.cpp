/*
 * Reads an XML profile as a stream and hands it on sample by sample, without holding the whole
 * document. readInput() feeds libxml2, Reader::run() pulls one node at a time, and startElement()
 * and endElement() move `mWhere` between the nesting levels while they fill one sample and one
 * record that are reused throughout. onStart is called before any onSample, and onSample once a
 * sample's end is reached. The first error in the content stops the loop, so samples may already
 * have been delivered when the result is a failure.
 */
#include "ProfileReader.h"

#include <libxml/xmlreader.h>

#include <algorithm>
#include <charconv>
#include <memory>
#include <optional>

namespace vemro {
namespace {

// The input as libxml2 pulls it, with the count of its lines so far: a parse
// failure on the last line is where a profile cut short ends.
struct Input {
    std::istream* in;
    long newlines = 0;
    bool endsWithNewline = false;

    long lastLine() const { return endsWithNewline ? newlines : newlines + 1; }
};

int readInput(void* context, char* buffer, int length) {
    auto* input = static_cast<Input*>(context);
    input->in->read(buffer, length);
    auto got = input->in->gcount();
    // A short read at the end of the input sets eofbit and failbit but not badbit, so its bytes
    // still count. The call after it returns 0, which tells libxml2 that the input is over.
    if (input->in->bad()) return -1;
    input->newlines += std::count(buffer, buffer + got, '\n');
    // An empty read leaves the flag alone, so the call that meets the end does not lose what the
    // last byte was.
    if (got > 0) input->endsWithNewline = buffer[got - 1] == '\n';
    return static_cast<int>(got);
}

int closeInput(void*) { return 0; }

struct ParseError {
    std::string message;
    long line = 0;
};

void keepFirstError(void* context, xmlErrorPtr error) {
    auto* first = static_cast<std::optional<ParseError>*>(context);
    // Warnings do not count, and once an error is held later ones are dropped: they are often mere
    // consequences of the first.
    if (first->has_value() || error->level < XML_ERR_ERROR) return;
    std::string message = error->message ? error->message : "not well-formed";
    while (!message.empty() && message.back() == '\n') message.pop_back();
    *first = ParseError{message, error->line};
}

// Converts the whole text or nothing: from_chars takes no leading space or plus sign and reports a
// value out of range, and the `end` test refuses a remainder, as in "12kB". Without
// `allowNegative` even "-0" is refused.
template <typename Number>
std::optional<Number> parseNumber(const std::string& text, bool allowNegative) {
    Number value{};
    if (text.empty() || (!allowNegative && text[0] == '-')) return std::nullopt;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

struct ReaderDeleter {
    void operator()(xmlTextReaderPtr reader) const { xmlFreeTextReader(reader); }
};

class Reader {
public:
    Reader(std::istream& in, const std::string& name, const ProfileCallbacks& callbacks)
        : mInput{&in}, mName(name), mCallbacks(callbacks) {}

    ProfileReadResult run() {
        // Big lines: line numbers above 65535 stay right in messages.
        mReader.reset(xmlReaderForIO(readInput, closeInput, &mInput, mName.c_str(), nullptr,
                                     XML_PARSE_NONET | XML_PARSE_BIG_LINES));
        if (!mReader) return fail(1, "cannot start the XML reader");
        xmlTextReaderSetStructuredErrorHandler(mReader.get(), keepFirstError, &mParseError);
        int status = 0;
        while (mResult.error.empty() && (status = xmlTextReaderRead(mReader.get())) == 1) node();
        if (!mResult.error.empty()) return mResult;
        // Both are tested because libxml2 can report an error, such as a namespace error, and
        // still read on to the end with status 0.
        if (status < 0 || mParseError) return parseFailure();
        if (mWhere == Where::Top) return fail(1, "not a profile: no <profile> element");
        mResult.ok = true;
        return mResult;
    }

private:
    // The innermost element that is open: Top is before the root's start, End after its end.
    enum class Where { Top, Profile, Sample, Record, End };

    ProfileReadResult fail(long line, const std::string& message) {
        mResult.ok = false;
        mResult.error = mName + ":" + std::to_string(line) + ": " + message;
        return mResult;
    }

    long line() const { return xmlGetLineNo(xmlTextReaderCurrentNode(mReader.get())); }

    std::string elementName() const {
        return reinterpret_cast<const char*>(xmlTextReaderConstName(mReader.get()));
    }

    std::optional<std::string> attribute(const char* name) const {
        xmlChar* value = xmlTextReaderGetAttribute(mReader.get(), reinterpret_cast<const xmlChar*>(name));
        if (!value) return std::nullopt;
        std::string text = reinterpret_cast<const char*>(value);
        // libxml2 allocates the attribute's value for the caller, so it is freed here once copied.
        xmlFree(value);
        return text;
    }

    // On failure `value` keeps what it held and the message is already in mResult, so a caller
    // only has to return and run() stops.
    template <typename Number>
    bool numberAttribute(const char* name, Number& value, bool allowNegative = false) {
        std::optional<std::string> text = attribute(name);
        std::optional<Number> number = text ? parseNumber<Number>(*text, allowNegative) : std::nullopt;
        if (number) {
            value = *number;
            return true;
        }
        fail(line(), "<" + elementName() + "> " +
                         (text ? "has a " + std::string(name) + " that is not a number: \"" + *text + "\""
                               : "has no " + std::string(name)));
        return false;
    }

    void node() {
        switch (xmlTextReaderNodeType(mReader.get())) {
            case XML_READER_TYPE_ELEMENT:
                startElement();
                // An empty element gets no end node of its own, so its end is handled here:
                // <memprof time="5"/> is a sample without records. The error test keeps a refused
                // start from being ended as if it had been accepted.
                if (mResult.error.empty() && xmlTextReaderIsEmptyElement(mReader.get())) endElement();
                break;
            case XML_READER_TYPE_END_ELEMENT:
                endElement();
                break;
            case XML_READER_TYPE_TEXT:
            case XML_READER_TYPE_CDATA:
            case XML_READER_TYPE_SIGNIFICANT_WHITESPACE:
                if (mWhere == Where::Record) {
                    // Appended, because one name can arrive as several nodes, for example text
                    // next to a CDATA section.
                    if (const xmlChar* text = xmlTextReaderConstValue(mReader.get()))
                        mRecord.name += reinterpret_cast<const char*>(text);
                }
                break;
            case XML_READER_TYPE_DOCUMENT_TYPE:
                // Its entities could expand without bound; a profile has none.
                fail(line(), "not a profile: it declares a document type");
                break;
            default:
                break;  // comments, processing instructions
        }
    }

    void startElement() {
        const std::string element = elementName();
        switch (mWhere) {
            case Where::Top: {
                if (element != "profile")
                    return (void)fail(line(), "not a profile: the root element is <" + element + ">");
                pid_t mainPid = 0;
                if (!numberAttribute("main", mainPid)) return;
                mWhere = Where::Profile;
                if (mCallbacks.onStart) mCallbacks.onStart(mainPid);
                return;
            }
            case Where::Profile:
                if (element != "memprof")
                    return (void)fail(line(), "unexpected <" + element + "> in the profile");
                // The time may be negative; ids and sizes may not.
                if (!numberAttribute("time", mSample.timeUs, true)) return;
                mSample.records.clear();
                // Kept for parseFailure(), which names the line where an unfinished sample began.
                mSampleLine = line();
                mWhere = Where::Sample;
                return;
            case Where::Sample:
                if (element != "process") return (void)fail(line(), "unexpected <" + element + "> in a sample");
                if (!numberAttribute("pid", mRecord.pid) || !numberAttribute("size", mRecord.size) ||
                    !numberAttribute("rss", mRecord.rss) || !numberAttribute("pss", mRecord.pss))
                    return;
                mRecord.name.clear();
                mWhere = Where::Record;
                return;
            case Where::Record:
                return (void)fail(line(), "unexpected <" + element + "> in a process name");
            case Where::End:
                return;  // the parser itself refuses content after the root
        }
    }

    void endElement() {
        switch (mWhere) {
            case Where::Record:
                // A thread is named after its process, in braces.
                mRecord.thread = mRecord.name.size() > 2 && mLastProcess &&
                                 mRecord.name == "{" + mSample.records[*mLastProcess].name + "}";
                // A thread does not replace the last process, so after "bash" two records "{bash}"
                // in a row both match it. The length test above keeps "{}" from passing as the
                // thread of a process with an empty name.
                if (!mRecord.thread) mLastProcess = mSample.records.size();
                mSample.records.push_back(mRecord);
                mWhere = Where::Sample;
                return;
            case Where::Sample:
                // The index points into this sample's records, which are cleared for the next one,
                // so it must not outlive the sample.
                mLastProcess.reset();
                ++mResult.samples;
                if (mCallbacks.onSample) mCallbacks.onSample(mSample);
                mWhere = Where::Profile;
                return;
            case Where::Profile:
                // Set only here, so a profile that was cut short can be ok without being marked
                // complete.
                mResult.complete = true;
                mWhere = Where::End;
                return;
            case Where::Top:
            case Where::End:
                return;
        }
    }

    // The parser stopped. On the input's last line, between samples, that is
    // a profile whose writer was killed; anywhere else the input is broken.
    ProfileReadResult parseFailure() {
        ParseError error = mParseError.value_or(ParseError{"not well-formed", mInput.lastLine()});
        // At least, not equal: after a final newline the parser may place the error on the line
        // past the last one counted.
        bool atEnd = error.line >= mInput.lastLine();
        if (atEnd && mWhere == Where::Profile) {
            mResult.ok = true;
            return mResult;
        }
        if (atEnd && (mWhere == Where::Sample || mWhere == Where::Record))
            return fail(mSampleLine, "the sample that starts here has no end");
        return fail(error.line, mWhere == Where::Top ? "not a profile: " + error.message : error.message);
    }

    // Declared before mReader and so destroyed after it: the reader holds a pointer to this input
    // until it is freed.
    Input mInput;
    // This name and the callbacks are the caller's own objects, not copies, and must outlive
    // run().
    const std::string& mName;
    const ProfileCallbacks& mCallbacks;
    std::unique_ptr<xmlTextReader, ReaderDeleter> mReader;
    std::optional<ParseError> mParseError;
    ProfileReadResult mResult;
    Where mWhere = Where::Top;
    ProfileSample mSample;
    ProfileRecord mRecord;
    std::optional<size_t> mLastProcess;  // index in mSample.records
    long mSampleLine = 0;
};

}  // namespace

ProfileReadResult readProfile(std::istream& in, const std::string& name, const ProfileCallbacks& callbacks) {
    return Reader(in, name, callbacks).run();
}

}  // namespace vemro
