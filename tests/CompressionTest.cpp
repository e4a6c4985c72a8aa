// Compressed profiles: kelvra's output writes gzip flushed at every sample,
// and the reader's input decompresses it, whole, cut anywhere or corrupt,
// and passes plain text through untouched.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <sstream>
#include <thread>

#include "GzipInput.h"
#include "Output.h"
#include "ProfileReader.h"
#include "ProfileWriter.h"
#include "TestSupport.h"
#include "Records.h"

namespace vemro {
namespace {

using namespace kelvra_test;
using namespace std::chrono_literals;

// The figures and times differ from one sample to the next, so a sample lost, repeated or swapped
// on the way back shows up in a comparison. For i = 2 the time is 200017, and process 812 and its
// thread 813 both carry 6402, 966 and 714.
std::vector<ProfileSample> someSamples(size_t count) {
    std::vector<ProfileSample> samples;
    for (size_t i = 0; i < count; ++i) {
        const long n = static_cast<long>(i);
        ProfileSample sample{n * 100000 + 17, {record(812, 6400 + n, 960 + 3 * n, 710 + 2 * n, "worker"),
                                                record(813, 6400 + n, 960 + 3 * n, 710 + 2 * n, "{worker}", true)}};
        // Samples 1, 4, 7 and so on have a third record, so the number of records varies too. Its
        // name, such as "cc <4>" for pid 904, holds characters that XML must escape.
        if (i % 3 == 1) sample.records.push_back(record(900 + static_cast<pid_t>(i), 100, 50, 25, "cc <" + std::to_string(i) + ">"));
        samples.push_back(sample);
    }
    return samples;
}

// A profile as kelvra writes it, and the file's size after each write: the
// start, every sample, the end, and the stream's trailer.
struct Written {
    std::string bytes;
    // Index 0 is the size after the start, index i the size after the i-th sample counted from 1,
    // then come the end and the trailer. With 12 samples that makes 15 entries, and ends[13] is
    // the size once the document's end is written.
    std::vector<size_t> ends;
};

// Sends the document through a real Output into a temporary file, one write for each part, so that
// the sizes noted are places where a cut falls exactly between two writes.
Written writeProfile(Output::Format format, const std::vector<ProfileSample>& samples) {
    TempDir dir;
    const std::string path = (dir.path() / "p").string();
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    EXPECT_GE(fd, 0);
    Written written;
    // Asks the file itself for its size, so bytes still held back in the Output do not count as
    // written.
    auto size = [&] {
        struct stat st {};
        fstat(fd, &st);
        written.ends.push_back(static_cast<size_t>(st.st_size));
    };
    {
        // The inner scope destroys the Output before its descriptor is closed and the file is read
        // back.
        Output out(fd, path, format);
        std::string text;
        appendProfileStart(text, ProfileStart{812}, DocumentMode::Current);
        EXPECT_TRUE(out.write(text));
        size();
        for (const ProfileSample& sample : samples) {
            text.clear();
            appendSample(text, sample, DocumentMode::Current);
            EXPECT_TRUE(out.write(text));
            size();
        }
        EXPECT_TRUE(out.write(PROFILE_END));
        size();
        EXPECT_TRUE(out.finish());
        size();
    }
    close(fd);
    written.bytes = readFile(path);
    return written;
}

// Two errors are kept apart: result.error is the profile reader's, error is that of the input
// below it. Cut data can leave the document incomplete while the input reports nothing.
struct ReadBack {
    ProfileReadResult result;
    std::vector<ProfileSample> samples;
    std::string error;  // the input's
    bool compressed = false;
};

// Chains the bytes through GzipInput into the profile reader. The input's error and compressed
// flag are taken after readProfile has returned, since they depend on what it has pulled through.
ReadBack readBack(const std::string& bytes) {
    ReadBack back;
    std::istringstream source(bytes);
    GzipInput input(source, "p");
    std::istream in(&input);
    ProfileCallbacks callbacks;
    callbacks.onSample = [&](const ProfileSample& sample) { back.samples.push_back(sample); };
    back.result = readProfile(in, "p", callbacks);
    back.error = input.error();
    back.compressed = input.compressed();
    return back;
}

// Reads the stream buffer directly, with no profile reader above it, so the result can be compared
// byte for byte.
std::string passedThrough(const std::string& bytes) {
    std::istringstream source(bytes);
    GzipInput input(source, "p");
    return std::string(std::istreambuf_iterator<char>(&input), std::istreambuf_iterator<char>());
}

// Accepts a mere beginning of what was written, as a cut file gives; a caller that expects all the
// samples has to compare the counts itself. The size assertions also keep the indexing below
// within bounds.
void expectSameSamples(const std::vector<ProfileSample>& read, const std::vector<ProfileSample>& written) {
    ASSERT_LE(read.size(), written.size());
    for (size_t i = 0; i < read.size(); ++i) {
        EXPECT_EQ(read[i].timeUs, written[i].timeUs) << i;
        ASSERT_EQ(read[i].records.size(), written[i].records.size()) << i;
        for (size_t j = 0; j < read[i].records.size(); ++j) {
            EXPECT_EQ(read[i].records[j].name, written[i].records[j].name);
            EXPECT_EQ(read[i].records[j].figures[Figure::Pss], written[i].records[j].figures[Figure::Pss]);
            EXPECT_EQ(read[i].records[j].thread, written[i].records[j].thread);
        }
    }
}

TEST(Compression, OnlyANameEndingInGzIsCompressed) {
    const std::pair<const char*, Output::Format> cases[] = {
        {"p.xml.gz", Output::Format::Gzip}, {"/tmp/run.gz", Output::Format::Gzip}, {"p.xml", Output::Format::Plain},
        {"p.gz.xml", Output::Format::Plain}, {"p.xml.GZ", Output::Format::Plain}, {"p.tgz", Output::Format::Plain},
    };
    for (const auto& [name, format] : cases) EXPECT_EQ(Output::formatFor(name), format) << name;
}

TEST(Compression, WrittenAndReadBackWhole) {
    const std::vector<ProfileSample> samples = someSamples(40);
    const Written gzip = writeProfile(Output::Format::Gzip, samples);
    const Written plain = writeProfile(Output::Format::Plain, samples);
    ASSERT_GE(gzip.bytes.size(), 2u);
    EXPECT_EQ(gzip.bytes.substr(0, 2), "\x1f\x8b");
    // The margin of three has to hold although the stream is flushed at each sample, which costs
    // compression.
    EXPECT_LT(gzip.bytes.size() * 3, plain.bytes.size());
    EXPECT_EQ(passedThrough(gzip.bytes), plain.bytes);
    for (const Written* written : {&gzip, &plain}) {
        ReadBack back = readBack(written->bytes);
        EXPECT_TRUE(back.result.ok) << back.result.error;
        EXPECT_TRUE(back.result.complete);
        EXPECT_EQ(back.error, "");
        EXPECT_EQ(back.compressed, written == &gzip);
        ASSERT_EQ(back.samples.size(), samples.size());
        expectSameSamples(back.samples, samples);
    }
    // Plain text writes just the text; finishing it adds nothing.
    EXPECT_EQ(plain.ends[plain.ends.size() - 2], plain.ends.back());
}

TEST(Compression, CutAtEveryPositionRecoversEveryWholeSample) {
    const std::vector<ProfileSample> samples = someSamples(12);
    const Written written = writeProfile(Output::Format::Gzip, samples);
    const std::vector<size_t>& ends = written.ends;  // start, 12 samples, end, trailer
    // The last round takes the whole file, so the uncut stream is covered as well.
    for (size_t cut = 0; cut <= written.bytes.size(); ++cut) {
        SCOPED_TRACE(cut);
        ReadBack back = readBack(written.bytes.substr(0, cut));
        EXPECT_EQ(back.error, "");
        // Before the start has been written out in full, the reader's verdict is left open; it
        // just must not deliver a sample.
        if (cut < ends[0]) {
            EXPECT_TRUE(back.samples.empty());
            continue;
        }
        ASSERT_TRUE(back.result.ok) << back.result.error;
        // Every sample flushed before the cut comes back; none that had not begun.
        size_t whole = 0, begun = 0;
        for (size_t i = 1; i <= samples.size(); ++i) {
            // With ends of 100, 150 and 210, a cut at 150 gives whole 1 and begun 1, so exactly
            // one sample must come back. A cut at 180 gives whole 1 and begun 2: part of the
            // second sample's data is there, and it may or may not be enough.
            whole += ends[i] <= cut;
            begun += ends[i - 1] < cut;
        }
        EXPECT_GE(back.samples.size(), whole);
        EXPECT_LE(back.samples.size(), begun);
        expectSameSamples(back.samples, samples);
        // Between the last sample's flush and the end's, the closing tag may or may not decompress
        // already, so completeness is not checked there. From the end's flush on the document is
        // complete, even with the trailer missing.
        if (cut >= ends[samples.size() + 1] || cut < ends[samples.size()]) {
            EXPECT_EQ(back.result.complete, cut >= ends[samples.size() + 1]);
        }
    }
}

TEST(Compression, PlainTextPassesThroughUntouched) {
    const std::string profile = writeProfile(Output::Format::Plain, someSamples(3)).bytes;
    const std::string big(300000, 'x');
    // The short texts stop at or depart from gzip's two leading bytes, 1f 8b: bytes looked at to
    // recognise the format must still be handed on.
    for (const std::string& text : {std::string(), std::string("<"), std::string("\x1f"), std::string("\x1f<"),
                                    std::string("\x8b\x1f"), profile, big}) {
        EXPECT_EQ(passedThrough(text), text) << text.size();
        EXPECT_FALSE(readBack(text).compressed);
    }
}

TEST(Compression, CorruptDataIsAnErrorAndJoinedStreamsReadOn) {
    const std::vector<ProfileSample> samples = someSamples(5);
    const std::string whole = writeProfile(Output::Format::Gzip, samples).bytes;
    auto changed = [&](size_t at, char byte) {
        std::string bytes = whole;
        bytes[at] = byte;
        return bytes;
    };
    // A gzip stream ends in a four-byte checksum and a four-byte length, so the sixth byte from
    // the end lies in the first and the second from the end in the other. Flipping a bit with ^ 1
    // is sure to change the byte. Byte 2 names the compression method, and what follows a trailer
    // is read as the header of another stream.
    const std::pair<std::string, std::string> cases[] = {
        {changed(whole.size() - 6, static_cast<char>(whole[whole.size() - 6] ^ 1)),
         "p: the compressed data is corrupt (incorrect data check)"},
        {changed(whole.size() - 2, static_cast<char>(whole[whole.size() - 2] ^ 1)),
         "p: the compressed data is corrupt (incorrect length check)"},
        {changed(2, 7), "p: the compressed data is corrupt (unknown compression method)"},
        {whole + "trailing", "p: the compressed data is corrupt (incorrect header check)"},
    };
    for (const auto& [bytes, error] : cases) EXPECT_EQ(readBack(bytes).error, error);

    // A document compressed in two parts reads as one, as gzip reads it.
    const std::string text = passedThrough(whole);
    TempDir dir;
    std::string joined;
    // The split at byte 100 takes no account of tags, so the reader must carry on across the two
    // streams in the middle of the text.
    for (const std::string& part : {text.substr(0, 100), text.substr(100)}) {
        const std::string path = (dir.path() / "part.gz").string();
        int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        {
            // finish() is not called here: the joined streams read without error only if
            // destroying the Output completes each one.
            Output out(fd, path, Output::Format::Gzip);
            EXPECT_TRUE(out.write(part));
        }
        close(fd);
        joined += readFile(path);
    }
    ReadBack back = readBack(joined);
    EXPECT_EQ(back.error, "");
    EXPECT_TRUE(back.result.complete);
    expectSameSamples(back.samples, samples);
    // Needed besides the comparison above, which would also pass with samples missing.
    EXPECT_EQ(back.samples.size(), samples.size());
}

// Opening a directory for reading succeeds here and only the read fails, so the error has to come
// from the input while the profile is being read.
TEST(Compression, ASourceThatCannotBeReadIsAnError) {
    TempDir dir;
    std::ifstream directory(dir.path(), std::ios::binary);
    ASSERT_TRUE(directory.is_open());
    GzipInput input(directory, "dir");
    std::istream in(&input);
    EXPECT_FALSE(readProfile(in, "dir", {}).ok);
    EXPECT_EQ(input.error(), "dir: Is a directory");
}

// The profiler itself: a run that ends, one that is stopped, and one that
// is killed, each leaves a stream that reads back.
TEST(Compression, KelvraWritesGzipThatSurvivesAKill) {
    TempDir dir;
    const std::string whole = (dir.path() / "p.xml.gz").string();
    RunResult ended = kelvra({"-o", whole, "-i", "20", "sleep", "0.5"});
    ASSERT_EQ(ended.status, 0) << ended.err;
    EXPECT_EQ(runCommand({"gzip", "-t", whole}).status, 0);  // trailer and all
    ReadBack back = readBack(readFile(whole));
    EXPECT_TRUE(back.result.complete);
    EXPECT_GE(back.samples.size(), 2u);

    for (int sig : {SIGTERM, SIGKILL}) {
        SCOPED_TRACE(sig);
        // A file of its own: the last run's samples must not pass for this one's.
        const std::string file = (dir.path() / ("p" + std::to_string(sig) + ".xml.gz")).string();
        pid_t command = 0;
        size_t written = 0;
        // The callback polls the growing file and then sends the signal. It gives up after 1000
        // rounds of 10 ms, so a run without samples fails below instead of hanging.
        RunResult r = kelvra({"-o", file, "-i", "10", "sleep", "30"}, {.whileRunning = [&](pid_t pid) {
                                 // Until at least ten samples have come through.
                                 for (int i = 0; i < 1000 && written < 10; ++i) {
                                     std::this_thread::sleep_for(10ms);
                                     written = readBack(readFile(file)).samples.size();
                                 }
                                 kill(pid, sig);
                             }});
        EXPECT_EQ(r.status, 128 + sig);
        const std::string bytes = readFile(file);
        back = readBack(bytes);
        EXPECT_EQ(back.error, "");
        ASSERT_TRUE(back.result.ok) << back.result.error;
        // What had been readable before the signal must still be there after it.
        EXPECT_GE(back.samples.size(), written);
        // SIGTERM lets kelvra write the document's end and the trailer; SIGKILL leaves neither, so
        // gzip -t rejects that file although its samples read back.
        EXPECT_EQ(back.result.complete, sig == SIGTERM);
        EXPECT_EQ(runCommand({"gzip", "-t", file}).status == 0, sig == SIGTERM);
        if (!back.samples.empty()) command = back.samples.front().records.front().pid;
        // The pid comes from the profile's first record. It stays 0 when there are no samples, and
        // kill with 0 would signal the test's own process group.
        if (command > 0) kill(command, SIGKILL);  // kelvra leaves it running

        RunResult report = kelvraReport({file});
        EXPECT_EQ(report.status, 0) << report.err;
        if (sig == SIGKILL) {
            const size_t n = back.samples.size();
            EXPECT_NE(report.err.find(std::to_string(n) + (n == 1 ? " sample" : " samples") + " recovered"),
                      std::string::npos)
                << report.err;
        }
    }
}

}  // namespace
}  // namespace vemro
