// What the door's terminal talks to in tests: a caller's port scripted through
// the driver table (support/scripted_port.h), a clock that moves on by itself
// whenever the door idles, timed events, and the local screen read back as
// text.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "data/config.h"
#include "door/runtime/caller.h"
#include "door/runtime/data_files.h"
#include "door/runtime/status_line.h"
#include "door/runtime/terminal.h"
#include "dos/ansi_console.h"
#include "dos/console.h"
#include "dos/port_core.h"
#include "dos/serial_port.h"
#include "dos/timers.h"
#include "platform/clock.h"
#include "platform/dos_file.h"
#include "platform/idle.h"
#include "platform/keyboard.h"
#include "platform/video.h"
#include "support/bytes.h"
#include "support/fake_clock.h"
#include "support/scripted_port.h"
#include "support/temp_dir.h"

namespace door_testing {

using testing_support::Arrival;
using testing_support::ScriptedPort;

// Moves the fake clock on by `step` at every Idle, so waits and pauses pass
// at once, runs the events that have come due, and calls the probe.
class Ticker : public platform::IdleSource {
 public:
  explicit Ticker(testing_support::FakeClock& clock, std::chrono::milliseconds step = std::chrono::milliseconds{5})
      : clock_(clock), step_(step) {
    platform::AddIdleSource(this);
  }
  ~Ticker() override { platform::RemoveIdleSource(this); }
  Ticker(const Ticker&) = delete;
  Ticker& operator=(const Ticker&) = delete;

  int PollFd() const override { return -1; }
  short PollEvents() const override { return 0; }
  bool HasPendingWork() const override { return true; }
  void OnPoll(short) override {
    clock_.Advance(step_);
    const std::int64_t now = ElapsedMs();
    while (!events_.empty() && events_.front().first <= now) {
      auto action = std::move(events_.front().second);
      events_.pop_front();
      action();
    }
    if (probe) probe();
  }

  // Runs `action` at the first Idle at or after `at_ms` (events in time order).
  void At(std::int64_t at_ms, std::function<void()> action) { events_.emplace_back(at_ms, std::move(action)); }
  bool AllEventsRan() const { return events_.empty(); }

  std::int64_t ElapsedMs() const {
    return std::chrono::duration_cast<std::chrono::milliseconds>(clock_.Monotonic().time_since_epoch()).count();
  }

  std::function<void()> probe;

 private:
  testing_support::FakeClock& clock_;
  std::chrono::milliseconds step_;
  std::deque<std::pair<std::int64_t, std::function<void()>>> events_;
};

// Row `row` (1-based) of the local screen as text, trailing spaces removed.
inline std::string ScreenRow(int row) {
  char cells[platform::kScreenColumns];
  for (int column = 0; column < platform::kScreenColumns; ++column) {
    cells[column] = static_cast<char>(platform::Screen().At(row - 1, column).character);
  }
  const std::string_view text(cells, sizeof cells);
  return std::string(text.substr(0, text.find_last_not_of(' ') + 1));
}

// The text at (column, row), both 1-based, `length` cells long.
inline std::string ScreenText(int column, int row, std::size_t length) {
  std::string text;
  for (std::size_t i = 0; i < length && column - 1 + static_cast<int>(i) < platform::kScreenColumns; ++i) {
    text.push_back(static_cast<char>(platform::Screen().At(row - 1, column - 1 + static_cast<int>(i)).character));
  }
  return text;
}

// The first screen row holding `text` (1-based), or 0.
inline int FindScreenRow(std::string_view text) {
  for (int row = 1; row <= platform::kScreenRows; ++row) {
    if (ScreenRow(row).find(text) != std::string::npos) return row;
  }
  return 0;
}

using testing_support::Visible;

// A death test's own checks, run as the program ends (EndCall and the SysOp's
// log-off end the process): the check returns "" when all is well, else what
// went wrong. The process reports "checks passed" or the failure on stderr,
// which the death test matches.
inline std::function<std::string()>& AtExitCheck() {
  static std::function<std::string()> check;
  return check;
}

inline void RunAtExitCheck() {
  const std::string failure = AtExitCheck() ? AtExitCheck()() : std::string("no check set");
  if (failure.empty()) {
    std::fputs("checks passed\n", stderr);
  } else {
    std::fprintf(stderr, "check failed: %s\n", failure.c_str());
  }
  std::fflush(stderr);
}

inline void CheckAtExit(std::function<std::string()> check) {
  AtExitCheck() = std::move(check);
  std::atexit(RunAtExitCheck);
}

// "" when `got` begins with `expected`, else both, readable.
inline std::string BeginsWith(std::string_view got, std::string_view expected) {
  if (got.substr(0, expected.size()) == expected) return {};
  return "expected to begin with \"" + Visible(expected) + "\", got \"" + Visible(got) + "\"";
}

// A call in a scratch home directory: a remote colour caller on COM1 with an
// hour left (the port opened by OpenRemote), a fresh local screen, the
// terminal's flags at their start-up values and the board named "Test Board".
class DoorTest : public ::testing::Test {
 protected:
  DoorTest() {
    ResetCallState();
    door::SetHomeDirectory(home.path() + "/");
    door::TheDoorConfig().board_name = "Test Board";
    door::TheDoorConfig().log_file = home.File("TOLVN.LOG");  // the activity log stays in the scratch home

    door::Caller& caller = door::TheCaller();
    caller = door::Caller{};
    caller.name = "Test Caller";
    caller.connect_speed = "28800";
    caller.com_port = 1;
    caller.colour = true;
    caller.display_suffix = "CLR";
    caller.security_level = "100";
    caller.node = 2;
    caller.time_credit = 3600;
    std::string drop_file;
    for (int line = 1; line <= 34; ++line) drop_file += (line == 16 ? "3600" : "line " + std::to_string(line)) + "\r\n";
    home.Write("SFDOORS.DAT", drop_file);
    home.Write("CALLERS.DAT", "");  // so that an ending call finds its caller records at once
    caller.drop_file_path = home.File("SFDOORS.DAT");
    dos::StartTimerSeconds(door::CallTimer(), 3600);
  }

  ~DoorTest() override {
    door::SetLocalMode(false);
    if (door::PortOpen()) door::ReleasePort();
    ResetCallState();
  }

  // The screen, the keyboard, the settings and the terminal's flags as at start-up.
  static void ResetCallState() {
    door::SetDoorDefaults(door::TheDoorConfig());
    dos::StartConsole();
    platform::Screen().Clear();
    dos::StartAnsiConsole();
    dos::SetAnsiFormFeed(nullptr);
    dos::SetAnsiPause(nullptr);
    platform::ClearKeyBuffer();
    door::SetLocalEcho(true);
    door::SetRipFileShowing(false);
    door::SetControlPanels(false);
    door::SetSysOpEvent(door::SysOpEventKind::None);
    door::SetInactivitySeconds(180);
    door::SetWriteRequestQueue(nullptr);
    door::SetHangUpOnExit(false);
    door::SetLocalMode(false);
  }

  // Opens the caller's port on the scripted driver and forgets what that did.
  void OpenRemote() {
    door::SetLocalMode(false);
    door::OpenCallerPort();
    ASSERT_TRUE(door::PortOpen());
    ForgetPortActivity();
  }
  void ForgetPortActivity() {
    port.sent.clear();
    port.sent_at_ms.clear();
    port.calls = port.takes = port.flushes = port.shuts = port.refusals = 0;
  }
  void GoLocal() { door::SetLocalMode(true); }

  static void PushKeys(std::string_view keys) {
    for (const char c : keys) platform::PushKey({static_cast<std::uint8_t>(c), 0});
  }
  static void PushExtended(std::uint8_t scan) { platform::PushKey({0, scan}); }
  // The local keys still waiting, taken out of the buffer.
  static std::string TakeWaitingKeys() {
    std::string keys;
    while (dos::KeyPressed()) keys.push_back(dos::ReadKey());
    return keys;
  }

  // The SysOp's shell comes back to the home directory; the test's own
  // current directory is put back afterwards.
  testing_support::ScopedCurrentDir keep_current_dir{platform::DosCurrentDir()};
  testing_support::TempDir home;
  testing_support::FakeClock clock;
  Ticker ticker{clock};
  ScriptedPort port;
};

}  // namespace door_testing
