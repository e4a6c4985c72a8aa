/*
 * Feeds profile documents, built as strings or read from a fixture, to readProfile and checks what
 * comes back. Every test goes through the helper read, which wraps the text in a stream, collects
 * what the callbacks deliver into a Read and returns it together with the reader's result. Most
 * documents are glued from shared pieces, a head, whole samples and an end, and the line counts of
 * those pieces matter because the refusal test compares exact line numbers. The tests hold the
 * reader to three outcomes: a complete profile, one cut short whose whole samples are kept, and a
 * refusal that names file and line.
 */
#include <gtest/gtest.h>

#include <sstream>

#include "ProfileReader.h"
#include "TestSupport.h"
#include "Text.h"

namespace vemro {
namespace {

const std::string HEAD = "<?xml version=\"1.0\"?>\n<profile main=\"5\">\n";
// Five lines, 3 to 7 when placed right after HEAD. Record 1 is a thread, because sh stands before
// it; record 2 is braced too, but no process named x precedes it, so it counts as a process.
const std::string SAMPLE_1 =
    "<memprof time=\"100\">\n"
    "<process pid=\"5\" size=\"30\" rss=\"20\" pss=\"10\">sh</process>\n"
    "<process pid=\"6\" size=\"30\" rss=\"20\" pss=\"10\">{sh}</process>\n"
    "<process pid=\"7\" size=\"60\" rss=\"50\" pss=\"40\">{x}</process>\n"
    "</memprof>\n";
const std::string SAMPLE_2 =
    "<memprof time=\"200\">\n"
    "<process pid=\"5\" size=\"0\" rss=\"0\" pss=\"0\">sh</process>\n"
    "</memprof>\n";
// Here cat stands between sh and the thread {sh}, so a reader that looked just at the record
// directly before a thread would miss the process it belongs to.
const std::string SAMPLE_3 =
    "<memprof time=\"300\">\n"
    "<process pid=\"5\" size=\"30\" rss=\"20\" pss=\"10\">sh</process>\n"
    "<process pid=\"4\" size=\"9\" rss=\"8\" pss=\"7\">cat</process>\n"
    "<process pid=\"6\" size=\"30\" rss=\"20\" pss=\"10\">{sh}</process>\n"
    "</memprof>\n";
// The final newline is not needed for completeness: a document that stops right after the closing
// tag still counts as whole. The prefix test relies on this when it subtracts 1 from the length.
const std::string END = "</profile>\n";
// Two lines like HEAD, so line numbers come out the same. The format attribute switches on what
// HEAD documents ignore, such as thread and unreadable marks on records.
const std::string FORMAT_2 = "<?xml version=\"1.0\"?>\n<profile main=\"5\" format=\"2\">\n";

// Gathers all that one run of the reader yields, in order of delivery, so that a test can check it
// afterwards instead of inside callbacks.
struct Read {
    ProfileReadResult result;
    // Stays 0 unless the start callback runs, so a check against 5 also proves that the start was
    // delivered.
    pid_t main = 0;
    ProfileStart start;
    std::vector<ProfileSample> samples;
    std::vector<ProfileMark> marks;
    // Empty until the end callback runs, which lets a test tell an end without facts from no end
    // at all.
    std::optional<ProfileEnd> end;
};

// Runs the reader over the text in memory and returns both its verdict and everything it
// delivered. A refused document still returns normally, with the error in result and the samples
// delivered up to then, so callers check result.ok themselves.
Read read(const std::string& text) {
    Read r;
    std::istringstream in(text);
    // The lambdas write into r through references, so r has to be filled before it is returned:
    // readProfile runs between setting the callbacks and the return.
    ProfileCallbacks callbacks;
    callbacks.onStart = [&](const ProfileStart& start) {
        r.main = start.mainPid;
        r.start = start;
    };
    callbacks.onMark = [&](const ProfileMark& mark) { r.marks.push_back(mark); };
    callbacks.onEnd = [&](const ProfileEnd& end) { r.end = end; };
    callbacks.onSample = [&](const ProfileSample& sample) { r.samples.push_back(sample); };
    // The name is just a label for messages, as the content comes from the stream. Expected errors
    // begin with it, so changing it here means changing them all.
    r.result = readProfile(in, "p.xml", callbacks);
    // Checked on every run, refused and cut short ones included: the count that the reader reports
    // must match the samples it handed over. It is an EXPECT because gtest's ASSERT macros return
    // without a value and so cannot stand in a function that returns one.
    EXPECT_EQ(r.result.samples, r.samples.size());
    return r;
}

TEST(ProfileReader, ReadsRecordsAndTellsThreadsByTheirProcessName) {
    Read r = read(HEAD + SAMPLE_1 + SAMPLE_2 + END);
    ASSERT_TRUE(r.result.ok) << r.result.error;
    EXPECT_TRUE(r.result.complete);
    EXPECT_EQ(r.main, 5);
    // An ASSERT, since the lines below index into the vector and would read past its end if a
    // sample were missing.
    ASSERT_EQ(r.samples.size(), 2u);
    EXPECT_EQ(r.samples[0].timeUs, 100);
    EXPECT_EQ(r.samples[1].timeUs, 200);
    const auto& records = r.samples[0].records;
    ASSERT_EQ(records.size(), 3u);
    EXPECT_EQ(records[0].pid, 5);
    EXPECT_EQ(records[0].figures[Figure::Size], 30);
    EXPECT_EQ(records[0].figures[Figure::Rss], 20);
    EXPECT_EQ(records[0].figures[Figure::Pss], 10);
    EXPECT_EQ(records[0].name, "sh");
    EXPECT_FALSE(records[0].thread);
    EXPECT_TRUE(records[1].thread);
    // Braces alone do not make a thread: it must carry its process's name.
    EXPECT_FALSE(records[2].thread);
}

// A braced record is a thread of the nearest process before it in the sample
// whose name is inside the braces, wherever the child processes stand.
TEST(ProfileReader, ThreadsBelongToTheNearestProcessOfTheirName) {
    struct Case {
        const char* what;
        std::vector<std::string> names;
        // Indexes count within the sample's own records, children and threads included, not just
        // among processes.
        std::vector<int> process;  // of each record: its process's index, or -1 for a process
    };
    // In the case of the braced process name, {x} comes first with no x before it and is a
    // process; {{x}} loses one pair of braces, leaving {x}, and belongs to record 0; once x stands
    // at index 2, the next {x} belongs to 2. In the case after it, {{cmd}} leaves {cmd}, the name
    // of record 1, but that record is itself a thread, so no process is found and the result is
    // -1.
    const Case cases[] = {
        {"threads right after their process", {"cmd", "{cmd}", "{cmd}", "sh"}, {-1, 0, 0, -1}},
        {"a child with a lower pid first, as older writers put it",
         {"cmd", "sh", "{cmd}", "{cmd}"},
         {-1, -1, 0, 0}},
        {"threads of a child, then of the command", {"cmd", "sh", "{sh}", "{cmd}", "{sh}"}, {-1, -1, 1, 0, 1}},
        {"the nearest of two processes of a name", {"cmd", "{cmd}", "cmd", "{cmd}", "{cmd}"}, {-1, 0, -1, 2, 2}},
        {"braces with no process of the name", {"cmd", "{sh}", "sh"}, {-1, -1, -1}},
        {"a braced process name", {"{x}", "{{x}}", "x", "{x}"}, {-1, 0, -1, 2}},
        {"a thread is no process of its name", {"cmd", "{cmd}", "{{cmd}}"}, {-1, 0, -1}},
        {"an empty name", {"", "{}"}, {-1, 0}},
    };
    for (const Case& c : cases) {
        std::string text = HEAD + "<memprof time=\"1\">\n";
        for (size_t i = 0; i < c.names.size(); ++i) {
            // Pids run upwards from 10 whatever the names are, so the expected owners follow from
            // names and positions and not from pids.
            text += "<process pid=\"" + std::to_string(10 + i) + "\" size=\"3\" rss=\"2\" pss=\"1\">";
            // The names go in through the writer's own escaping, so a case can hold characters
            // that mean something in XML.
            appendXmlText(text, c.names[i]);
            text += "</process>\n";
        }
        Read r = read(text + "</memprof>\n" + END);
        ASSERT_TRUE(r.result.ok) << c.what << ": " << r.result.error;
        ASSERT_EQ(r.samples.size(), 1u) << c.what;
        const auto& records = r.samples[0].records;
        ASSERT_EQ(records.size(), c.names.size()) << c.what;
        for (size_t i = 0; i < records.size(); ++i) {
            EXPECT_EQ(records[i].thread, c.process[i] >= 0) << c.what << ", record " << i;
            // The owner's index is compared just for records that the reader calls threads; for a
            // process it has no expected value, and casting -1 to size_t would give a huge number.
            if (records[i].thread) {
                EXPECT_EQ(records[i].process, static_cast<size_t>(c.process[i])) << c.what << ", record " << i;
            }
        }
    }
}

// With an empty name there is no text node between the tags, yet the record must still count as a
// process named "" so that {} after it finds its owner.
TEST(ProfileReader, ThreadsOfAProcessWithAnEmptyNameAreThreads) {
    Read r = read(HEAD +
                  "<memprof time=\"1\">\n"
                  "<process pid=\"5\" size=\"30\" rss=\"20\" pss=\"10\"></process>\n"
                  "<process pid=\"6\" size=\"30\" rss=\"20\" pss=\"10\">{}</process>\n"
                  "</memprof>\n" +
                  END);
    ASSERT_TRUE(r.result.ok) << r.result.error;
    ASSERT_EQ(r.samples.size(), 1u);
    ASSERT_EQ(r.samples[0].records.size(), 2u);
    EXPECT_FALSE(r.samples[0].records[0].thread);
    EXPECT_TRUE(r.samples[0].records[1].thread);
}

// A round trip through appendXmlText and the reader. The carriage return is the hard one: an XML
// parser turns a literal one into a newline, so it survives only when written as a character
// reference. The é is two bytes of UTF-8 and must come back as the same two.
TEST(ProfileReader, NamesComeBackAsTheWriterWasGivenThem) {
    for (std::string name : {"plain", "a&b<c>d\"e'f", "tab\there", "new\nline\r", "caf\xC3\xA9", ""}) {
        std::string text = HEAD + "<memprof time=\"1\">\n<process pid=\"5\" size=\"1\" rss=\"1\" pss=\"1\">";
        appendXmlText(text, name);
        Read r = read(text + "</process>\n</memprof>\n" + END);
        ASSERT_TRUE(r.result.ok) << r.result.error;
        ASSERT_EQ(r.samples.size(), 1u);
        EXPECT_EQ(r.samples[0].records.at(0).name, name);
    }
}

// Covers input that is odd but valid: ok must be true throughout, and complete alone tells whether
// the closing tag of the profile was reached.
TEST(ProfileReader, AcceptsWhatTheProfilerWrites) {
    struct Case {
        const char* what;
        std::string text;
        bool complete;
        size_t samples;
    };
    // A sample counts once its closing line is whole, newline included: SAMPLE_2 without its last
    // byte leaves 1 sample, not 2. The profile's own closing tag needs no newline. Stray output
    // between samples is skipped, percent signs and carriage returns included. Equal times such as
    // -3 and -3 are accepted, as is a negative one; what counts is that time does not go back.
    const Case cases[] = {
        {"no samples: the command could not be run", HEAD + END, true, 0},
        {"an empty sample: the command was not found", HEAD + "<memprof time=\"1\">\n</memprof>\n" + END, true, 1},
        {"standard output, with the command's own output",
         HEAD + SAMPLE_1 + "hello (50%)\n" + SAMPLE_2 + "Child has finished...</profile>\n", true, 2},
        {"cut short after a whole sample", HEAD + SAMPLE_1 + SAMPLE_2, false, 2},
        {"cut short in the middle of a line", HEAD + SAMPLE_1 + "<memprof ti", false, 1},
        {"cut short inside a sample", HEAD + SAMPLE_1 + SAMPLE_2.substr(0, SAMPLE_2.find('\n') + 1), false, 1},
        {"cut short inside a sample's last line", HEAD + SAMPLE_1 + SAMPLE_2.substr(0, SAMPLE_2.size() - 1), false, 1},
        {"cut short inside a sample, after the command's progress bar on standard output",
         HEAD + SAMPLE_1 + "\r10%\r20%\r\n" + SAMPLE_2 + SAMPLE_3.substr(0, SAMPLE_3.find('\n') + 1), false, 2},
        {"times that stand still, and before the start", HEAD + "<memprof time=\"-3\">\n</memprof>\n" +
             "<memprof time=\"-3\">\n</memprof>\n" + "<memprof time=\"0\">\n</memprof>\n" + END, true, 3},
        {"cut short after the profile start", HEAD, false, 0},
        {"no newline at the end", HEAD + SAMPLE_1 + "</profile>", true, 1},
        {"white space after the end", HEAD + SAMPLE_1 + END + "\n \t\r\n", true, 1},
    };
    for (const Case& c : cases) {
        Read r = read(c.text);
        EXPECT_TRUE(r.result.ok) << c.what << ": " << r.result.error;
        EXPECT_EQ(r.result.complete, c.complete) << c.what;
        EXPECT_EQ(r.samples.size(), c.samples) << c.what;
    }
}

// Compares whole messages, so wording, file name and line number are all part of what is checked.
// A change to a message in the reader has to be made here as well.
TEST(ProfileReader, RefusesWhatIsNotAProfileAndSaysWhere) {
    const std::string process = "<process pid=\"1\" size=\"1\" rss=\"1\" pss=\"1\">x</process>\n";
    struct Case {
        std::string text, error;
    };
    // Line numbers come from counting the pieces. HEAD fills 1 and 2 and SAMPLE_1 fills 3 to 7, so
    // in the sample without an end, the 200 sample takes 8 to 10 and the 300 sample opens at 11.
    // That one is refused, not treated as cut short, because the profile's end follows it. A time
    // is checked against the sample just before: 199 after 200 fails, and so does -1 after 0.
    const Case cases[] = {
        {"", "p.xml:1: not a profile: the input is empty"},
        {"plain text\n", "p.xml:1: not a profile: it is not XML"},
        {"<?xml version=\"1.0\"?>\n<memprof time=\"1\"/>\n", "p.xml:2: not a profile: the root element is <memprof>"},
        {HEAD + SAMPLE_1 + "<memprof time=\"200\">\n" + process + "</memprof>\n<memprof time=\"300\">\n" + process + END,
         "p.xml:11: the sample that starts here has no end"},
        {HEAD + SAMPLE_1 + SAMPLE_2 + "<memprof time=\"199\">\n</memprof>\n" + END,
         "p.xml:11: the sample's time 199 is before the time of the sample before it, 200"},
        {HEAD + "<memprof time=\"0\">\n</memprof>\n<memprof time=\"-1\">\n</memprof>\n" + END,
         "p.xml:5: the sample's time -1 is before the time of the sample before it, 0"},
        {HEAD + "<memprof time=\"1\">\n<profile main=\"2\"/>\n</memprof>\n" + END,
         "p.xml:4: unexpected <profile> in a sample"},
        {HEAD + "<memprof time=\"1\">\n<memprof time=\"2\"/>\n</memprof>\n" + END,
         "p.xml:4: unexpected <memprof> in a sample"},
        {HEAD +
             "<memprof time=\"1\">\n<process pid=\"1\" size=\"1\" rss=\"1\" pss=\"1\">x<process/></process>\n"
             "</memprof>\n" +
             END,
         "p.xml:4: unexpected <process> in a process name"},
        {FORMAT_2 + "<proc ppid=\"1\">x</proc>\n" + END, "p.xml:3: <proc> has no pid"},
        {FORMAT_2 + "<mark pid=\"1\">x</mark>\n" + END, "p.xml:3: <mark> has no time"},
        {FORMAT_2 + "<mark time=\"1\" charged_peak=\"-5\">x</mark>\n" + END,
         "p.xml:3: <mark> has an invalid charged_peak \"-5\""},
        {FORMAT_2 + "<exact last_phase_charged_since_start=\"lots\"/>\n" + END,
         "p.xml:3: <exact> has an invalid last_phase_charged_since_start \"lots\""},
        {FORMAT_2 + "<memprof time=\"1\" changed=\"yes\">\n</memprof>\n" + END,
         "p.xml:3: <memprof> has an invalid changed \"yes\""},
        {"<?xml version=\"1.0\"?>\n<profile main=\"5\" format=\"2\" start=\"yesterday\">\n" + END,
         "p.xml:2: <profile> has an invalid start \"yesterday\""},
        {"<?xml version=\"1.0\"?>\n<profile main=\"5\" format=\"two\">\n" + END,
         "p.xml:2: <profile> has an invalid format \"two\""},
        {"<?xml version=\"1.0\"?>\n<profile>\n</profile>\n", "p.xml:2: <profile> has no main"},
        {HEAD + "<memprof time=\"soon\">\n</memprof>\n" + END, "p.xml:3: <memprof> has an invalid time \"soon\""},
        {HEAD + "<memprof time=\"1\">\n<process pid=\"1\" size=\"1\" rss=\"1\">x</process>\n</memprof>\n" + END,
         "p.xml:4: <process> has no pss"},
        {HEAD + "<memprof time=\"1\">\n<process pid=\"-1\" size=\"1\" rss=\"1\" pss=\"1\">x</process>\n</memprof>\n" +
             END,
         "p.xml:4: <process> has an invalid pid \"-1\""},
        {HEAD +
             "<memprof time=\"1\">\n<process pid=\"1\" size=\"1\" rss=\"99999999999999999999\" "
             "pss=\"1\">x</process>\n</memprof>\n" +
             END,
         "p.xml:4: <process> has an invalid rss \"99999999999999999999\""},
        {HEAD + "<memprof time=\"1\">\n<process pid=\"1\" size=\"1 \" rss=\"1\" pss=\"1\">x</process>\n</memprof>\n" +
             END,
         "p.xml:4: <process> has an invalid size \"1 \""},
        {HEAD + SAMPLE_1 + "3 < 4 & so on\n" + END, "p.xml:8: not well-formed XML: StartTag: invalid element name"},
        {"<!DOCTYPE profile [<!ENTITY a \"aaaaaaaa\">]>\n<profile main=\"1\">&a;</profile>\n",
         "p.xml:1: not a profile: its prolog declares a document type"},
    };
    for (const Case& c : cases) {
        Read r = read(c.text);
        EXPECT_FALSE(r.result.ok) << c.text;
        EXPECT_EQ(r.result.error, c.error) << c.text;
    }
}

// Whatever the point at which the writer was stopped, even inside a sample
// or a line, the reader recovers every whole sample before it, and says the
// profile is cut short unless its end is there.
TEST(ProfileReader, EveryPrefixOfAProfileRecoversItsWholeSamples) {
    const std::string text = HEAD + SAMPLE_1 + SAMPLE_2 + SAMPLE_3 + END;
    // Starts at the full head, since shorter prefixes are another matter: the empty one, for
    // instance, is refused as not a profile. The upper bound is included, so the last round reads
    // the whole text.
    for (size_t length = HEAD.size(); length <= text.size(); ++length) {
        const std::string prefix = text.substr(0, length);
        Read r = read(prefix);
        // Counts closing tags together with their newline, which is the reader's own measure of a
        // whole sample; a prefix that ends between the tag and the newline must not count it.
        size_t whole = 0;
        for (size_t at = prefix.find("</memprof>\n"); at != std::string::npos; at = prefix.find("</memprof>\n", at + 1))
            ++whole;
        ASSERT_TRUE(r.result.ok) << length << ": " << r.result.error;
        EXPECT_EQ(r.samples.size(), whole) << length;
        // Complete from size - 1 on, because the last byte is the newline after the closing tag,
        // and the profile is whole without it.
        EXPECT_EQ(r.result.complete, length >= text.size() - 1) << length;
        // With all three samples in, record 2 of the last is the thread {sh} that follows cat; it
        // must be recognised even when the document stops right there.
        if (whole == 3) {
            EXPECT_TRUE(r.samples[2].records.at(2).thread) << length;
        }
    }
}

// No damage to a profile makes the reader crash or accept it silently wrong:
// it reads the profile or names the file and line of what it refuses.
TEST(ProfileReader, EveryDamagedByteIsReadOrRefusedWithAPlace) {
    const std::string text = HEAD + SAMPLE_1 + SAMPLE_2 + END;
    for (size_t at = 0; at < text.size(); ++at) {
        // Mixes characters that carry meaning in XML, a brace that can turn a name into a
        // thread's, a letter that spoils numbers, a zero byte and a byte that is never valid
        // UTF-8. The zero byte does reach the reader, as std::string keeps its length apart from
        // its content.
        for (char replacement : {'<', '>', '&', '"', '/', '{', 'x', '\0', '\n', '\xFF'}) {
            std::string damaged = text;
            damaged[at] = replacement;
            Read r = read(damaged);
            // Either verdict is allowed, since some damage still leaves a readable document, as an
            // x in a process name does. A refusal must carry the file name in front.
            if (!r.result.ok) {
                EXPECT_TRUE(r.result.error.starts_with("p.xml:")) << r.result.error;
            }
            // Damage may lose samples but must not add to the 2 that the text holds.
            EXPECT_LE(r.samples.size(), 2u);
        }
    }
}

// A document of this format, as the writer writes it, reads back with every
// fact; a thread takes the figures that the document leaves out for it
// from its process.
TEST(ProfileReader, ReadsEveryFactOfTheCurrentFormat) {
    // The document that the writer's test writes.
    const std::string text = kelvra_test::readFile(std::filesystem::path(PROFILE_FIXTURES) / "current.xml");
    Read r = read(text);
    ASSERT_TRUE(r.result.ok) << r.result.error;
    EXPECT_TRUE(r.result.complete);
    EXPECT_EQ(r.start.mainPid, 812);
    EXPECT_EQ(r.start.format, 2);
    EXPECT_EQ(r.start.kelvraVersion, "0.2.0");
    EXPECT_EQ(r.start.intervalMs, 1000);
    // The quote sits inside an attribute value, so this also checks that escapes in attributes are
    // undone.
    EXPECT_EQ(r.start.host, "node\"1");
    EXPECT_EQ(r.start.startEpochUs, 1797861081123456LL);
    EXPECT_EQ(r.start.rank, "3");
    EXPECT_EQ(r.start.job, "77");
    ASSERT_EQ(r.samples.size(), 2u);
    const ProfileSample& first = r.samples[0];
    ASSERT_EQ(first.newProcesses.size(), 2u);
    EXPECT_EQ(first.newProcesses[0].pid, 812);
    EXPECT_EQ(first.newProcesses[0].ppid, 811);
    // The sign has to survive: a process's start may be negative. The next process has no start at
    // all, which must read as absent and not as 0.
    EXPECT_EQ(first.newProcesses[0].startUs, -5321);
    EXPECT_EQ(first.newProcesses[0].commandLine, "make -j4");
    EXPECT_EQ(first.newProcesses[1].startUs, std::nullopt);
    EXPECT_EQ(first.newProcesses[1].commandLine, "passwd <x>");
    EXPECT_FALSE(first.changed);
    ASSERT_EQ(first.records.size(), 4u);
    EXPECT_EQ(first.records[0].figures[Figure::Uss], 60);
    EXPECT_EQ(first.records[0].figures[Figure::Swap], 0);
    EXPECT_TRUE(first.records[1].thread);
    EXPECT_EQ(first.records[1].process, 0u);
    // All figures are compared at once, so the thread must also match its process in which figures
    // are present.
    EXPECT_EQ(first.records[1].figures, first.records[0].figures);
    // A record marked unreadable is still delivered, as a process without Uss, so callers must ask
    // has before they use a figure.
    EXPECT_TRUE(first.records[2].unreadable);
    EXPECT_FALSE(first.records[2].thread);
    EXPECT_FALSE(first.records[2].figures.has(Figure::Uss));
    // The mark says which records are threads: a child that names itself in braces is none.
    EXPECT_FALSE(first.records[3].thread);
    EXPECT_TRUE(r.samples[1].changed);
    EXPECT_TRUE(r.samples[1].newProcesses.empty());
    ASSERT_EQ(r.marks.size(), 2u);
    EXPECT_EQ(r.marks[0].timeUs, 500000);
    EXPECT_EQ(r.marks[0].pid, 812);
    EXPECT_EQ(r.marks[0].text, "load & go");
    // The flag in a PhasePeak is false for a peak of the phase itself and true for one counted
    // since the start, as in the second mark.
    EXPECT_EQ(r.marks[0].chargedPeak, (PhasePeak{21248, false}));
    EXPECT_EQ(r.marks[1].pid, 0);
    EXPECT_EQ(r.marks[1].chargedPeak, (PhasePeak{226304, true}));
    ASSERT_TRUE(r.end);
    EXPECT_EQ(r.end->lastPhaseChargedPeak, (PhasePeak{226304, true}));
    EXPECT_EQ(r.end->largestRssKb, 321000);
    EXPECT_EQ(r.end->largestRssPid, 812);
    // Absent although the last phase has a peak since the start: the reader does not fill one fact
    // in from another.
    EXPECT_EQ(r.end->chargedPeakKb, std::nullopt);
    EXPECT_EQ(r.end->limitKb, 409600);
    ASSERT_EQ(r.end->oomKills.size(), 1u);
    EXPECT_EQ(r.end->oomKills[0].pid, 830);
    EXPECT_EQ(r.end->oomKills[0].name, "cc1plus");
}

// What a document lacks is absent, never 0; a document without the version
// mark is read exactly as before: marks on its records mean nothing there.
TEST(ProfileReader, WhatADocumentLacksIsAbsent) {
    // The record carries thread and unreadable marks, but under HEAD, which states no format. Its
    // name sh has no braces either, so nothing may make it a thread.
    Read old = read(HEAD +
                    "<memprof time=\"1\">\n"
                    "<process pid=\"5\" size=\"3\" rss=\"2\" pss=\"1\" thread=\"1\" unreadable=\"1\">sh</process>\n"
                    "</memprof>\n" +
                    END);
    ASSERT_TRUE(old.result.ok) << old.result.error;
    EXPECT_EQ(old.start.format, 1);
    EXPECT_EQ(old.start.intervalMs, std::nullopt);
    EXPECT_EQ(old.start.startEpochUs, std::nullopt);
    EXPECT_EQ(old.start.host, "");
    const ProfileRecord& record = old.samples.at(0).records.at(0);
    EXPECT_FALSE(record.thread);
    EXPECT_FALSE(record.unreadable);
    EXPECT_EQ(record.figures[Figure::Pss], 1);
    EXPECT_FALSE(record.figures.has(Figure::Uss));
    EXPECT_FALSE(record.figures.has(Figure::Swap));
    // The end is delivered even though the document has no exact element; its facts are then
    // empty.
    ASSERT_TRUE(old.end);
    EXPECT_EQ(old.end->largestRssKb, std::nullopt);
    EXPECT_EQ(old.end->oomKillCount, std::nullopt);
    EXPECT_TRUE(old.end->oomKills.empty());
    EXPECT_EQ(old.end->lastPhaseChargedPeak, std::nullopt);
}

// A phase's charged peak: its own, or the one since the start, never taken
// for the other; a hand-made element with both gives the phase's own.
TEST(ProfileReader, PhasePeaksOwnOrSinceTheStart) {
    // The attribute strings begin with a space because they are pasted straight behind a tag name
    // or another attribute. The last case guards two confusions: charged_peak="5" on exact is not
    // the last phase's peak, and a peak of 0 is a value, not a missing one.
    const struct {
        std::string mark, exact;
        std::optional<PhasePeak> peak;
    } cases[] = {
        {"", "", std::nullopt},
        {" charged_peak=\"21248\"", " last_phase_charged_peak=\"21248\"", PhasePeak{21248, false}},
        {" charged_since_start=\"226304\"", " last_phase_charged_since_start=\"226304\"", PhasePeak{226304, true}},
        {" charged_since_start=\"9\" charged_peak=\"8\"",
         " last_phase_charged_since_start=\"9\" last_phase_charged_peak=\"8\"", PhasePeak{8, false}},
        {" pid=\"7\" charged_peak=\"0\"", " charged_peak=\"5\" last_phase_charged_peak=\"0\"", PhasePeak{0, false}},
    };
    for (const auto& c : cases) {
        // The same peak is put on the mark and on the exact element, under different attribute
        // names, so one expected value checks both ways of reading it.
        Read r = read(FORMAT_2 + "<mark time=\"1\"" + c.mark + ">x</mark>\n<exact" + c.exact + "/>\n" + END);
        ASSERT_TRUE(r.result.ok) << r.result.error;
        ASSERT_EQ(r.marks.size(), 1u);
        EXPECT_EQ(r.marks[0].chargedPeak, c.peak) << c.mark;
        ASSERT_TRUE(r.end);
        EXPECT_EQ(r.end->lastPhaseChargedPeak, c.peak) << c.exact;
    }
}

// A later version's elements, with all they hold, and its attributes are
// skipped wherever they stand: the document reads as it would without them.
TEST(ProfileReader, SkipsWhatALaterVersionAdds) {
    const std::string plain = FORMAT_2 +
                              "<proc pid=\"5\" ppid=\"1\">sh -c x</proc>\n"
                              "<memprof time=\"1\">\n"
                              "<process pid=\"5\" size=\"3\" rss=\"2\" pss=\"1\" uss=\"1\" swap=\"0\">sh</process>\n"
                              "<process pid=\"6\" size=\"3\" rss=\"2\" pss=\"1\" thread=\"1\">{sh}</process>\n"
                              "</memprof>\n"
                              "<mark time=\"2\">go</mark>\n" +
                              END;
    // Built to do harm if anything inside were read: the nested memprof has a time that is not a
    // number, and the words text and more would end up in a name, a command line or a mark.
    const std::string element = "<later a=\"1\"><deeper>text<memprof time=\"x\"/></deeper>more</later>";
    struct Case {
        const char* what;
        // The first match of from in the plain document is replaced by to, so from must be chosen
        // to hit the intended spot first; >sh<, for example, does not match the command line >sh
        // -c x<.
        std::string from, to;  // in the plain document
    };
    const Case cases[] = {
        {"elements in the profile", "<memprof", element + "\n<memprof"},
        {"an empty element in the profile", "<memprof", "<later/>\n<memprof"},
        {"elements in a sample", "<process pid=\"6\"", element + "\n<process pid=\"6\""},
        {"elements in a name", ">sh<", ">" + element + "sh<"},
        {"elements in a process's facts", ">sh -c x<", ">sh -c " + element + "x<"},
        {"elements in a mark", ">go<", ">" + element + "go<"},
        {"attributes of the profile", "format=\"2\"", "format=\"2\" later=\"&lt;x&gt;\" interval2=\"x\""},
        {"attributes of a record", "rss=\"2\" pss", "rss=\"2\" later=\"y\" pss"},
        {"attributes of a sample", "time=\"1\"", "time=\"1\" later=\"y\""},
        {"a later format", "format=\"2\"", "format=\"3\""},
    };
    const Read expected = read(plain);
    ASSERT_TRUE(expected.result.ok) << expected.result.error;
    // Flattens a read into one line of text, so that two reads compare with a single check and a
    // failure prints both. Uss is included for the thread as well, whose element leaves it out.
    auto describe = [](const Read& r) {
        std::string text = std::to_string(r.main) + ";";
        for (const ProfileSample& sample : r.samples) {
            for (const ProcessInfo& info : sample.newProcesses) text += info.commandLine + ";";
            for (const ProfileRecord& record : sample.records)
                text += std::to_string(record.pid) + (record.thread ? "t" : "") + record.name + "," +
                        std::to_string(record.figures[Figure::Uss]) + ";";
        }
        for (const ProfileMark& mark : r.marks) text += mark.text + ";";
        return text;
    };
    for (const Case& c : cases) {
        std::string text = plain;
        const size_t at = text.find(c.from);
        // Stops here if a pattern no longer occurs in the plain document, as replace would throw
        // out_of_range for npos.
        ASSERT_NE(at, std::string::npos) << c.what;
        text.replace(at, c.from.size(), c.to);
        Read r = read(text);
        ASSERT_TRUE(r.result.ok) << c.what << ": " << r.result.error << "\n" << text;
        EXPECT_EQ(describe(r), describe(expected)) << c.what << "\n" << text;
    }
}

// A background process of the command that outlives the profiler writes to
// the same output after the profile's end: the profile is whole, and the
// result says that text followed it.
TEST(ProfileReader, TextAfterTheEndIsNoticedAndNotRead) {
    const std::string whole = HEAD + SAMPLE_1 + SAMPLE_2 + END;
    // The flag is about text, not bytes: newlines and spaces alone leave it false. The 200000
    // spaces put the x far behind the end, so a reader that checked just a short stretch would
    // miss it. A second profile or closing tag counts as text too and must cause neither an error
    // nor more samples.
    const std::pair<std::string, bool> cases[] = {
        {whole, false},
        {whole + "\n\n  \n", false},
        {whole + "daemon started\n", true},
        {HEAD + SAMPLE_1 + SAMPLE_2 + "Child has finished...</profile>daemon: ready\n", true},
        {whole + "<profile main=\"5\">\n" + SAMPLE_1, true},
        {whole + std::string(200000, ' ') + "x", true},
        {whole + "</profile>\n", true},
    };
    for (const auto& [text, after] : cases) {
        Read r = read(text);
        ASSERT_TRUE(r.result.ok) << r.result.error;
        EXPECT_TRUE(r.result.complete);
        // Stays at 2 even where another profile with SAMPLE_1 follows the end, which shows that
        // nothing behind the end is delivered.
        EXPECT_EQ(r.samples.size(), 2u);
        // The failure message shows the text from 20 bytes before the end of whole. That offset
        // exists in each case, because none of the texts is shorter than whole.
        EXPECT_EQ(r.result.textAfterEnd, after) << text.substr(whole.size() - 20);
    }
}

}  // namespace
}  // namespace vemro
