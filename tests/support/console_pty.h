// A pseudo-terminal as the SysOp's console, for tests of the programs the
// SysOp runs from the door and the utility: a child process starts the display
// on it and runs the code under test, while this process reads everything
// written to the terminal (a pty holds only a few kilobytes nobody reads).
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/display.h"
#include "platform/exit_chain.h"

namespace testing_support {

class ConsolePty {
 public:
  // The terminal starts in raw mode, so what a child program writes on it
  // while the display has handed it over arrives as it was written.
  ConsolePty() {
    char name[256] = {};
    if (::openpty(&master_, &slave_, name, nullptr, nullptr) != 0) return;
    path_ = name;
    termios mode{};
    ::tcgetattr(slave_, &mode);
    ::cfmakeraw(&mode);
    ::tcsetattr(slave_, TCSANOW, &mode);
    ::fcntl(master_, F_SETFD, FD_CLOEXEC);
    ::fcntl(slave_, F_SETFD, FD_CLOEXEC);
    ::fcntl(master_, F_SETFL, ::fcntl(master_, F_GETFL) | O_NONBLOCK);
  }
  ~ConsolePty() {
    if (master_ >= 0) ::close(master_);
    if (slave_ >= 0) ::close(slave_);
  }
  ConsolePty(const ConsolePty&) = delete;
  ConsolePty& operator=(const ConsolePty&) = delete;

  bool ok() const { return master_ >= 0; }
  // The slave's path, as TOLVN_CONSOLE names a terminal.
  const std::string& path() const { return path_; }
  const std::string& output() const { return output_; }

  // Keys the SysOp types while the child runs: once what was written to the
  // terminal holds `after` (past where the step before matched).
  struct Typed {
    std::string after;
    std::string keys;
  };

  // Runs `body` in a child process whose display shows on this terminal
  // (keeping its text copy at `screen_copy` when one is given), which then
  // ends through the exit chain; `typed` is typed at the terminal meanwhile.
  // The display must not have been started in this process before.
  // `body` returns what went wrong, "" when all was well. Returns that text,
  // or why the child did not end well.
  std::string Run(const std::function<std::string()>& body, const std::vector<Typed>& typed = {},
                  const std::string& screen_copy = {}) {
    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0) return "no pipe";
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::close(report[0]);
      ::close(master_);
      platform::StartDisplay(platform::DisplaySettings{path_, screen_copy, {}}, false);
      // The display starts once a process: one started before the fork (by a
      // test of a program's start-up run earlier in this process) stays as it was.
      const std::string failure = platform::DisplayOnTerminal()
                                      ? body()
                                      : "the display was started earlier in this process, without this terminal";
      [[maybe_unused]] const ssize_t sent = ::write(report[1], failure.data(), failure.size());
      platform::Halt(failure.empty() ? 0 : 1);
    }
    ::close(report[1]);
    int status = 0;
    bool ended = false;
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    std::size_t next = 0;
    std::size_t matched_to = output_.size();
    while (!ended && std::chrono::steady_clock::now() < give_up) {
      pollfd p{master_, POLLIN, 0};
      ::poll(&p, 1, 20);
      Drain();
      if (next < typed.size()) {
        const std::size_t at = output_.find(typed[next].after, matched_to);
        if (at != std::string::npos) {
          matched_to = at + typed[next].after.size();
          [[maybe_unused]] const ssize_t n = ::write(master_, typed[next].keys.data(), typed[next].keys.size());
          ++next;
        }
      }
      ended = ::waitpid(pid, &status, WNOHANG) == pid;
    }
    if (!ended) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
    }
    Drain();
    std::string failure;
    char buffer[1024];
    for (ssize_t n; (n = ::read(report[0], buffer, sizeof buffer)) > 0;) {
      failure.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(report[0]);
    if (!ended) return "the child did not end: " + failure;
    if (!failure.empty()) return failure;
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return "the child ended with status " + std::to_string(status);
    return {};
  }

  // What child programs wrote while the display had handed the terminal to
  // them: the bytes between its leaving its screen and its coming back, one
  // text a hand-over.
  std::vector<std::string> HandedOverOutputs() const {
    constexpr std::string_view kLeave = "\033[0m\033[?7h\033[?1049l";
    constexpr std::string_view kEnter = "\033[?1049h\033[?7l\033[0m\033[2J";
    std::vector<std::string> outputs;
    for (std::size_t at = output_.find(kLeave); at != std::string::npos; at = output_.find(kLeave, at)) {
      at += kLeave.size();
      const std::size_t back = output_.find(kEnter, at);
      if (back == std::string::npos) break;
      outputs.push_back(output_.substr(at, back - at));
      at = back;
    }
    return outputs;
  }

 private:
  void Drain() {
    char buffer[4096];
    for (ssize_t n; (n = ::read(master_, buffer, sizeof buffer)) > 0;) {
      output_.append(buffer, static_cast<std::size_t>(n));
    }
  }

  int master_ = -1;
  int slave_ = -1;
  std::string path_;
  std::string output_;
};

}  // namespace testing_support
