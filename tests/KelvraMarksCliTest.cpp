// The kelvra binary and phases: lines written to $KELVRA_MARK become the
// document's marks, and the FIFO goes at the end, whatever ends the run.
#include <signal.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "TestSupport.h"

namespace {

using namespace kelvra_test;
using namespace std::chrono_literals;

TEST(Marks, LinesBecomeMarksAndTheFifoGoes) {
    TempDir dir;
    const auto file = dir.path() / "p.xml", path = dir.path() / "path";
    const std::string script = "echo \"$KELVRA_MARK\" > \"$1\"; echo 'load <data>' > \"$KELVRA_MARK\"; "
                               "echo link > \"$KELVRA_MARK\"; exec sleep \"$2\"";
    for (int signal : {0, SIGTERM, SIGINT}) {
        SCOPED_TRACE(signal);
        std::filesystem::remove(path);
        std::filesystem::remove(file);
        RunResult r = kelvra({"-q", "-i", "20", "-o", file.string(), "sh", "-c", script, "sh", path.string(),
                              signal ? "30" : "0.2"},
                             {.timeout = 20s, .whileRunning = [&](pid_t pid) {
                                  if (!signal) return;
                                  for (int i = 0; i < 2000 && readFile(file).find(">link<") == std::string::npos; ++i)
                                      std::this_thread::sleep_for(5ms);
                                  kill(pid, signal);
                              }});
        EXPECT_EQ(r.status, signal ? 128 + signal : 0) << r.err;
        const std::string text = readFile(file);
        std::vector<std::string> marks;
        for (const XmlElement& element : xmlElements(text))
            if (element.name == "mark") {
                marks.push_back(element.text);
                EXPECT_EQ(element.attributes.count("pid"), 0u);  // a FIFO does not say who wrote
            }
        EXPECT_EQ(marks, (std::vector<std::string>{"load <data>", "link"})) << text;
        // The command's sleep, left running by a stop signal, is ended here.
        if (signal) kill(parseDocument(text).main, SIGKILL);
        ASSERT_FALSE(lines(readFile(path)).empty()) << r.err << text;
        const std::string fifo = lines(readFile(path)).at(0);
        EXPECT_FALSE(std::filesystem::exists(fifo));
        EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(fifo).parent_path()));
    }
}

// The first format has no marks: the FIFO is there, so that writers do not
// fail, and kelvra says once, at the end, how many it could not write.
TEST(Marks, TheFirstFormatSaysHowManyItLeftOut) {
    struct Case {
        int marks;
        std::string said;  // on standard error; none without marks
    };
    const Case cases[] = {
        {0, ""},
        {1, "kelvra: 1 mark was not written: the first format (--classic) has no marks\n"},
        {3, "kelvra: 3 marks were not written: the first format (--classic) has no marks\n"},
    };
    TempDir dir;
    const auto file = dir.path() / "p.xml";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.marks);
        const std::string script = "i=0; while [ $i -lt \"$1\" ]; do echo \"phase $i\" > \"$KELVRA_MARK\" || exit 9; "
                                   "i=$((i+1)); done";
        RunResult r = kelvra({"-q", "-e", "--classic", "-i", "20", "-o", file.string(), "sh", "-c", script, "sh",
                              std::to_string(c.marks)});
        EXPECT_EQ(r.status, 0) << r.err;
        std::string said;  // kelvra's notes on this run other than the cgroup's
        for (const std::string& line : lines(r.err))
            if (line.find("charged peak") == std::string::npos) said += line + "\n";
        EXPECT_EQ(said, c.said);
        const std::string text = readFile(file);
        EXPECT_EQ(text.find("<mark"), std::string::npos) << text;
        EXPECT_TRUE(parseDocument(text).complete);
    }
}

}  // namespace
