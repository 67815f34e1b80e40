// A cleaning by the built utility in a copy of the demo home whose FILLEDDIR
// is the home directory itself: every file of the installation is still
// there afterwards, as it was.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <ctime>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>

#include "e2e_support.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using testing_support::ReadFile;
using testing_support::TempDir;
using testing_support::WriteFile;

// A record file's text field: a length byte, then `capacity` bytes.
std::string Text(std::string_view text, std::size_t capacity) {
  std::string field(capacity + 1, '\0');
  field[0] = static_cast<char>(text.size());
  field.replace(1, text.size(), text);
  return field;
}

// A FILLED.DAT record: caller name, file name, fill date.
std::string FilledRecord(std::string_view caller, std::string_view file, std::string_view date) {
  return Text(caller, 30) + Text(file, 12) + Text(date, 5);
}

// A pending REQUESTS.DAT record of disc 1, area 1.
std::string PendingRequest(std::string_view caller, std::string_view file, std::string_view date) {
  return Text(caller, 30) + Text(file, 12) + std::string{'\x01', '\x01', '\x00'} + Text(date, 5);
}

// "MM DD" of the day `days_ago` days before today, in UTC.
std::string FillDate(int days_ago) {
  const std::time_t t = std::time(nullptr) - static_cast<std::time_t>(days_ago) * 86400;
  std::tm day{};
  gmtime_r(&t, &day);
  const auto two = [](int n) { return (n < 10 ? "0" : "") + std::to_string(n); };
  return two(day.tm_mon + 1) + " " + two(day.tm_mday);
}

// Every file, directory and link under `home` with its contents, but the
// record files a cleaning rewrites.
std::map<std::string, std::string> Installation(const std::string& home) {
  std::map<std::string, std::string> files;
  for (const auto& entry : fs::recursive_directory_iterator(home)) {
    const std::string name = entry.path().lexically_relative(home).string();
    if (name == "REQUESTS.DAT" || name == "FILLED.DAT" || name == "CALLERS.DAT") continue;
    files[name] = entry.is_directory() ? "(directory)" : ReadFile(entry.path().string());
  }
  return files;
}

TEST(DrevikCleanE2eTest, ACleanWithTheFilledDirAtTheHomeLeavesEveryFileOfTheInstallation) {
  ASSERT_FALSE(e2e_support::DrevikBinary().empty()) << "TOLVANE_BUILD_DIR is not set";
  TempDir scratch;
  const std::string home = scratch.File("home");
  const std::string screen = scratch.File("screen.txt");
  const std::string fifo = scratch.File("keys");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  fs::copy(e2e_support::DemoDir(), home, fs::copy_options::recursive);

  std::string config = ReadFile(home + "/TOLVN.CFG");
  const std::string filled_line = "FILLEDDIR filled\\";
  const std::size_t at = config.find(filled_line);
  ASSERT_NE(at, std::string::npos);
  config.replace(at, filled_line.size(), "FILLEDDIR .\\");
  WriteFile(home + "/TOLVN.CFG", config);
  // An old entry naming a screen of the home, and a pending request.
  const std::string filled = FilledRecord("JOHN SMITH", "WELCOME.BBS", FillDate(40));
  WriteFile(home + "/FILLED.DAT", filled);
  const std::string requests = PendingRequest("MARY JONES", "DOOM12.ZIP", FillDate(0));
  WriteFile(home + "/REQUESTS.DAT", requests);
  WriteFile(home + "/CALLERS.DAT", "");
  const auto before = Installation(home);

  e2e_support::PtyProcess drevik({.name = "drevik", .keep_output = true, .stop_waits_at_exit = true});
  drevik.Start(e2e_support::DrevikBinary(), {"drevik"}, home,
               e2e_support::ChildEnvironment({"TZ=UTC0", "TOLVN_CONSOLE=tty", "TOLVN_SCREEN=" + screen,
                                              "TOLVN_KEYS=" + fifo}),
               screen, fifo);
  ASSERT_TRUE(drevik.WaitForScreen({"[C].. Clean Requests", "Enter your selection:"})) << drevik.Screen();
  drevik.Type("c");
  ASSERT_TRUE(drevik.WaitForScreen({"Do you want to continue <Y/N>?"}, {"Enter your selection:"}))
      << drevik.Screen();
  drevik.Type("y");
  // The end of the cleaning, or the stop when CALLERS.DAT has gone.
  ASSERT_TRUE(drevik.WaitForScreenWhere([](const std::string& text) {
    return text.find("Press any key to continue...") != std::string::npos ||
           text.find("Callers.dat file not found.") != std::string::npos;
  })) << drevik.Screen();
  EXPECT_EQ(Installation(home), before);
  EXPECT_EQ(ReadFile(home + "/FILLED.DAT"), filled);
  EXPECT_EQ(ReadFile(home + "/REQUESTS.DAT"), requests);
  ASSERT_TRUE(drevik.WaitForScreen({"Cleaning out old dates from Callers.dat", "Press any key to continue..."}))
      << drevik.Screen();
  EXPECT_TRUE(drevik.SawOnScreen("Filled request dir is the Tolvane home dir. No files erased.")) << drevik.Screen();
  drevik.Type(" ");
  ASSERT_TRUE(drevik.WaitForScreen({"Enter your selection:"})) << drevik.Screen();
  drevik.Type("q");
  ASSERT_EQ(drevik.WaitForExit(), 0) << drevik.Screen();
}

}  // namespace
