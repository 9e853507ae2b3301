/*
 * Exercises the store against real files in scratch directories: where the root comes from, how
 * absent or mistyped values read, and what a write does to existing text. Some tests go through
 * the setters and then inspect the raw file, while one starts from hand-written text to cover
 * spellings the setters do not produce.
 */
#include "platform/settings_store.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "support/scratch_dir.h"

namespace mpeg1enc {
namespace {

constexpr const char* kKey = "SoftWare\\Tessaline\\Quorvane\\Settings";

std::string ReadFile(const std::string& path) {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

TEST(SettingsStore, RootFollowsTheEnvironment) {
    testing::ScratchDir dir;
    testing::ScopedSettingsRoot root(dir.path());
    EXPECT_EQ(SettingsStore::DefaultRoot(), dir.path());
    EXPECT_EQ(SettingsStore().FilePath(), dir / "settings.conf");
}

TEST(SettingsStore, MissingFileKeyOrValueReadsAsAbsent) {
    testing::ScratchDir dir;
    // Neither directory level is created beforehand, so the first query meets a missing file and
    // the first write has to make both.
    SettingsStore store(dir / "nested/root");
    EXPECT_FALSE(store.QueryDword(kKey, "Enable"));
    ASSERT_TRUE(store.SetDword("Other\\Key", "Enable", 1));  // creates the directories
    // The same value name under another key must not leak into this one.
    EXPECT_FALSE(store.QueryDword(kKey, "Enable"));
    EXPECT_EQ(store.QueryDword("Other\\Key", "Enable"), 1u);
    EXPECT_FALSE(store.QueryDword("Other\\Key", "Total Frame"));
}

TEST(SettingsStore, ValuesRoundTripAndUpdateInPlace) {
    testing::ScratchDir dir;
    SettingsStore store(dir.path());
    ASSERT_TRUE(store.SetDword(kKey, "Enable", 1));
    ASSERT_TRUE(store.SetString(kKey, "DumpFilePath", "/tmp/report with spaces.txt"));
    ASSERT_TRUE(store.SetDword(kKey, "Total Frame", 150));
    // The second write replaces the line holding 150, and 4294967295 is the largest value a dword
    // can hold.
    ASSERT_TRUE(store.SetDword(kKey, "Total Frame", 4294967295u));
    EXPECT_EQ(store.QueryDword(kKey, "Enable"), 1u);
    EXPECT_EQ(store.QueryDword(kKey, "total frame"), 4294967295u);  // names ignore case
    EXPECT_EQ(store.QueryString(kKey, "DumpFilePath", 255), "/tmp/report with spaces.txt");
    // A string is not a dword and the other way round.
    EXPECT_FALSE(store.QueryDword(kKey, "DumpFilePath"));
    EXPECT_FALSE(store.QueryString(kKey, "Enable", 255));
    // One key section, each value once; no temporary file left behind.
    const std::string text = ReadFile(store.FilePath());
    // Offset 0 shows that a fresh file gets no blank separator before its first section.
    EXPECT_EQ(text.find("[SoftWare\\Tessaline\\Quorvane\\Settings]"), 0u);
    // Equal first and last positions mean the name occurs once, so the update did not append a
    // duplicate.
    EXPECT_EQ(text.find("Total Frame"), text.rfind("Total Frame"));
    int files = 0;
    // Only settings.conf may remain; a leftover temporary would raise the count to 2.
    for (const auto& entry : std::filesystem::directory_iterator(dir.path())) files += entry.is_regular_file();
    EXPECT_EQ(files, 1);
}

TEST(SettingsStore, ReadsAHandWrittenFile) {
    testing::ScratchDir dir;
    {
        std::ofstream out(dir / "settings.conf");
        out << "# switched on by hand\n"
               "[Unrelated]\nEnable = dword:0\n\n"
               "  [SoftWare\\Tessaline\\Quorvane\\Settings]  \n"
               "Enable=dword:0x10\n"
               "DumpFilePath = string:/var/tmp/x.txt\n"
               "Broken = dword:12abc\n"
               "Negative = dword:-1\n";
    }
    SettingsStore store(dir.path());
    // 0x10 is read as hexadecimal, and getting 16 instead of 0 shows that the Enable under
    // [Unrelated] was passed over.
    EXPECT_EQ(store.QueryDword(kKey, "Enable"), 16u);
    EXPECT_EQ(store.QueryString(kKey, "DumpFilePath", 255), "/var/tmp/x.txt");
    // Parsing stops at the "a" of "12abc", and a partly numeric value is rejected whole instead of
    // read as 12.
    EXPECT_FALSE(store.QueryDword(kKey, "Broken"));
    EXPECT_FALSE(store.QueryDword(kKey, "Negative"));
    // Writing keeps the rest of the file.
    ASSERT_TRUE(store.SetDword(kKey, "Total Frame", 3));
    // The new entry was added to the second section, so the first must still read 0.
    EXPECT_EQ(store.QueryDword("Unrelated", "Enable"), 0u);
    EXPECT_NE(ReadFile(store.FilePath()).find("# switched on by hand"), std::string::npos);
}

TEST(SettingsStore, StringsMustFitTheirBuffer) {
    testing::ScratchDir dir;
    SettingsStore store(dir.path());
    const std::string fits(254, 'a');  // 254 + terminator = 255
    ASSERT_TRUE(store.SetString(kKey, "DumpFilePath", fits));
    EXPECT_EQ(store.QueryString(kKey, "DumpFilePath", 255), fits);
    // Storing has no length limit; the 255 characters need 256 bytes with the terminator, so only
    // the query with 255 refuses them.
    ASSERT_TRUE(store.SetString(kKey, "DumpFilePath", fits + "a"));
    EXPECT_FALSE(store.QueryString(kKey, "DumpFilePath", 255));
    EXPECT_FALSE(store.SetString(kKey, "DumpFilePath", "two\nlines"));
}

}  // namespace
}  // namespace mpeg1enc
