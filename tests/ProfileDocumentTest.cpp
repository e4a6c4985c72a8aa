// The document's whole life through ProfileDocument: what each mode writes
// of each fact, and a failed write that keeps its reason.
#include "ProfileDocument.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "TestSupport.h"

namespace vemro {
namespace {

using namespace kelvra_test;

// A file of its own for a document, read back as the test goes.
struct DocumentFile {
    TempDir dir;
    std::string path = (dir.path() / "p.xml").string();
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ~DocumentFile() {
        if (fd >= 0) close(fd);
    }
};

TEST(ProfileDocument, AFailedWriteKeepsItsReason) {
    for (Output::Format format : {Output::Format::Plain, Output::Format::Gzip}) {
        const int full = open("/dev/full", O_WRONLY | O_CLOEXEC);
        ASSERT_GE(full, 0);
        {
            ProfileDocument document(full, "/dev/full", format);
            EXPECT_FALSE(document.start(ProfileStart{812}));
            EXPECT_EQ(document.error(), "/dev/full: No space left on device");
            EXPECT_FALSE(document.end({}));
            EXPECT_EQ(document.error(), "/dev/full: No space left on device");
        }
        close(full);
    }
}

// A mark goes out with the next sample, or with the end, in the same write:
// a flood of marks costs no write, nor a compressed stream's flush, of its own.
TEST(ProfileDocument, MarksGoOutWithTheNextWrite) {
    DocumentFile file;
    ASSERT_GE(file.fd, 0);
    {
        ProfileDocument document(file.fd, file.path, Output::Format::Plain);
        ProfileStart start;
        start.mainPid = 812;
        ASSERT_TRUE(document.start(start));
        const size_t started = readFile(file.path).size();
        document.mark({10, 812, "load"});
        EXPECT_EQ(readFile(file.path).size(), started);
        ProfileSample sample;
        sample.timeUs = 20;
        ASSERT_TRUE(document.sample(sample));
        EXPECT_TRUE(readFile(file.path).ends_with("<mark time=\"10\" pid=\"812\">load</mark>\n"
                                             "<memprof time=\"20\">\n</memprof>\n"));
        document.mark({30, 0, "done"});
        ASSERT_TRUE(document.end({}));
    }
    EXPECT_TRUE(readFile(file.path).ends_with("</memprof>\n<mark time=\"30\">done</mark>\n</profile>\n"));
}

// A flood of marks in a long interval waits for no sample: kelvra's memory
// stays bounded, and a failed write of the marks fails the next sample too,
// rather than leaving a gap in a document that reads as whole.
TEST(ProfileDocument, AFloodOfMarksGoesOutWithoutWaitingForASample) {
    DocumentFile file;
    ASSERT_GE(file.fd, 0);
    {
        ProfileDocument document(file.fd, file.path, Output::Format::Plain);
        ASSERT_TRUE(document.start(ProfileStart{812}));
        size_t composed = readFile(file.path).size();
        const ProfileMark mark{10, 0, std::string(1000, 'm')};
        std::string one;
        appendMark(one, mark, DocumentMode::Current);
        for (int i = 0; i < 200; ++i) {
            ASSERT_TRUE(document.mark(mark));
            composed += one.size();
            EXPECT_LT(composed - readFile(file.path).size(), ProfileDocument::MAX_WAITING);
        }
        ASSERT_TRUE(document.end({}));
    }

    const int full = open("/dev/full", O_WRONLY | O_CLOEXEC);
    ASSERT_GE(full, 0);
    {
        ProfileDocument document(full, "/dev/full", Output::Format::Plain);
        bool written = true;
        for (int i = 0; i < 200 && written; ++i) written = document.mark({10, 0, std::string(1000, 'm')});
        EXPECT_FALSE(written);
        EXPECT_FALSE(document.sample(ProfileSample{}));
        EXPECT_EQ(document.error(), "/dev/full: No space left on device");
    }
    close(full);
}

}  // namespace
}  // namespace vemro
