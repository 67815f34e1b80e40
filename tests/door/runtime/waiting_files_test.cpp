#include "door/runtime/waiting_files.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "data/records.h"
#include "support/temp_dir.h"

namespace {

constexpr std::string_view kCaller = "Test Caller";

// How many files are listed, each one named by several records as
// "NAME@record,record", and how many are missing.
std::string Describe(const door::Collected& collected) {
  std::string text = "listed " + std::to_string(collected.files.size()) + ";";
  for (const door::WaitingFile& file : collected.files) {
    if (file.records.size() < 2) continue;
    text += " " + file.file_name.str() + "@";
    for (std::size_t i = 0; i < file.records.size(); ++i) {
      text += (i == 0 ? "" : ",") + std::to_string(file.records[i].record);
    }
    text += ";";
  }
  return text + " missing " + std::to_string(collected.missing);
}

// Which records make one file, and which names are looked for at all: a file
// missing from the directory is reported once however many records name it,
// and once the list is full no new name is looked for, while a later record
// of a file already listed still joins it (and is marked with it).
TEST(WaitingFilesTest, CollectionGroupsByHostNameAndStopsLookingWhenFull) {
  struct Row {
    const char* name;
    std::vector<std::string> records;  // the caller's file names, in FILLED.DAT's order
    std::vector<std::string> present;  // in the filled directory
    std::string expected;
  };
  std::vector<std::string> hundred;
  for (int i = 0; i < 100; ++i) hundred.push_back("F" + std::to_string(i) + ".ZIP");
  const auto and_then = [&](std::vector<std::string> more) {
    std::vector<std::string> names = hundred;
    names.insert(names.end(), more.begin(), more.end());
    return names;
  };
  const std::vector<Row> rows = {
      {"a missing file named in two spellings is missing once",
       {"GONE.ZIP", "gone.zip    ", "A.ZIP"},
       {"A.ZIP"},
       "listed 1; missing 1"},
      {"past the hundredth file a later record of a listed file still joins it",
       and_then({"F100.ZIP", "f5.zip"}),
       and_then({"F100.ZIP"}),
       "listed 100; F5.ZIP@5,101; missing 0"},
      {"past the hundredth file a new name is not looked for, so not missing",
       and_then({"GONE.ZIP", "F5.ZIP"}),
       hundred,
       "listed 100; F5.ZIP@5,101; missing 0"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const testing_support::TempDir dir;
    std::string filled_dat;
    for (const std::string& name : row.records) {
      door::FilledRecord record;
      record.caller_name = kCaller;
      record.file_name = name;
      record.date = "03 05";
      const std::array<std::uint8_t, door::FilledRecord::kSize> bytes = door::Encode(record);
      filled_dat.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    }
    dir.Write("FILLED.DAT", filled_dat);
    for (const std::string& name : row.present) dir.Write("filled/" + name, "f");
    const door::WaitingPlace place{dir.File("FILLED.DAT"), dir.path() + "/FILLED\\", std::string(kCaller)};

    const std::optional<door::Collected> collected = door::CollectWaiting(place);

    ASSERT_TRUE(collected.has_value());
    EXPECT_EQ(Describe(*collected), row.expected);
  }
}

}  // namespace
