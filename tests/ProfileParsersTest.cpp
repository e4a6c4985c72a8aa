// The reader's fast scanner against the XML parser alone: every document,
// whole or cut short, well-formed or not, gives the same callbacks with the
// same content, in the same order, and the same result, error and line.
#include <gtest/gtest.h>

#include <charconv>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <variant>

#include "FastProfileScanner.h"
#include "ProfileParsing.h"
#include "ProfileReader.h"
#include "ProfileWriter.h"
#include "Text.h"

namespace vemro {
namespace {

using Call = std::variant<ProfileStart, ProfileSample, ProfileMark, ProfileEnd>;

// What one reading of a document gave: the reader's result and a copy of each callback's argument,
// in the order they came. Two transcripts are equal only if the calls match one by one, so a mark
// reported before a sample instead of after it counts as a difference, even with the same content.
struct Transcript {
    ProfileReadResult result;
    std::vector<Call> calls;
    // Compares member by member, and the variants first by which type they hold. A field added to
    // the result or to one of the four call types is compared too, as long as that type's own
    // equality covers it.
    bool operator==(const Transcript&) const = default;
};

// Reads `text` with the one parser asked for and records what it reports. The callbacks hold a
// reference to the local transcript, which is sound because they run only within `readProfile`,
// before the function returns.
Transcript read(const std::string& text, ProfileParser parser) {
    Transcript transcript;
    std::istringstream in(text);
    ProfileCallbacks callbacks;
    // Each callback stores a copy of its argument, so a parser may reuse one object for sample
    // after sample without changing what was recorded earlier.
    callbacks.onStart = [&](const ProfileStart& start) { transcript.calls.emplace_back(start); };
    callbacks.onSample = [&](const ProfileSample& sample) { transcript.calls.emplace_back(sample); };
    callbacks.onMark = [&](const ProfileMark& mark) { transcript.calls.emplace_back(mark); };
    callbacks.onEnd = [&](const ProfileEnd& end) { transcript.calls.emplace_back(end); };
    // Both parsers get the same document name, so an error that quotes it can't differ for that
    // reason alone.
    transcript.result = readProfile(in, "p.xml", callbacks, parser);
    return transcript;
}

// What a failure shows of a transcript: its result and how many calls it had.
std::string describe(const Transcript& transcript) {
    const ProfileReadResult& r = transcript.result;
    // `samples` is the reader's own count and the number of calls is what the callbacks saw,
    // marks, start and end included, so the two need not agree.
    return "ok " + std::to_string(r.ok) + ", complete " + std::to_string(r.complete) + ", " +
           std::to_string(r.samples) + " samples, " + std::to_string(transcript.calls.size()) + " calls, error \"" +
           r.error + "\"";
}

// True if both parsers read `text` alike; a failure says how they differ.
::testing::AssertionResult readAlike(const std::string& text) {
    // Reads the text twice from scratch, each time through a stream of its own, so neither parser
    // sees where the other stopped. Neither reading is held to a fixed expectation: a document
    // that both refuse with the same error passes.
    const Transcript fast = read(text, ProfileParser::Fast), xml = read(text, ProfileParser::Xml);
    if (fast == xml) return ::testing::AssertionSuccess();
    // The descriptions show totals only. If both look the same here, the difference is in the
    // content or order of the calls, or in a part of the result that `describe` leaves out.
    return ::testing::AssertionFailure() << "fast: " << describe(fast) << "\nxml:  " << describe(xml) << "\nof:\n"
                                         << text;
}

// The document and every prefix of it, as a writer killed at any byte leaves it.
void expectEveryPrefixAlike(const std::string& text, const std::string& what) {
    // The bound is inclusive: the first round reads an empty text and the last the whole document,
    // so a text of n bytes is read n + 1 times by each parser. The cost grows with the square of
    // the length, so keep texts given to this function small. A failed assertion leaves only this
    // function, at the shortest prefix that differs, and a caller's loop goes on with its next
    // document.
    for (size_t length = 0; length <= text.size(); ++length)
        ASSERT_TRUE(readAlike(text.substr(0, length))) << what << ", the first " << length << " bytes";
}

// A profile start with the main pid and no `format` attribute, which the cases below call the
// first format. Documents of the current format have a `head` of their own.
const std::string HEAD = "<?xml version=\"1.0\"?>\n<profile main=\"5\">\n";
const std::string END = "</profile>\n";

// One process line in the first format, with figures that differ from each other so that a mix-up
// shows: the default of 10 gives size 30, rss 20 and pss 10, and a figure of 0 makes all three
// zero.
std::string record(long pid, const std::string& name, long figure = 10) {
    std::string text = "<process pid=\"" + std::to_string(pid) + "\" size=\"" + std::to_string(3 * figure) +
                       "\" rss=\"" + std::to_string(2 * figure) + "\" pss=\"" + std::to_string(figure) + "\">";
    // The name is escaped by the writer's own function, so an `&` or `<` in it comes out as the
    // writer would put it. Cases that need raw or otherwise escaped text spell the whole element
    // out by hand.
    appendXmlText(text, name);
    return text + "</process>\n";
}

// Puts the records between the sample's tags, each tag on a line of its own. With no records the
// end tag follows on the very next line, which is the shape of an empty sample.
std::string sample(long timeUs, const std::string& records) {
    return "<memprof time=\"" + std::to_string(timeUs) + "\">\n" + records + "</memprof>\n";
}

// Three samples with rising times that vary what a reader may carry from one to the next: pid 7
// goes away, pid 5 drops to zero figures, and pid 4 appears between a process and its braced name.
// The last name has a two-byte and a four-byte character, so some prefixes end in the middle of a
// character.
const std::string SAMPLES = sample(100, record(5, "sh") + record(6, "{sh}") + record(7, "{x}")) +
                            sample(200, record(5, "sh", 0) + record(4, "cat\t&<b>") + record(6, "{sh}")) +
                            sample(300, record(5, "caf\xC3\xA9 \xF0\x9F\x98\x80"));

// The parsers' own number loop reads what from_chars reads, and nothing else.
TEST(ProfileParsers, ReadNumbersAsFromCharsDoes) {
    // The values sit on the edges: the largest and smallest 64-bit numbers and one step past each,
    // and 18 digits, which fit in any case, against 19, which may not. The long run of zeros
    // before a 1 is still the number 1, so a number can't be refused for its length.
    for (const char* text : {"0", "-0", "007", "123456", "-5", "9223372036854775807", "9223372036854775808",
                             "-9223372036854775808", "-9223372036854775809", "99999999999999999999",
                             "000000000000000000000000000001", "", "-", "--1", "+1", " 1", "1 ", "1a", "0x10",
                             "1-2", "123456789012345678", "1234567890123456789"}) {
        const std::string_view view(text);
        for (bool allowNegative : {false, true}) {
            long expected = 0;
            auto [end, error] = std::from_chars(view.data(), view.data() + view.size(), expected);
            // `from_chars` stops without an error at the first character it can't use, so "1a"
            // gives 1 with `end` at the "a"; only a number that reaches the end of the text
            // counts. It takes a minus sign by itself, hence the separate check, which makes "-0"
            // valid only where negatives are allowed. The test for empty must come before
            // `view[0]`.
            const bool valid = !view.empty() && error == std::errc() && end == view.data() + view.size() &&
                               (allowNegative || view[0] != '-');
            const std::optional<long> parsed = parseNumber(view, allowNegative);
            EXPECT_EQ(parsed.has_value(), valid) << text << (allowNegative ? ", negative allowed" : "");
            // Values are compared only if both sides have one. Where just one does, the check
            // above has already failed, and `parsed` must not be dereferenced when empty.
            if (parsed && valid) {
                EXPECT_EQ(*parsed, expected) << text;
            }
        }
    }
}

TEST(ProfileParsers, ReadTheFixturesAndEveryPrefixOfThemAlike) {
    size_t documents = 0;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(KELVRA_FIXTURES)) {
        if (entry.path().extension() != ".xml") continue;
        // Opened as binary so that the bytes, line ends included, reach the parsers as they are
        // stored.
        std::ifstream in(entry.path(), std::ios::binary);
        std::ostringstream text;
        text << in.rdbuf();
        expectEveryPrefixAlike(text.str(), entry.path().string());
        ++documents;
    }
    // Without this the test would pass with nothing read if the directory held no XML files.
    EXPECT_GT(documents, 0u);
}

// Documents the writer did not write, or not so: the scanner hands each to
// the XML parser where it stops knowing the shape, and the parser reads it on.
TEST(ProfileParsers, ReadDocumentsOfEveryShapeAlike) {
    // `first` and `second` mostly go on either side of an oddity: what was read before it must be
    // reported once, and what follows must still be read, or refused, alike. Their times are 100
    // and 200, and a faulty sample put after `first` has the time 300, so that the order of times
    // is not in play as well. The case for time going back puts 199 after 200.
    const std::string first = sample(100, record(5, "sh") + record(6, "{sh}"));
    const std::string second = sample(200, record(5, "sh"));
    struct Case {
        const char* what;
        std::string text;
    };
    // `what` names the case in a failure's message. As each text is also read cut short at every
    // byte, a case covers the unfinished forms of its oddity too, such as a comment or CDATA
    // section with no end.
    const Case cases[] = {
        {"the writer's document", HEAD + SAMPLES + END},
        {"no samples", HEAD + END},
        {"an empty sample", HEAD + sample(1, "") + END},
        {"the command's output between the lines", HEAD + first + "hello (50%)\n" + second + "done</profile>\n"},
        {"a progress bar", HEAD + first + "\r10%\r20%\r\n" + second + END},
        {"windows line ends", "<?xml version=\"1.0\"?>\r\n<profile main=\"5\">\r\n<memprof time=\"1\">\r\n</memprof>\r\n" +
                                  END},
        {"a comment", HEAD + first + "<!-- here -->\n" + second + END},
        {"a comment in a sample", HEAD + "<memprof time=\"1\"><!-- x -->\n" + record(5, "sh") + "</memprof>\n" + END},
        {"a character reference", HEAD + sample(1, "<process pid=\"5\" size=\"3\" rss=\"2\" pss=\"1\">&#x41;b</process>\n") +
                                      END},
        {"CDATA", HEAD + sample(1, "<process pid=\"5\" size=\"3\" rss=\"2\" pss=\"1\"><![CDATA[a<b]]></process>\n") + END},
        {"raw quotes and a greater-than sign",
         HEAD + sample(1, "<process pid=\"5\" size=\"3\" rss=\"2\" pss=\"1\">a\"b'c>d</process>\n") + END},
        {"attributes in another order",
         HEAD + sample(1, "<process size=\"3\" pid=\"5\" rss=\"2\" pss=\"1\">sh</process>\n") + END},
        {"other spacing", HEAD + sample(1, "<process  pid=\"5\" size=\"3\" rss=\"2\" pss=\"1\" >sh</process >\n") + END},
        {"single quotes", HEAD + sample(1, "<process pid='5' size='3' rss='2' pss='1'>sh</process>\n") + END},
        {"the figures that the first format lacks",
         HEAD + sample(1, std::string("<process pid=\"5\" size=\"3\" rss=\"2\" pss=\"1\" uss=\"1\" swap=\"0\">sh</process>\n") +
                              "<process pid=\"6\" size=\"3\" rss=\"2\" pss=\"1\" swap=\"7\">sh</process>\n" +
                              "<process pid=\"7\" size=\"3\" rss=\"2\" pss=\"1\" uss=\"-1\">sh</process>\n") +
             END},
        {"figures in another order",
         HEAD + sample(1, "<process pid=\"5\" size=\"3\" rss=\"2\" pss=\"1\" swap=\"1\" uss=\"0\">sh</process>\n") +
             END},
        {"an attribute of a later version",
         HEAD + sample(1, "<process pid=\"5\" size=\"3\" rss=\"2\" pss=\"1\" color=\"red\">sh</process>\n") + END},
        {"an empty sample element", HEAD + first + "<memprof time=\"150\"/>\n" + second + END},
        {"two records on a line", HEAD + "<memprof time=\"1\">\n" + record(5, "sh") + record(6, "ls").substr(0, 20) +
                                      "\n" + END},
        {"an encoding", "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>\n<profile main=\"5\">\n" +
                            sample(1, "<process pid=\"5\" size=\"3\" rss=\"2\" pss=\"1\">caf\xE9</process>\n") + END},
        {"a byte order mark", "\xEF\xBB\xBF" + HEAD + first + END},
        {"a document type", "<!DOCTYPE profile [<!ENTITY a \"aaaaaaaa\">]>\n<profile main=\"1\">&a;</profile>\n"},
        {"time going back", HEAD + first + second + sample(199, "") + END},
        {"time going back before the start", HEAD + sample(0, "") + sample(-1, "") + END},
        {"an invalid number", HEAD + first + sample(300, "<process pid=\"-1\" size=\"1\" rss=\"1\" pss=\"1\">x</process>\n") +
                                  END},
        {"a number too large", HEAD + first + sample(300, record(99999999999LL, "x")) + END},
        {"a number with a space", HEAD + sample(1, "<process pid=\"1\" size=\"1 \" rss=\"1\" pss=\"1\">x</process>\n") + END},
        {"a missing figure", HEAD + first + sample(300, "<process pid=\"1\" size=\"1\" rss=\"1\">x</process>\n") + END},
        {"a sample with no end", HEAD + first + "<memprof time=\"300\">\n" + record(1, "x") + second + END},
        {"markup in a name", HEAD + first + sample(300, "<process pid=\"1\" size=\"1\" rss=\"1\" pss=\"1\">x<b/></process>\n") +
                                 END},
        {"an unknown element", HEAD + first + "<sample/>\n" + second + END},
        {"text that is not XML", HEAD + first + "3 < 4 & so on\n" + second + END},
        {"text after the end", HEAD + first + END + "<profile main=\"5\">\n"},
        {"no newline at the end", HEAD + first + "</profile>"},
        {"white space after the end", HEAD + first + END + "\n  \n"},
        {"invalid UTF-8 in a name", HEAD + first + sample(300, record(1, "a").replace(41, 1, "\xC3(")) + END},
        {"a control byte in a name", HEAD + first + sample(300, record(1, "ab").replace(41, 1, "\x01")) + END},
        {"a raw tab in a name", HEAD + sample(300, record(1, "ab").replace(41, 1, "\t")) + END},
        {"a name of spaces", HEAD + sample(1, record(5, " ") + record(6, "  ")) + END},
        {"a name of escaped white space", HEAD + sample(1, record(5, "\t") + record(6, "\n ") + record(7, " \r")) + END},
        {"a character the writer replaces", HEAD + first + sample(300, record(1, "a").replace(41, 1, "\xC2\x85")) + END},
        {"a thread before its process", HEAD + sample(1, record(6, "{sh}") + record(5, "sh") + record(7, "{sh}")) + END},
        {"not a profile", "plain text\n"},
        {"another root", "<?xml version=\"1.0\"?>\n<memprof time=\"1\"/>\n"},
        {"a profile with no main", "<?xml version=\"1.0\"?>\n<profile>\n</profile>\n"},
        {"a profile start of another shape", "<?xml version=\"1.0\"?>\n<profile  main=\"5\">\n" + first + END},
        {"no declaration", "<profile main=\"5\">\n" + first + END},
    };
    for (const Case& c : cases) expectEveryPrefixAlike(c.text, c.what);
}

// Documents of the current format, as the writer writes them and not so.
TEST(ProfileParsers, ReadDocumentsOfTheCurrentFormatAlike) {
    // The current format's start with attributes the first format's `HEAD` lacks. The host holds
    // an escaped `&`, so the attribute's value differs from its bytes in the document.
    const std::string head = "<?xml version=\"1.0\"?>\n<profile main=\"5\" format=\"2\" kelvra=\"0.2.0\" "
                             "interval=\"1000\" host=\"n&amp;1\" start=\"2026-12-21T13:51:21.123456Z\" rank=\"3\" "
                             "job=\"77\">\n";
    // Facts about a process stand on a line outside any sample. The start is below zero, so a sign
    // goes through both parsers here, and the command has escaped brackets.
    const std::string proc = "<proc pid=\"5\" ppid=\"1\" start=\"-5321\">make -j4 &lt;x&gt;</proc>\n";
    const std::string process = "<process pid=\"5\" size=\"640\" rss=\"96\" pss=\"71\" uss=\"60\" swap=\"0\">make</process>\n";
    // The thread repeats its process's size, rss and pss and has no uss or swap. The case of a
    // thread with figures of its own uses other numbers and a uss, so that filling in from the
    // process and reading from the line can be told apart.
    const std::string thread = "<process pid=\"6\" size=\"640\" rss=\"96\" pss=\"71\" thread=\"1\">{make}</process>\n";
    const std::string unreadable = "<process pid=\"7\" size=\"0\" rss=\"0\" pss=\"0\" unreadable=\"1\">passwd</process>\n";
    // The facts come before the sample that lists the process. Some cases cut them off again with
    // `first.substr(proc.size())`, which relies on `proc` being the very beginning of this string.
    const std::string first = proc + sample(183, process + thread + unreadable);
    // The time lies between those of the samples at 183 and 1000412, so the document with both is
    // in order.
    const std::string mark = "<mark time=\"500000\" pid=\"5\">load &amp; go</mark>\n";
    // Already ends with `END`: a case takes either this or `END`, since both would close the
    // profile twice.
    const std::string end = "<oom time=\"3000000\" pid=\"8\">cc1plus</oom>\n<exact largest_rss=\"321000\" "
                            "largest_pid=\"5\" limit=\"409600\"/>\n" + END;
    struct Case {
        const char* what;
        std::string text;
    };
    // Several cases break a tag with the byte F0 inside an attribute's name, which is not valid
    // UTF-8 before "=". The fault is placed right after marks, facts, an empty sample or the
    // command's output, because a reader that holds such items back must still report them, in
    // order, before the error.
    const Case cases[] = {
        {"the writer's document", head + first + mark + "<mark time=\"500001\">anonymous</mark>\n" +
                                      "<memprof time=\"1000412\" changed=\"1\">\n</memprof>\n" + end},
        {"marks and facts before the first sample", head + mark + proc + mark + first + END},
        {"a fault after a mark, with facts read before it",
         head + first + "<proc pid=\"9\" ppid=\"5\">cc</proc>\n" + mark + "<proc pid=\"10\">ld</proc>\n" +
             "<memprof time=\"2000000\">\n<process pid=\"9\"/>\n</memprof>\n" + END},
        {"a fault right after marks", head + first + mark + mark + "<memprof tim\xF0=\"1\">\n</memprof>\n" + END},
        {"a fault right after an empty sample",
         head + first + "<memprof time=\"300\">\n</memprof>\n<memprof tim\xF0=\"1\">\n</memprof>\n" + END},
        {"empty samples and marks in turn", head + sample(1, "") + mark + sample(2, "") + sample(3, "") + mark + END},
        {"the command's output between marks and samples",
         head + "compiling\n" + first + mark + "x = 1; y > 2 \xC3\xA9\t\r\n" + mark + "  \n" + first.substr(proc.size()) +
             "\n" + sample(2000000, "") + "done\n" + END},
        {"a fault after the command's output", head + first + mark + "some output\n" + "<memprof tim\xF0=\"1\">\n" + END},
        {"output that is not text", head + first + "a & b\n" + mark + "x ]]> y\n" + mark + "\x01\n" + first + END},
        {"output with characters XML does not allow", head + first + "\xEF\xBF\xBE\n" + mark + "\xED\xA0\x80\n" + END},
        {"a sample cut short after marks", head + first + mark + mark + "<memprof time=\"2000000\">\n" + process},
        {"a thread before any process", head + sample(1, thread + process + thread) + END},
        {"a thread with figures of its own", head + sample(1, process + "<process pid=\"6\" size=\"1\" rss=\"1\" "
                                                                 "pss=\"1\" uss=\"1\" thread=\"1\">{x}</process>\n") + END},
        {"marks that are not 1", head + sample(1, "<process pid=\"6\" size=\"1\" rss=\"1\" pss=\"1\" thread=\"0\" "
                                                  "unreadable=\"2\">x</process>\n") + END},
        {"thread marks in the first format", HEAD + sample(1, record(5, "sh") + "<process pid=\"6\" size=\"1\" "
                                                             "rss=\"1\" pss=\"1\" thread=\"1\">x</process>\n") + END},
        {"a changed mark that is not 1", head + "<memprof time=\"1\" changed=\"7\">\n</memprof>\n" + END},
        {"a later format", "<?xml version=\"1.0\"?>\n<profile main=\"5\" format=\"3\" colour=\"red\">\n" + first +
                               "<later x=\"1\">y</later>\n" + END},
        {"an invalid start", "<?xml version=\"1.0\"?>\n<profile main=\"5\" format=\"2\" start=\"today\">\n" + first + END},
        {"a quote left open in the profile start",
         "<?xml version=\"1.0\"?>\n<profile main=\"5?>\n\" format=\"2\">\n" + first + END},
        {"a profile start over two lines", "<?xml version=\"1.0\"?>\n<profile main=\"5\"\n format=\"2\">\n" + first + END},
        {"a profile start with a comment", "<?xml version=\"1.0\"?>\n<profile main=\"5\" format=\"2\"><!-- x -->\n" + first + END},
        {"an empty profile element", "<?xml version=\"1.0\"?>\n<profile main=\"5\" format=\"2\"/>\n"},
        {"process facts without a sample", head + proc + proc + END},
        {"a mark with an invalid pid", head + first + "<mark time=\"1\" pid=\"-1\">x</mark>\n" + END},
        {"a mark with no time", head + first + "<mark pid=\"1\">x</mark>\n" + END},
        {"facts with an invalid start", head + "<proc pid=\"5\" start=\"x\">a</proc>\n" + first + END},
        {"text after the end", head + first + END + "a background job's output\n"},
        {"a mark in a sample", head + "<memprof time=\"1\">\n" + mark + process + "</memprof>\n" + END},
        {"phases' charged peaks, own and since the start",
         head + first + "<mark time=\"600000\" charged_peak=\"21248\">big</mark>\n<mark time=\"600000\">same</mark>\n" +
             "<mark time=\"700000\" pid=\"5\" charged_since_start=\"226304\">after</mark>\n" +
             sample(800000, process) + "<exact charged_peak=\"226304\" last_phase_charged_peak=\"21560\"/>\n" + END},
        {"a mark with both of a phase's peaks",
         head + first + "<mark time=\"1\" charged_peak=\"1\" charged_since_start=\"2\">x</mark>\n" +
             "<mark time=\"2\" charged_since_start=\"2\" charged_peak=\"1\">y</mark>\n" + first + END},
        {"a mark's charged peak out of order", head + first + "<mark time=\"1\" charged_peak=\"1\" pid=\"5\">x</mark>\n" +
                                                   first + END},
        {"invalid charged peaks", head + first + "<mark time=\"1\" charged_peak=\"-1\">x</mark>\n" + first +
                                      "<mark time=\"2\" charged_since_start=\"\">y</mark>\n" + END},
    };
    for (const Case& c : cases) expectEveryPrefixAlike(c.text, c.what);
}

// The writer's documents, of either format, are read by the scanner to their
// end: the XML parser gets the profile's start, the last sample and the end.
TEST(ProfileParsers, TheScannerReadsTheWritersDocumentsToTheirEnd) {
    for (DocumentMode mode : {DocumentMode::Current, DocumentMode::Classic}) {
        ProfileStart start;
        start.mainPid = 5;
        // A double quote inside an attribute that is itself in double quotes has to be escaped, so
        // the scanner can't take the first quote character it meets in the value for a raw one.
        start.host = "node\"1";
        std::string text;
        appendProfileStart(text, start, mode);
        // Kept before any sample is added, because the text handed over at the end is expected to
        // begin with exactly these bytes.
        const std::string prolog = text;
        ProfileSample sample;
        sample.newProcesses.push_back({5, 1, -20, "make -j4"});
        // Three samples at times 0, 1 and 2, each followed by a mark of the same time. `sample` is
        // reused, so its records are cleared in every round.
        for (long time = 0; time < 3; ++time) {
            sample.timeUs = time;
            sample.records.clear();
            ProfileRecord& process = sample.records.emplace_back();
            process.pid = 5;
            process.name = "make";
            process.figures = Figures::zero();
            // The thread starts as a copy of the process, figures included, and then gets its own
            // pid, name and thread flag. `emplace_back` may move the vector's storage, so
            // `process` must not be used after this line.
            ProfileRecord& thread = sample.records.emplace_back(process);
            thread.pid = 6;
            thread.name = "{make}";
            thread.thread = true;
            appendSample(text, sample, mode);
            appendMark(text, {time, 5, "step"}, mode);
            // The facts about pid 5 go out with the first sample only; the later ones have no new
            // process.
            sample.newProcesses.clear();
        }
        appendProfileEnd(text, ProfileEnd{}, mode);
        std::istringstream in(text);
        size_t calls = 0;
        ProfileCallbacks callbacks;
        callbacks.onSample = [&](const ProfileSample&) { ++calls; };
        callbacks.onMark = [&](const ProfileMark&) { ++calls; };
        // Calls the scanner directly, without the XML parser that would go on from the handoff.
        // The function for the profile's start ignores its text and returns a default one, as only
        // the counts and the handed-over text are checked.
        const ScanHandoff handoff = scanProfile(in, callbacks, [](const std::string&) { return ProfileStart{}; });
        EXPECT_EQ(handoff.samples, 3u);
        // The last mark waits for the line after it, which the XML parser reads.
        EXPECT_EQ(calls, mode == DocumentMode::Current ? 5u : 3u);
        EXPECT_TRUE(handoff.started);
        // The last opening tag is the sample at time 2. The handed-over text is the start followed
        // by everything from there, so the samples at 0 and 1 are left out, while the last one is
        // there although it has been reported and counted; whoever reads on must not report it
        // again.
        const size_t lastSample = text.rfind("<memprof");
        EXPECT_EQ(handoff.text, prolog + text.substr(lastSample));
    }
}

// Lines longer than the XML parser takes at a time, and a sample larger than
// the scanner reads at a time, with a fault or a cut after them.
TEST(ProfileParsers, ReadLongLinesAndLargeSamplesAlike) {
    // Grows until it passes 700,000 bytes. Every hundredth pid gets a name of 3000 bytes, so long
    // lines turn up at many places among short ones.
    std::string records;
    for (long pid = 10; records.size() < 700'000; ++pid)
        records += record(pid, pid % 100 == 0 ? std::string(3000, 'n') : "cc1plus");
    const std::string large = HEAD + sample(1, record(5, std::string(600, 'a'))) + sample(2, records);
    // In turn: the whole document, a fault after the large sample, a second large sample with no
    // end to the profile, a cut inside the large sample's end tag, which leaves "</memp", and a
    // broken tag after a good record in a later sample.
    for (const std::string& text : {large + END, large + "<bad\n" + END, large + sample(3, records),
                                    large.substr(0, large.size() - 5), large + sample(3, record(5, "x") + "<x")}) {
        // Each text is read once whole and not at every prefix, which would take far too long at
        // this size.
        ASSERT_TRUE(readAlike(text)) << text.size() << " bytes";
    }
    // Every prefix around the long lines.
    const std::string longLines =
        HEAD + sample(1, record(5, std::string(511, 'a')) + record(6, std::string(1024, 'b'))) +
        sample(2, record(5, std::string(510, 'c'))) + "<x y=\"" + std::string(600, 'z') + "\">\n" + END;
    // About three thousand bytes in all, small enough to be cut at each one, so that the cuts fall
    // before, inside and after every long line.
    expectEveryPrefixAlike(longLines, "long lines");
}

// Changes one byte at a time, at each position, to each of 14 characters that matter to markup,
// numbers, names or line ends. Many results are still well-formed but say something else: the
// first digit of time 200 turned into 1 gives 100, equal to the sample before, and turned into "-"
// gives "-00".
TEST(ProfileParsers, ReadEveryDamagedByteAlike) {
    const std::string text = HEAD + SAMPLES + END;
    for (size_t at = 0; at < text.size(); ++at)
        for (char replacement : {'<', '>', '&', '"', '/', '{', 'x', '1', '-', ' ', '\0', '\n', '\r', '\xFF'}) {
            // A fresh copy each time, so damages don't add up. The zero byte is kept as part of
            // the text, because the string carries its length. Where the replacement equals the
            // byte already there, the intact document is read.
            std::string damaged = text;
            damaged[at] = replacement;
            ASSERT_TRUE(readAlike(damaged)) << "byte " << at << " replaced";
        }
}

}  // namespace
}  // namespace vemro
