#include "door_call.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <utility>

#include "board_drop_file.h"
#include "door_texts.h"

namespace e2e_support {

namespace fs = std::filesystem;
using testing_support::ReadFile;
using testing_support::WriteFile;

std::string RandomBytes(std::size_t size, unsigned seed) {
  std::mt19937 generator(seed);
  std::string bytes(size, '\0');
  for (char& c : bytes) c = static_cast<char>(generator() & 0xFF);
  return bytes;
}

CallerHome::CallerHome() {
  home_ = scratch_.File("home");
  fs::copy(DemoDir(), home_, fs::copy_options::recursive);
  std::vector<std::string> lines = e2e::BoardDropFileLines();
  lines[5 - 1] = "57600";
  WriteFile(home_ + "/SFDOORS.DAT", e2e::JoinDropFileLines(lines));
  fs::create_directories(bin_ = scratch_.File("bin"));
  fs::create_symlink(DszBinary(), bin_ + "/dsz");
  fs::create_directories(received_ = scratch_.File("received"));
}

DoorCall::DoorCall(const CallerHome& home, std::vector<std::string> env) : home_(home), env_(std::move(env)) {}

DoorCall::~DoorCall() {
  caller_.HangUp();
  if (pid_ > 0 && !exited_) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
}

void DoorCall::Start(bool telnet) {
  const std::string path = "PATH=" + home_.bin() + ":" + (std::getenv("PATH") ? std::getenv("PATH") : "");
  if (!telnet) {
    int ends[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
    Spawn({path}, ends[0]);
    close(ends[0]);
    caller_.Attach(ends[1], false);
    return;
  }
  const int port = FreeLoopbackPort();
  ASSERT_GT(port, 0);
  const int null_fd = open("/dev/null", O_RDWR | O_CLOEXEC);
  Spawn({path, "TOLVN_COM1=listen:127.0.0.1:" + std::to_string(port) + ",telnet",
         "TOLVN_SCREEN=" + files_.File("screen.txt")},
        null_fd);
  close(null_fd);
  const int fd = Connect(port);
  ASSERT_GE(fd, 0) << "the door never listened; stderr: " << ReadFile(stderr_path());
  caller_.Attach(fd, true);
}

std::optional<std::size_t> DoorCall::ThroughWelcome() {
  auto at = caller_.AnswerPrompt(kPressAnyKey, " ", 0);
  if (!at) return Fail("no welcome");
  at = caller_.AnswerPrompt(kPressAnyKey, " ", *at);  // the pause in the SysOp's welcome file
  if (!at) return Fail("no pause in the welcome file");
  return at;
}

std::optional<std::size_t> DoorCall::AnswerOffers(const std::vector<Offer>& offers, std::size_t at) {
  std::optional<std::size_t> found = at;
  for (const Offer& offer : offers) {
    const std::string question =
        "Would you like to download " + offer.name + " (" + std::to_string(offer.size) + " bytes) <Y/n>?";
    found = caller_.AnswerPrompt(question, offer.take ? "Y" : "N", *found, offer.take ? " Yes" : " No\r\n");
    if (!found) return Fail("no answer to the offer of " + offer.name);
    if (offer.take) continue;
    found = caller_.AnswerPrompt("Would you like to remove " + offer.name + " from requested file queue? <Y/n> ",
                                 "N", *found, " No\r\n");
    if (!found) return Fail("no answer to the removal question for " + offer.name);
  }
  return found;
}

std::optional<std::size_t> DoorCall::ChooseProtocol(char key, std::size_t at, std::string_view last_line,
                                                    bool log_off) {
  auto found = caller_.Type(std::string(1, key), std::string(1, key) + "\r\n", at);
  if (found) {
    found = caller_.AnswerPrompt("Log-off after transfer <y/N>? ", log_off ? "Y" : "N", *found,
                                 log_off ? " Yes\r\n" : " No\r\n");
  }
  if (found) found = caller_.WaitFor(last_line, *found);
  if (!found) return Fail("no transfer screen");
  return found;
}

int DoorCall::WaitForExit() {
  int status = 0;
  const auto deadline = std::chrono::steady_clock::now() + kStepTimeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      exited_ = true;
      return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    caller_.Pump(20);
  }
  return -1;
}

std::nullopt_t DoorCall::Fail(const std::string& what) {
  ADD_FAILURE() << what << ": " << Context();
  return std::nullopt;
}

std::string DoorCall::Context() {
  return Tail(caller_.data(), Backslash::Hex) + "\nstderr: " + ReadFile(stderr_path());
}

void DoorCall::Spawn(const std::vector<std::string>& env, int line_fd) {
  std::vector<std::string> added = env;
  added.insert(added.end(), env_.begin(), env_.end());
  pid_ = SpawnOnDescriptors({DoorBinary(), "sfdoors.dat"}, home_.home(), ChildEnvironmentSetting(added), line_fd,
                            line_fd, stderr_path(), /*controlling_tty=*/false);
  ASSERT_GE(pid_, 0);
}

int DoorCall::Connect(int port) {
  const auto deadline = std::chrono::steady_clock::now() + kStepTimeout;
  while (std::chrono::steady_clock::now() < deadline) {
    const int fd = TryConnectLoopback(port);
    if (fd >= 0) return fd;
    if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
      exited_ = true;
      return -1;
    }
    poll(nullptr, 0, 10);
  }
  return -1;
}

}  // namespace e2e_support
