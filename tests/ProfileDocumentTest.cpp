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
    TempDir dir;
    const std::string path = (dir.path() / "p.xml").string();
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    {
        ProfileDocument document(fd, path, Output::Format::Plain);
        ProfileStart start;
        start.mainPid = 812;
        ASSERT_TRUE(document.start(start));
        const size_t started = readFile(path).size();
        document.mark({10, 812, "load"});
        EXPECT_EQ(readFile(path).size(), started);
        ProfileSample sample;
        sample.timeUs = 20;
        ASSERT_TRUE(document.sample(sample));
        EXPECT_TRUE(readFile(path).ends_with("<mark time=\"10\" pid=\"812\">load</mark>\n"
                                             "<memprof time=\"20\">\n</memprof>\n"));
        document.mark({30, 0, "done"});
        ASSERT_TRUE(document.end({}));
    }
    close(fd);
    EXPECT_TRUE(readFile(path).ends_with("</memprof>\n<mark time=\"30\">done</mark>\n</profile>\n"));
}

}  // namespace
}  // namespace vemro
