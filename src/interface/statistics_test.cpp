// The per-user statistics switch and the report appended at Close.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "interface/encoder.h"
#include "platform/settings_store.h"
#include "support/scratch_dir.h"

namespace mpeg1enc {
namespace {

// A file that cannot be opened gives an empty vector, so a missing report shows up as a wrong line
// count. getline drops the newline, so expected strings carry none.
std::vector<std::string> Lines(const std::string& path) {
    std::vector<std::string> lines;
    std::ifstream in(path);
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    return lines;
}

// The order of the members matters: the other three are built from dir's path, so dir must be
// constructed first, and it is destroyed last.
class StatisticsTest : public ::testing::Test {
protected:
    testing::ScratchDir dir;
    testing::ScopedSettingsRoot root{dir.path()};
    SettingsStore store{dir.path()};
    std::string report = dir / "report.txt";
};

TEST_F(StatisticsTest, SwitchAbsentWritesNothing) {
    Mpeg1Encoder e;
    ASSERT_EQ(e.Open(0), 0);
    EXPECT_EQ(e.statisticsSwitch, 0);
    EXPECT_FALSE(e.ctx.statistics.FileOpen());
    e.Close();
    EXPECT_FALSE(std::filesystem::exists(report));
    // Report stores this value even without a file, so its absence shows that Close did not run
    // Report.
    EXPECT_FALSE(store.QueryDword(kSettingsKey, "Total Frame"));
}

// Two sessions on one encoder show that the file grows while the counts start afresh: the second
// session records 5 again, not 10.
TEST_F(StatisticsTest, EachSessionAppendsSixteenLinesAndRecordsTheCount) {
    ASSERT_TRUE(store.SetDword(kSettingsKey, "Enable", 1));
    ASSERT_TRUE(store.SetString(kSettingsKey, "DumpFilePath", report));
    Mpeg1Encoder e;
    for (int session = 0; session < 2; ++session) {
        ASSERT_EQ(e.Open(0), 0);
        EXPECT_EQ(e.statisticsSwitch, 1);
        PerformanceStatistics& s = e.ctx.statistics;
        for (char t : {'I', 'P', 'B', 'B', 'X'}) {
            s.StartPicture();
            s.StopPicture(t);
        }
        e.Close();
        EXPECT_EQ(store.QueryDword(kSettingsKey, "Total Frame"), 5u);
    }
    const auto lines = Lines(report);
    // Two sessions of four blocks with four lines each make 32.
    ASSERT_EQ(lines.size(), 32u);
    const char* titles[] = {"--<I frame>--", "--<P frame>--", "--<B frame>--", "--< Total >--"};
    const int counts[] = {1, 1, 2, 5};  // the unknown type is counted in the total only
    for (int block = 0; block < 4; ++block) {
        EXPECT_EQ(lines[4 * block], titles[block]);
        EXPECT_EQ(lines[4 * block + 1], "Number of coded frame : " + std::to_string(counts[block]));
        // Elapsed times vary from run to run, so only the fixed text around the numbers is
        // compared.
        EXPECT_EQ(lines[4 * block + 2].rfind("Total time of coded frame : ", 0), 0u);
        EXPECT_EQ(lines[4 * block + 2].substr(lines[4 * block + 2].size() - 3), " ms");
        EXPECT_EQ(lines[4 * block + 3].rfind("Average time of each frame : ", 0), 0u);
    }
    EXPECT_EQ(lines[16], lines[0]);
}

TEST_F(StatisticsTest, ReportFormatsAndAbsentTypes) {
    ASSERT_TRUE(store.SetDword(kSettingsKey, "Enable", 1));
    ASSERT_TRUE(store.SetString(kSettingsKey, "DumpFilePath", report));
    Mpeg1Encoder e;
    ASSERT_EQ(e.Open(0), 0);
    e.Close();  // a session that timed nothing: every average is 0 / 0
    const auto lines = Lines(report);
    ASSERT_EQ(lines.size(), 16u);
    EXPECT_EQ(lines[1], "Number of coded frame : 0");
    EXPECT_EQ(lines[2], "Total time of coded frame : 0 ms");
    const std::string avg = lines[3];
    // Some C libraries print this NaN with a minus sign, so the test searches for the letters and
    // does not compare the whole line.
    EXPECT_NE(avg.find("nan"), std::string::npos) << avg;
    // A stored 0 differs from an absent value: Report ran, but no picture was timed.
    EXPECT_EQ(store.QueryDword(kSettingsKey, "Total Frame"), 0u);
}

TEST_F(StatisticsTest, SwitchStaysOffWithoutAUsablePath) {
    ASSERT_TRUE(store.SetDword(kSettingsKey, "Enable", 1));
    Mpeg1Encoder e;
    ASSERT_EQ(e.Open(0), 0);  // no DumpFilePath
    EXPECT_EQ(e.statisticsSwitch, 0);
    e.Close();
    // Opening for append creates a missing file but not a missing directory, so fopen fails on
    // this path.
    ASSERT_TRUE(store.SetString(kSettingsKey, "DumpFilePath", dir / "missing-dir/report.txt"));
    ASSERT_EQ(e.Open(0), 0);  // cannot be opened
    EXPECT_EQ(e.statisticsSwitch, 0);
    e.Close();
    EXPECT_FALSE(store.QueryDword(kSettingsKey, "Total Frame"));
}

// The first Open leaves statisticsSwitch at 1, and the second passes that back in, so clearing
// Enable does not stop recording. The 32 lines at the end confirm that the second session reported
// too.
TEST_F(StatisticsTest, SwitchLeftOnByAnEarlierSessionStaysOn) {
    ASSERT_TRUE(store.SetDword(kSettingsKey, "Enable", 1));
    ASSERT_TRUE(store.SetString(kSettingsKey, "DumpFilePath", report));
    Mpeg1Encoder e;
    ASSERT_EQ(e.Open(0), 0);
    e.Close();
    ASSERT_TRUE(store.SetDword(kSettingsKey, "Enable", 0));
    ASSERT_EQ(e.Open(0), 0);
    EXPECT_EQ(e.statisticsSwitch, 1);
    e.Close();
    EXPECT_EQ(Lines(report).size(), 32u);
}

}  // namespace
}  // namespace mpeg1enc
