#include "fill/logos.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "dos/console.h"
#include "dos/multitasker.h"
#include "fill/utility.h"
#include "platform/display.h"
#include "platform/dos_path.h"
#include "platform/idle.h"
#include "platform/keyboard.h"
#include "platform/video.h"
#include "support/console_pty.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace fill {
namespace {

using testing_support::ScopedEnv;

namespace fs = std::filesystem;
using testing_support::ReadFile;
using testing_support::ScopedCurrentDir;
using testing_support::TempDir;

constexpr const char* kRecordVariable = "TOLVANE_LOGO_RECORD";
constexpr const char* kExitVariable = "TOLVANE_LOGO_EXIT";

// Started as a logo program (with TOLVANE_LOGO_RECORD set), this test binary
// appends its arguments to the record file, one line a run with "|" between
// them, and ends at once with the exit code TOLVANE_LOGO_EXIT asks for.
const bool g_recorder = [] {
  const char* record = std::getenv(kRecordVariable);
  if (record == nullptr) return false;
  std::ifstream cmdline("/proc/self/cmdline", std::ios::binary);
  const std::string all{std::istreambuf_iterator<char>(cmdline), std::istreambuf_iterator<char>()};
  std::string line;
  std::size_t start = all.find('\0') + 1;  // past argv[0]
  bool first = true;
  while (start < all.size()) {
    const std::size_t end = all.find('\0', start);
    if (!first) line += '|';
    line += all.substr(start, end - start);
    first = false;
    start = end + 1;
  }
  line += '\n';
  const int fd = open(record, O_WRONLY | O_CREAT | O_APPEND, 0600);
  if (fd >= 0) {
    (void)!write(fd, line.data(), line.size());
    close(fd);
  }
  const char* code = std::getenv(kExitVariable);
  _exit(code != nullptr ? std::atoi(code) : 0);
}();

// Stops a test that waits for a key it was never given: still waiting after
// a generous while.
class WaitGuard : public platform::IdleSource {
 public:
  WaitGuard() { platform::AddIdleSource(this); }
  ~WaitGuard() override { platform::RemoveIdleSource(this); }
  WaitGuard(const WaitGuard&) = delete;
  WaitGuard& operator=(const WaitGuard&) = delete;
  int PollFd() const override { return -1; }
  short PollEvents() const override { return 0; }
  bool HasPendingWork() const override { return true; }
  void OnPoll(short) override {
    if (std::chrono::steady_clock::now() < give_up_) return;
    std::fprintf(stderr, "Still waiting for a key; the screen is:\n%s\n", platform::ScreenText().c_str());
    std::abort();
  }

 private:
  const std::chrono::steady_clock::time_point give_up_ = std::chrono::steady_clock::now() + std::chrono::seconds(30);
};

std::size_t Count(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
  return n;
}

std::string KeysLeft() {
  std::string left;
  while (dos::KeyPressed()) left += dos::ReadKey();
  return left;
}

// A temporary home directory as the current directory, with the test binary
// as LOGO.EXE in it and a filled directory FILLED holding files of several
// kinds; the settings name the filled directory in another case.
class AddLogoTest : public testing::Test {
 protected:
  void SetUp() override {
    dos::StartConsole();
    dos::DetectMultitasker();
    platform::ClearKeyBuffer();
    platform::Screen().Clear();
    saved_drives_ = platform::Drives();
    fs::create_symlink(fs::read_symlink("/proc/self/exe"), home_.File("LOGO.EXE"));
    for (const char* name : {"A.TXT", "b.txt", "C B.TXT", "D.ZIP", "F.ZIP", "NOEXT", ".hidden.txt"}) {
      home_.Write(std::string("FILLED/") + name, "data");
    }
    fs::create_directories(home_.File("FILLED/E.TXT"));
    door::SetFillDefaults(Settings());
    Settings().filled_dir = "Filled\\";
    Settings().file_ext[0] = door::LogoPair{"TXT", "logo.exe"};
    Settings().file_ext[1] = door::LogoPair{"ZIP", "LOGO.EXE"};
  }
  void TearDown() override {
    platform::ClearKeyBuffer();
    platform::SetDrives(saved_drives_);
    door::SetFillDefaults(Settings());
  }

  std::vector<std::string> Runs() const {
    std::vector<std::string> runs;
    const std::string text = ReadFile(record_);
    std::size_t start = 0;
    for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
      runs.push_back(text.substr(start, end - start));
    }
    return runs;
  }

  // Runs `body` where the utility has the SysOp's terminal (a child process
  // whose display shows on a pty); "" when `body` found all well. The screen
  // it left is Screen().
  std::string OnConsole(const std::function<std::string()>& body) {
    return console_.Run(body, {}, screen_copy_);
  }
  std::string Screen() const { return ReadFile(screen_copy_); }

  TempDir home_;
  ScopedCurrentDir cwd_{home_.path()};
  std::string record_ = home_.File("runs.txt");
  ScopedEnv record_env_{kRecordVariable, record_};
  ScopedEnv exit_env_{kExitVariable, std::nullopt};
  TempDir scratch_;
  std::string screen_copy_ = scratch_.File("screen.txt");
  testing_support::ConsolePty console_;
  platform::DriveTable saved_drives_;
  WaitGuard guard_;
};

// Runs the action; "" always: what it did is looked at afterwards.
std::string RunAddLogo() {
  AddLogo();
  return {};
}

const std::string kNoticeLines =
    "Check Tolvn.cfg for correct command line.\n"
    "Must include path and program name with extension\n"
    "Press any key to continue...";

TEST_F(AddLogoTest, EachNormalFileOfEachPairGetsOneRunWithItsHostPathAsTheOneArgument) {
  EXPECT_EQ(OnConsole(RunAddLogo), "");
  EXPECT_EQ(Runs(), (std::vector<std::string>{"FILLED/A.TXT", "FILLED/C B.TXT", "FILLED/b.txt", "FILLED/D.ZIP",
                                              "FILLED/F.ZIP"}));
  EXPECT_EQ(Screen().find("Error adding logo"), std::string::npos) << Screen();
}

TEST_F(AddLogoTest, TheScreenIsClearedFirst) {
  EXPECT_EQ(OnConsole([] {
    dos::WriteText("left over");
    return RunAddLogo();
  }),
            "");
  EXPECT_EQ(Screen().find("left over"), std::string::npos) << Screen();
}

TEST_F(AddLogoTest, ADriveLetterInTheFilledDirectoryAndTheProgramGoesThroughTheDriveTable) {
  platform::SetDrives({{'L', home_.path()}});
  Settings().filled_dir = "L:\\filled\\";
  Settings().file_ext[0] = door::LogoPair{"zip", "L:\\Logo.Exe"};
  Settings().file_ext[1] = door::LogoPair{"TXT", "L:\\LOGO.EXE"};
  EXPECT_EQ(OnConsole(RunAddLogo), "");
  const std::string f = home_.File("FILLED/");
  EXPECT_EQ(Runs(), (std::vector<std::string>{f + "D.ZIP", f + "F.ZIP", f + "A.TXT", f + "C B.TXT", f + "b.txt"}));
}

TEST_F(AddLogoTest, TheProgramsExitCodeIsNotLookedAt) {
  ScopedEnv exit_code(kExitVariable, "3");
  EXPECT_EQ(OnConsole(RunAddLogo), "");
  EXPECT_EQ(Runs().size(), 5u);
  EXPECT_EQ(Screen().find("Error adding logo"), std::string::npos) << Screen();
}

// The notice's colours and the keys it leaves, looked at where it ran.
std::string NoticeColoursAndKeysLeft(const std::string& keys_left) {
  if (platform::Screen().At(1, 0).attribute != 0x0E) return "the notice is not yellow";
  if (dos::TextAttr() != 0x0F) return "not white again after it";
  const std::string left = KeysLeft();
  return left == keys_left ? "" : "keys left: \"" + left + "\"";
}

TEST_F(AddLogoTest, AProgramThatCannotBeStartedEndsItsPairAfterTheNoticeAndThePairAfterItRuns) {
  home_.Write("NOTEXEC.EXE", "not a program");
  chmod(home_.File("NOTEXEC.EXE").c_str(), 0644);
  fs::create_directories(home_.File("TOOLS"));
  struct Row {
    const char* name;
    std::string program;
  };
  const std::vector<Row> rows = {
      {"a bare name is not looked for along PATH", "touch"},
      {"a file that is not there", "C:\\NONE\\LOGO.EXE"},
      {"an unmapped drive letter", "Q:\\LOGO.EXE"},
      {"a directory", "TOOLS"},
      {"a file that is not executable", "NOTEXEC.EXE"},
      {"an empty program", ""},
      {"a command line with an argument is no program name", "LOGO.EXE -z"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    fs::remove(record_);
    platform::ClearKeyBuffer();
    platform::PushKey(platform::AsciiKeyOf('k'));
    platform::PushKey(platform::AsciiKeyOf('m'));
    Settings().file_ext[0] = door::LogoPair{"TXT", platform::ShortText<80>(row.program)};
    EXPECT_EQ(OnConsole([] {
      AddLogo();
      return NoticeColoursAndKeysLeft("m");  // one key read
    }),
              "");
    const std::string screen = Screen();
    EXPECT_EQ(Count(screen, "Error adding logo to"), 1u) << screen;
    EXPECT_NE(screen.find("\nError adding logo to A.TXT.\n" + kNoticeLines), std::string::npos) << screen;
    EXPECT_EQ(Runs(), (std::vector<std::string>{"FILLED/D.ZIP", "FILLED/F.ZIP"}));
  }
}

TEST_F(AddLogoTest, AFailureInTheSecondPairEndsTheAction) {
  Settings().file_ext[1] = door::LogoPair{"ZIP", "MISSING.EXE"};
  platform::PushKey(platform::AsciiKeyOf('k'));
  EXPECT_EQ(OnConsole(RunAddLogo), "");
  const std::string screen = Screen();
  EXPECT_EQ(Count(screen, "Error adding logo to"), 1u) << screen;
  EXPECT_NE(screen.find("Error adding logo to D.ZIP."), std::string::npos) << screen;
  EXPECT_EQ(Runs(), (std::vector<std::string>{"FILLED/A.TXT", "FILLED/C B.TXT", "FILLED/b.txt"}));
}

TEST_F(AddLogoTest, AnUnsetSecondPairMatchesOnlyFilesWithoutAnExtensionAndCannotStart) {
  Settings().file_ext[1] = door::LogoPair{};
  {
    SCOPED_TRACE("an extensionless file: the notice once");
    platform::PushKey(platform::AsciiKeyOf('k'));
    EXPECT_EQ(OnConsole(RunAddLogo), "");
    const std::string screen = Screen();
    EXPECT_EQ(Count(screen, "Error adding logo to"), 1u) << screen;
    EXPECT_NE(screen.find("Error adding logo to NOEXT."), std::string::npos) << screen;
    EXPECT_EQ(Runs().size(), 3u);
  }
  {
    SCOPED_TRACE("no extensionless file: nothing");
    fs::remove(home_.File("FILLED/NOEXT"));
    fs::remove(record_);
    EXPECT_EQ(OnConsole(RunAddLogo), "");
    EXPECT_EQ(Screen().find("Error adding logo"), std::string::npos) << Screen();
    EXPECT_EQ(Runs().size(), 3u);
  }
}

TEST_F(AddLogoTest, AnExtendedKeyAtTheNoticeIsTakenWhole) {
  Settings().file_ext[0] = door::LogoPair{"TXT", "MISSING.EXE"};
  platform::PushKey(platform::ExtendedKey(platform::ScanCode::F9));
  platform::PushKey(platform::AsciiKeyOf('m'));
  EXPECT_EQ(OnConsole([] {
    AddLogo();
    return NoticeColoursAndKeysLeft("m");
  }),
            "");
}

TEST_F(AddLogoTest, NoMatchingFileRunsNothing) {
  Settings().file_ext[0] = door::LogoPair{"ARJ", "LOGO.EXE"};
  Settings().file_ext[1] = door::LogoPair{"LZH", "MISSING.EXE"};
  EXPECT_EQ(OnConsole(RunAddLogo), "");
  EXPECT_TRUE(Runs().empty());
  EXPECT_EQ(Screen().find("Error adding logo"), std::string::npos) << Screen();
}

TEST_F(AddLogoTest, AMissingFilledDirectoryRunsNothing) {
  Settings().filled_dir = "NOWHERE\\";
  EXPECT_EQ(OnConsole(RunAddLogo), "");
  EXPECT_TRUE(Runs().empty());
  EXPECT_EQ(Screen().find("Error adding logo"), std::string::npos) << Screen();
}

// A real program of the host: touch gets the file's host path and gives the
// file today's time.
TEST_F(AddLogoTest, ARealProgramWorksOnTheFileItIsGiven) {
  struct timespec old_times[2] = {{1000000000, 0}, {1000000000, 0}};
  for (const char* name : {"A.TXT", "D.ZIP"}) {
    utimensat(AT_FDCWD, home_.File(std::string("FILLED/") + name).c_str(), old_times, 0);
  }
  Settings().file_ext[0] = door::LogoPair{"TXT", "/usr/bin/touch"};
  Settings().file_ext[1] = door::LogoPair{"ARJ", "/usr/bin/touch"};
  EXPECT_EQ(OnConsole(RunAddLogo), "");
  struct stat touched {}, untouched {};
  ASSERT_EQ(stat(home_.File("FILLED/A.TXT").c_str(), &touched), 0);
  ASSERT_EQ(stat(home_.File("FILLED/D.ZIP").c_str(), &untouched), 0);
  EXPECT_GT(touched.st_mtime, 1000000000);
  EXPECT_EQ(untouched.st_mtime, 1000000000);
}

TEST_F(AddLogoTest, RunLogoProgramGivesTheDosErrorOfAFailedStart) {
  EXPECT_EQ(OnConsole([]() -> std::string {
    const struct {
      const char* program;
      platform::DosError error;
    } rows[] = {{"LOGO.EXE", platform::DosError::None},
                {"MISSING.EXE", platform::DosError::FileNotFound},
                {"Q:\\LOGO.EXE", platform::DosError::PathNotFound}};
    for (const auto& row : rows) {
      if (RunLogoProgram(row.program, "Filled\\A.TXT") != row.error) return std::string(row.program) + ": other error";
    }
    return {};
  }),
            "");
  EXPECT_EQ(Runs(), (std::vector<std::string>{"FILLED/A.TXT"}));
}

// Without the SysOp's terminal no logo program runs anywhere: the SysOp is
// told so, and a key ends the action.
TEST_F(AddLogoTest, WithoutASysOpTerminalNothingRunsAndTheSysOpIsTold) {
  ASSERT_FALSE(platform::DisplayOnTerminal());
  platform::PushKey(platform::AsciiKeyOf('k'));
  platform::PushKey(platform::AsciiKeyOf('m'));
  AddLogo();
  EXPECT_TRUE(Runs().empty());
  const std::string screen = platform::ScreenText();
  EXPECT_EQ(screen.rfind("No SysOp terminal: logo programs run only on the SysOp's console.\n"
                         "Set TOLVN_CONSOLE to the SysOp's terminal to use it.\n"
                         "Press any key to continue...",
                         0),
            0u)
      << screen;
  EXPECT_EQ(KeysLeft(), "m") << "one key read";
  EXPECT_EQ(RunLogoProgram("LOGO.EXE", "Filled\\A.TXT"), platform::DosError::InvalidHandle);
  EXPECT_TRUE(Runs().empty());
}

}  // namespace
}  // namespace fill
