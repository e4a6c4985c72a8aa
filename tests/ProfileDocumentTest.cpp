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

}  // namespace
}  // namespace vemro
