// Documents as earlier releases wrote them (tests/fixtures/profile): every later
// kelvra reads them as before, and its classic mode writes them again byte
// for byte.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "GzipInput.h"
#include "ProfileDocument.h"
#include "ProfileReader.h"
#include "TestSupport.h"

namespace vemro {
namespace {

using namespace kelvra_test;

const std::filesystem::path FIXTURES = PROFILE_FIXTURES;

struct Read {
    ProfileReadResult result;
    pid_t main = 0;
    std::vector<ProfileSample> samples;
};

Read readFixture(const std::string& name) {
    std::ifstream file(FIXTURES / name, std::ios::binary);
    EXPECT_TRUE(file) << name;
    GzipInput gzip(file, name);
    std::istream in(&gzip);
    Read r;
    ProfileCallbacks callbacks;
    callbacks.onStart = [&](const ProfileStart& start) { r.main = start.mainPid; };
    callbacks.onSample = [&](const ProfileSample& sample) { r.samples.push_back(sample); };
    r.result = readProfile(in, name, callbacks);
    EXPECT_EQ(gzip.error(), "") << name;
    return r;
}

// What the callbacks said, one sample a line: its time, then each record's
// pid (a thread's as pid@its process's pid) and the sample's Pss sum.
std::string describe(const Read& r) {
    std::ostringstream out;
    out << "main " << r.main << '\n';
    for (const ProfileSample& sample : r.samples) {
        out << sample.timeUs << ':';
        long pss = 0;
        for (const ProfileRecord& record : sample.records) {
            out << ' ' << record.pid;
            if (record.thread) out << '@' << sample.records[record.process].pid;
            if (!record.thread) pss += record.figures[Figure::Pss];
        }
        out << " pss " << pss << '\n';
    }
    return out.str();
}

TEST(EarlierDocuments, ReadAsBefore) {
    struct Case {
        std::string file;
        bool complete;
        std::string callbacks;
    };
    const Case cases[] = {
        {"threads.xml", true,
         "main 29514\n"
         "2613: 29514 29516@29514 29515 pss 626\n"
         "103176: 29514 29516@29514 29515 pss 629\n"
         "203831: 29514 29516@29514 29515 pss 629\n"
         "304483: 29514 29516@29514 29515 pss 629\n"
         "353483: 29514 pss 0\n"},
        // A daemon's double fork: the grandchild is adopted and follows the command's tree.
        {"adopted.xml", true,
         "main 29537\n"
         "1178: 29537 pss 176\n"
         "101582: 29537 29539 pss 1631\n"
         "202279: 29537 29539 pss 1631\n"
         "302876: 29537 pss 547\n"
         "403367: 29537 pss 547\n"
         "504419: 29537 pss 0\n"},
        {"hostile-names.xml", true,
         "main 29541\n"
         "1090: 29541 pss 176\n"
         "101622: 29541 29543@29541 29542 pss 621\n"
         "202325: 29541 29543@29541 29542 pss 621\n"
         "253851: 29541 pss 0\n"},
        // Killed while writing the third sample: the two whole ones come through.
        {"cut-short.xml", false,
         "main 29514\n"
         "2613: 29514 29516@29514 29515 pss 626\n"
         "103176: 29514 29516@29514 29515 pss 629\n"},
        {"compressed.xml.gz", true,
         "main 29545\n"
         "1280: 29545 pss 180\n"
         "101857: 29545 29547@29545 29546 pss 633\n"
         "202472: 29545 29547@29545 29546 pss 622\n"
         "254111: 29545 pss 0\n"},
        // The command's own output between the lines, and kelvra's notice before the end.
        {"standard-output.xml", true,
         "main 29597\n"
         "1267: 29597 pss 191\n"
         "101754: 29597 29599@29597 29598 pss 629\n"
         "202400: 29597 29599@29597 29598 pss 629\n"
         "254079: 29597 pss 0\n"},
    };
    for (const Case& c : cases) {
        const Read r = readFixture(c.file);
        ASSERT_TRUE(r.result.ok) << c.file << ": " << r.result.error;
        EXPECT_EQ(r.result.complete, c.complete) << c.file;
        EXPECT_EQ(r.result.samples, r.samples.size()) << c.file;
        EXPECT_EQ(describe(r), c.callbacks) << c.file;
    }
}

TEST(EarlierDocuments, HostileNamesReadBackRaw) {
    const Read r = readFixture("hostile-names.xml");
    ASSERT_EQ(r.samples.size(), 4u);
    const std::vector<ProfileRecord>& records = r.samples[1].records;
    ASSERT_EQ(records.size(), 3u);
    // The writer replaced the control byte and the invalid one; the markup comes back as it was.
    EXPECT_EQ(records[0].name, "a<b&\"'\uFFFD{x}\uFFFD");
    EXPECT_EQ(records[1].name, "{a<b&\"'\uFFFD{x}\uFFFD}");
    EXPECT_EQ(records[2].name, records[0].name);
}

// The document that the classic mode makes again of what was read.
std::string rewrite(const Read& r, Output::Format format) {
    TempDir dir;
    const std::string path = (dir.path() / "p").string();
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    EXPECT_GE(fd, 0);
    {
        ProfileDocument document(fd, path, format, ProfileDocument::Mode::Classic);
        EXPECT_TRUE(document.start(ProfileStart{r.main}));
        for (const ProfileSample& sample : r.samples) EXPECT_TRUE(document.sample(sample));
        EXPECT_TRUE(document.end({}));
    }
    close(fd);
    return readFile(path);
}

TEST(EarlierDocuments, WrittenAgainByteForByte) {
    for (const std::string file : {"threads.xml", "adopted.xml", "hostile-names.xml", "compressed.xml.gz"}) {
        const Output::Format format = Output::formatFor(file);
        EXPECT_EQ(rewrite(readFixture(file), format), readFile(FIXTURES / file)) << file;
    }
    // A cut document is the whole one up to its last whole sample.
    const std::string cut = readFile(FIXTURES / "cut-short.xml");
    const std::string whole = cut.substr(0, cut.rfind("</memprof>\n") + 11) + std::string(PROFILE_END);
    EXPECT_EQ(rewrite(readFixture("cut-short.xml"), Output::Format::Plain), whole);
}

}  // namespace
}  // namespace vemro
