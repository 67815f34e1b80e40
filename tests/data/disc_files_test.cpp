// DISC<n>.CFG area lines: the security mark, the directory word and the
// listing path, the door's way and the filling utility's way.
#include "data/disc_files.h"

#include <gtest/gtest.h>

#include <string>

namespace door {
namespace {

TEST(DiscFileNameTest, DecimalWithoutLeadingZeros) {
  EXPECT_EQ(DiscFileName(1), "DISC1.CFG");
  EXPECT_EQ(DiscFileName(5), "DISC5.CFG");
  EXPECT_EQ(DiscFileName(12), "DISC12.CFG");
}

struct AreaLineRow {
  const char* name;
  std::string line;
  std::int32_t level;
  bool view_only;
  bool visible;
  std::string files_directory;
  std::string listing_path;
};

TEST(ParseAreaLineTest, Forms) {
  const AreaLineRow rows[] = {
      {"no mark", R"(D:\GAMES D:\LISTS\GAMES.LST)", 0, false, true, R"(D:\GAMES)", R"(D:\LISTS\GAMES.LST)"},
      {"hidden mark", R"(;50 D:\GAMES D:\LISTS\GAMES.LST)", 50, false, false, R"(D:\GAMES)",
       R"(D:\LISTS\GAMES.LST)"},
      {"view-only mark", R"(;50P D:\GAMES D:\LISTS\GAMES.LST)", 50, true, true, R"(D:\GAMES)",
       R"(D:\LISTS\GAMES.LST)"},
      {"view-only mark in lower case", R"(;50p D:\GAMES D:\LISTS\GAMES.LST)", 50, true, true, R"(D:\GAMES)",
       R"(D:\LISTS\GAMES.LST)"},
      {"three-digit level", R"(;100P X:\A X:\A.LST)", 100, true, true, R"(X:\A)", R"(X:\A.LST)"},
      {"spaces before and inside the path all go", R"(D:\GAMES    D:\MY LISTS\GAMES .LST  )", 0, false, true,
       R"(D:\GAMES)", R"(D:\MYLISTS\GAMES.LST)"},
      {"a level that is not a number reads as 0", R"(;5x D:\G D:\G.LST)", 0, false, false, R"(D:\G)",
       R"(D:\G.LST)"},
      // A mark without its space is cut at six characters: "50D:\G" is the
      // mark, its level is not a number, and the rest of the word becomes
      // the directory.
      {"mark without its space", R"(;50D:\GAMES D:\LISTS\GAMES.LST)", 0, false, false, "AMES",
       R"(D:\LISTS\GAMES.LST)"},
      {"mark of more than six characters is cut", R"(;12345P D:\X L.LST)", 12345, false, false, "",
       R"(D:\XL.LST)"},
      {"mark without a space anywhere is no mark", ";50", 0, false, false, "50", ""},
      {"one word names the directory only", R"(D:\GAMES)", 0, false, true, R"(D:\GAMES)", ""},
      {"empty line", "", 0, false, true, "", ""},
  };
  for (const AreaLineRow& row : rows) {
    SCOPED_TRACE(row.name);
    const AreaEntry area = ParseAreaLine(row.line);
    EXPECT_EQ(area.level, row.level);
    EXPECT_EQ(area.view_only, row.view_only);
    EXPECT_EQ(area.visible, row.visible);
    EXPECT_EQ(area.files_directory, row.files_directory);
    EXPECT_EQ(area.listing_path, row.listing_path);
  }
}

struct AccessRow {
  const char* name;
  std::string line;
  std::int32_t caller_level;
  bool may_use;
  bool may_tag;
};

TEST(AreaAccessTest, LevelsAndMarks) {
  const AccessRow rows[] = {
      {"hidden area, caller below", R"(;50 D:\GAMES D:\LISTS\GAMES.LST)", 40, false, false},
      {"hidden area, caller at the level", R"(;50 D:\GAMES D:\LISTS\GAMES.LST)", 50, true, true},
      {"hidden area, caller above", R"(;50 D:\GAMES D:\LISTS\GAMES.LST)", 999, true, true},
      {"view-only area, caller below", R"(;50P D:\GAMES D:\LISTS\GAMES.LST)", 40, true, false},
      {"view-only area, caller at the level", R"(;50P D:\GAMES D:\LISTS\GAMES.LST)", 50, true, true},
      {"open area, any caller", R"(D:\GAMES D:\LISTS\GAMES.LST)", 0, true, true},
  };
  for (const AccessRow& row : rows) {
    SCOPED_TRACE(row.name);
    const AreaEntry area = ParseAreaLine(row.line);
    EXPECT_EQ(MayUseArea(area, row.caller_level), row.may_use);
    EXPECT_EQ(MayTagArea(area, row.caller_level), row.may_tag);
  }
}

struct FillRow {
  const char* name;
  std::string line;
  std::string files_directory;
  std::string listing_path;
};

TEST(FillAreaLineTest, DirectoryAndTrimmedPath) {
  const FillRow rows[] = {
      {"no mark", R"(D:\GAMES D:\LISTS\GAMES.LST)", R"(D:\GAMES)", R"(D:\LISTS\GAMES.LST)"},
      {"hidden mark removed", R"(;50 D:\GAMES D:\LISTS\GAMES.LST)", R"(D:\GAMES)", R"(D:\LISTS\GAMES.LST)"},
      {"view-only mark removed", R"(;50P D:\GAMES D:\LISTS\GAMES.LST)", R"(D:\GAMES)", R"(D:\LISTS\GAMES.LST)"},
      {"inner spaces of the path kept, outer ones trimmed", R"(D:\GAMES    D:\MY LISTS\GAMES.LST  )",
       R"(D:\GAMES)", R"(D:\MY LISTS\GAMES.LST)"},
      {"one word", R"(D:\GAMES)", R"(D:\GAMES)", ""},
  };
  for (const FillRow& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(FillFilesDirectory(row.line), row.files_directory);
    EXPECT_EQ(FillListingPath(row.line), row.listing_path);
  }
}

TEST(FillAreaLineTest, BothProgramsFindTheSameListingForEveryForm) {
  // The door removes every space; the utility trims. For paths without
  // inner spaces both name the same file.
  for (const std::string line : {R"(D:\GAMES D:\LISTS\GAMES.LST)", R"(;50 D:\GAMES D:\LISTS\GAMES.LST)",
                                 R"(;50P D:\GAMES   D:\LISTS\GAMES.LST )"}) {
    SCOPED_TRACE(line);
    EXPECT_EQ(ParseAreaLine(line).listing_path, FillListingPath(line));
    EXPECT_EQ(ParseAreaLine(line).files_directory, FillFilesDirectory(line));
  }
}

}  // namespace
}  // namespace door
