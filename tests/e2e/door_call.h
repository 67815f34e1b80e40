// Calls of the built door for JOHN SMITH in a scratch home directory, the
// caller on a stdio socket pair or a telnet connection, with our dsz on the
// door's PATH so the caller can download what the SysOp filled.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "e2e_support.h"
#include "support/temp_dir.h"

namespace e2e_support {

// One file the SysOp filled for JOHN SMITH.
struct FilledFile {
  std::string name;
  std::string contents;
};

// `size` bytes of every value, the same for the same seed.
std::string RandomBytes(std::size_t size, unsigned seed);

// A waiting file as the door offers it, and the caller's answer: Y, or N and
// N again to the question whether to remove it from the queue.
struct Offer {
  std::string name;  // as FILLED.DAT holds it
  std::size_t size = 0;
  bool take = true;
};

// The home of JOHN SMITH's calls at 57600 bps: a scratch copy of the demo
// home with the board's drop file, our dsz in a directory of its own for the
// door's PATH, and a directory for the files the caller receives.
class CallerHome {
 public:
  CallerHome();
  CallerHome(const CallerHome&) = delete;
  CallerHome& operator=(const CallerHome&) = delete;

  const std::string& home() const { return home_; }
  const std::string& received() const { return received_; }
  const std::string& bin() const { return bin_; }

 private:
  testing_support::TempDir scratch_;
  std::string home_;
  std::string received_;
  std::string bin_;
};

// One call of the door in a CallerHome, `env` added to the door's
// environment: the door and the caller's line.
class DoorCall {
 public:
  explicit DoorCall(const CallerHome& home, std::vector<std::string> env = {});
  DoorCall(const DoorCall&) = delete;
  DoorCall& operator=(const DoorCall&) = delete;
  ~DoorCall();

  // The door as a stdio door on a socket pair, or listening for one telnet
  // caller who connects.
  void Start(bool telnet);

  // The welcome and the pause in the SysOp's welcome file, a key at each;
  // the position after the second, or nullopt.
  std::optional<std::size_t> ThroughWelcome();

  // Answers the offers from `at` on, in their order; the position after the
  // last answer, or nullopt.
  std::optional<std::size_t> AnswerOffers(const std::vector<Offer>& offers, std::size_t at);

  // Picks the protocol, answers the log-off question (No unless `log_off`)
  // and waits for the door's last line before the transfer; the position
  // where the transfer begins.
  std::optional<std::size_t> ChooseProtocol(char key, std::size_t at, std::string_view last_line, bool log_off = false);

  // The exit code once the door has ended, reading the line meanwhile; -1 when
  // it did not end in time.
  int WaitForExit();

  // Adds a failure naming `what`, with the Context.
  std::nullopt_t Fail(const std::string& what);
  // The end of the line and the door's standard error, for a failure message.
  std::string Context();

  CallerLine& caller() { return caller_; }
  std::string stderr_path() const { return files_.File("stderr.txt"); }

 private:
  void Spawn(const std::vector<std::string>& env, int line_fd);
  int Connect(int port);

  const CallerHome& home_;
  std::vector<std::string> env_;
  testing_support::TempDir files_;
  CallerLine caller_;
  pid_t pid_ = -1;
  bool exited_ = false;
};

}  // namespace e2e_support
