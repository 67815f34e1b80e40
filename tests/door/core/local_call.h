// A local call for the door's menu tests: a temporary home directory that is
// also the current directory, the console and terminal as at start-up, three
// discs configured, a fake clock that moves on at every wait, and keys pushed
// into the PC keyboard (typed from a script once the screen shows a prompt).
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <deque>
#include <string>
#include <string_view>

#include "data/config.h"
#include "door/core/discs.h"
#include "door/runtime/caller.h"
#include "door/runtime/data_files.h"
#include "door/runtime/terminal.h"
#include "dos/ansi_console.h"
#include "dos/console.h"
#include "platform/display.h"
#include "platform/idle.h"
#include "platform/keyboard.h"
#include "platform/video.h"
#include "support/fake_clock.h"
#include "support/temp_dir.h"

namespace door::local_call {

using testing_support::FakeClock;
using testing_support::ScopedCurrentDir;
using testing_support::TempDir;

inline std::size_t Count(const std::string& text, std::string_view what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
  return n;
}

inline void PushKeys(std::string_view keys) {
  for (const char c : keys) platform::PushKey(platform::PcKey{static_cast<std::uint8_t>(c), 0});
}

// Moves the fake clock on at every wait, so pauses end; types the keys of a
// script once the screen shows what each step waits for (the menus drop keys
// typed ahead of their prompts); and stops a test whose door waits for keys
// it was never given instead of letting it hang.
class TickingIdle : public platform::IdleSource {
 public:
  explicit TickingIdle(FakeClock& clock) : clock_(clock) { platform::AddIdleSource(this); }
  ~TickingIdle() override { platform::RemoveIdleSource(this); }
  TickingIdle(const TickingIdle&) = delete;
  TickingIdle& operator=(const TickingIdle&) = delete;

  // Types `keys` once `text` is on the screen `occurrence` times.
  void TypeAt(std::string_view text, std::string_view keys, std::size_t occurrence = 1) {
    script_.push_back(Step{std::string(text), std::string(keys), occurrence});
  }
  bool ScriptDone() const { return script_.empty(); }

  int PollFd() const override { return -1; }
  short PollEvents() const override { return 0; }
  bool HasPendingWork() const override { return true; }
  void OnPoll(short) override {
    clock_.Advance(kStep);
    if (!script_.empty() && Count(platform::ScreenText(), script_.front().text) >= script_.front().occurrence) {
      PushKeys(script_.front().keys);
      script_.pop_front();
    }
    if (++waits_ > kMostWaits) {
      std::fprintf(stderr, "The door is still waiting for a key; the screen is:\n%s\n",
                   platform::ScreenText().c_str());
      std::abort();
    }
  }

 private:
  struct Step {
    std::string text;
    std::string keys;
    std::size_t occurrence;
  };
  static constexpr std::chrono::milliseconds kStep{10};
  static constexpr int kMostWaits = 6000;  // one minute of the fake clock, well before any time-out
  FakeClock& clock_;
  std::deque<Step> script_;
  int waits_ = 0;
};

class LocalCall : public testing::Test {
 protected:
  void SetUp() override {
    dos::StartConsole();
    dos::StartAnsiConsole();
    StartTerminal();
    platform::ClearKeyBuffer();
    platform::Screen().Clear();
    SetDoorDefaults(TheDoorConfig());
    TheDoorConfig().number_of_discs = 3;
    StartLocalMode();
    SetHomeDirectory(home_.path() + "/");
    SetLocalEcho(true);
    SetRipFileShowing(false);
    SetControlPanels(false);
    SetSysOpEvent(SysOpEventKind::None);
    SetCurrentDisc(1);
  }
  void TearDown() override { platform::ClearKeyBuffer(); }

  TempDir home_;
  ScopedCurrentDir cwd_{home_.path()};
  FakeClock clock_;
  TickingIdle ticking_{clock_};
};

}  // namespace door::local_call
