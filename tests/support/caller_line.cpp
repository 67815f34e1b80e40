#include "support/caller_line.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>

#include "support/bytes.h"
#include "support/temp_dir.h"

namespace testing_support {

namespace fs = std::filesystem;

namespace {
// The hex header of ZFIN a Zmodem receiver sends last, and the sender's
// "over and out" that answers it and ends the session.
constexpr std::string_view kZmodemFinish = "**\x18" "B08";
constexpr std::string_view kOverAndOut = "OO";
// The TERMINAL-TYPE subnegotiation's verbs.
constexpr char kTerminalTypeIs = 0, kTerminalTypeSend = 1;
}  // namespace

void CallerLine::Attach(int fd, bool telnet) {
  fd_ = fd;
  telnet_ = telnet;
  struct stat st {};
  socket_ = fstat(fd_, &st) == 0 && S_ISSOCK(st.st_mode);
  fcntl(fd_, F_SETFL, fcntl(fd_, F_GETFL) | O_NONBLOCK);
}

void CallerLine::Offer(unsigned char option) { Reply(telnet::Will, option); }

bool CallerLine::Until(const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + kStepTimeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (done()) return true;
    if (ended_) return false;
    Pump(20);
  }
  return done();
}

std::optional<std::size_t> CallerLine::WaitFor(std::string_view text, std::size_t from) {
  const auto deadline = std::chrono::steady_clock::now() + kStepTimeout;
  for (;;) {
    const std::size_t at = data_.find(text, from);
    if (at != std::string::npos) return at + text.size();
    if (ended_ || std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    Pump(20);
  }
}

std::optional<std::size_t> CallerLine::AnswerPrompt(std::string_view prompt, std::string_view keys, std::size_t from,
                                                    std::string_view answer) {
  const std::optional<std::size_t> prompted = WaitFor(prompt, from);
  if (!prompted) {
    ADD_FAILURE() << "no prompt \"" << Visible(prompt) << "\" to type \"" << Visible(keys)
                  << "\" at; what arrived: " << Tail(data_);
    return std::nullopt;
  }
  Send(keys);
  if (answer.empty()) return prompted;
  const std::optional<std::size_t> answered = WaitFor(answer, *prompted);
  if (!answered) {
    ADD_FAILURE() << "no answer \"" << Visible(answer) << "\" to \"" << Visible(keys) << "\" typed once"
                  << (prompt.empty() ? "" : " at \"" + Visible(prompt) + "\"") << "; what arrived: " << Tail(data_);
  }
  return answered;
}

Received CallerLine::Receive(const std::vector<std::string>& argv, const std::string& dir, std::size_t from,
                             std::optional<std::size_t> hang_up_after) {
  Received result;
  std::string to_receiver = data_.substr(from);
  data_.resize(from);
  int ends[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) return result;
  const std::string messages_path = dir + "/.receiver-stderr";
  const pid_t pid = fork();
  if (pid == 0) {
    const int err = open(messages_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (err < 0 || chdir(dir.c_str()) != 0 || dup2(ends[1], STDIN_FILENO) < 0 || dup2(ends[1], STDOUT_FILENO) < 0 ||
        dup2(err, STDERR_FILENO) < 0) {
      _exit(126);
    }
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execvp(args.front(), args.data());
    _exit(127);
  }
  // The receiver's end stays open here too (left blocking: the receiver
  // shares it): what was passed to it that it never read is still in its
  // socket once it has exited.
  const int receiver_end = ends[1];
  const int program = ends[0];
  fcntl(program, F_SETFL, fcntl(program, F_GETFL) | O_NONBLOCK);

  sink_ = &to_receiver;
  std::string to_line;
  // Once the receiver has sent ZFIN, the line's bytes after the sender's
  // "OO" are the door's: the receiver would read them with the "OO" and drop
  // them, so they are kept back. Where in to_receiver the "OO" is looked for,
  // and the end of the receiver's output, where its ZFIN is looked for.
  std::optional<std::size_t> finish_from;
  std::string receiver_tail;
  std::string after_session;
  const auto deadline = std::chrono::steady_clock::now() + kTransferTimeout;
  int status = 0;
  bool exited = false;
  while (std::chrono::steady_clock::now() < deadline) {
    if (waitpid(pid, &status, WNOHANG) == pid) {
      exited = true;
      break;
    }
    if (hang_up_after && result.bytes_in >= *hang_up_after) break;
    // Into the receiver what the line brought, out to the line what it wrote.
    if (!to_receiver.empty()) {
      const ssize_t n = send(program, to_receiver.data(), to_receiver.size(), MSG_NOSIGNAL);
      if (n > 0) {
        result.bytes_in += static_cast<std::size_t>(n);
        to_receiver.erase(0, static_cast<std::size_t>(n));
        if (finish_from) *finish_from -= std::min(*finish_from, static_cast<std::size_t>(n));
      }
    }
    if (!to_line.empty()) {
      const ssize_t n = send(fd_, to_line.data(), to_line.size(), MSG_NOSIGNAL);
      if (n > 0) to_line.erase(0, static_cast<std::size_t>(n));
    }
    pollfd p[2] = {{fd_, static_cast<short>(to_receiver.size() < (1 << 20) && !ended_ ? POLLIN : 0), 0},
                   {program, static_cast<short>(POLLIN | (to_receiver.empty() ? 0 : POLLOUT)), 0}};
    if (!to_line.empty()) p[0].events = static_cast<short>(p[0].events | POLLOUT);
    poll(p, 2, 20);
    if ((p[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0) ReadLineInput();
    if (finish_from && sink_ == &to_receiver) {
      const std::size_t at = to_receiver.find(kOverAndOut, *finish_from);
      if (at != std::string::npos) {
        after_session = to_receiver.substr(at + kOverAndOut.size());
        to_receiver.resize(at + kOverAndOut.size());
        sink_ = &after_session;
      }
    }
    if ((p[1].revents & (POLLIN | POLLHUP)) != 0) {
      char buffer[65536];
      const ssize_t n = read(program, buffer, sizeof buffer);
      if (n > 0) {
        const std::string_view bytes(buffer, static_cast<std::size_t>(n));
        to_line += Escaped(bytes);
        if (!finish_from) {
          receiver_tail += bytes;
          if (receiver_tail.find(kZmodemFinish) != std::string::npos) {
            finish_from = to_receiver.size();
          } else if (receiver_tail.size() > kZmodemFinish.size()) {
            receiver_tail.erase(0, receiver_tail.size() - kZmodemFinish.size());
          }
        }
      }
    }
  }
  sink_ = &data_;
  if (!exited) {
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
  }
  // What the line brought that the receiver never read is the door's again,
  // in the order it came: the door's output after the transfer follows the
  // sender's last bytes closely, so a receiver slow to exit leaves it in its
  // socket, or the line brings it before the receiver is seen to have ended.
  for (;;) {
    char buffer[65536];
    const ssize_t n = recv(receiver_end, buffer, sizeof buffer, MSG_DONTWAIT);
    if (n <= 0) break;
    data_.append(buffer, static_cast<std::size_t>(n));
  }
  close(receiver_end);
  data_ += to_receiver;
  data_ += after_session;
  if (!exited && hang_up_after) HangUp();
  if (exited) {
    // What it wrote last still goes to the door: the rest of its output up
    // to its end (its final acknowledgement may be there), then the line.
    for (;;) {
      char buffer[65536];
      const ssize_t n = read(program, buffer, sizeof buffer);
      if (n <= 0) break;
      to_line += Escaped(std::string_view(buffer, static_cast<std::size_t>(n)));
    }
    for (const auto until = std::chrono::steady_clock::now() + kStepTimeout;
         !to_line.empty() && std::chrono::steady_clock::now() < until;) {
      const ssize_t n = send(fd_, to_line.data(), to_line.size(), MSG_NOSIGNAL);
      if (n > 0) to_line.erase(0, static_cast<std::size_t>(n));
      Pump(5);
    }
  }
  close(program);
  result.finished = exited;
  result.exit_code = exited && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  result.messages = testing_support::ReadFile(messages_path);
  fs::remove(messages_path);
  return result;
}

void CallerLine::Pump(int timeout_ms) {
  if (fd_ < 0 || ended_) return;
  pollfd p{fd_, POLLIN, 0};
  if (poll(&p, 1, timeout_ms) > 0) ReadLineInput();
}

void CallerLine::HangUp() {
  if (fd_ >= 0) close(fd_);
  fd_ = -1;
}

void CallerLine::ReadLineInput() {
  for (;;) {
    unsigned char buffer[65536];
    const ssize_t n = read(fd_, buffer, sizeof buffer);
    if (n > 0) {
      for (ssize_t i = 0; i < n; ++i) Take(buffer[i]);
      continue;
    }
    if (n == 0 || (errno != EAGAIN && errno != EINTR)) ended_ = true;
    return;
  }
}

std::string CallerLine::Escaped(std::string_view bytes) const {
  std::string out;
  out.reserve(bytes.size());
  for (const char c : bytes) {
    out.push_back(c);
    if (telnet_ && static_cast<unsigned char>(c) == telnet::Iac) out.push_back(c);
  }
  return out;
}

void CallerLine::WriteLine(std::string_view bytes) {
  while (!bytes.empty() && fd_ >= 0) {
    // A pty's master is written as a file; it raises no SIGPIPE.
    const ssize_t n = socket_ ? send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) : write(fd_, bytes.data(), bytes.size());
    if (n > 0) {
      bytes.remove_prefix(static_cast<std::size_t>(n));
    } else if (n < 0 && errno == EAGAIN) {
      Pump(20);
    } else {
      return;
    }
  }
}

void CallerLine::Data(unsigned char c) {
  if (sink_ == &data_ && data_.empty()) commands_before_data_ = commands_.size();
  sink_->push_back(static_cast<char>(c));
}

void CallerLine::Take(unsigned char c) {
  if (!telnet_) {
    Data(c);
    return;
  }
  switch (state_) {
    case State::Data:
      if (c == telnet::Iac) {
        state_ = State::Iac;
      } else {
        Data(c);
      }
      return;
    case State::Iac:
      if (c == telnet::Iac) {
        Data(c);
        state_ = State::Data;
      } else if (c >= telnet::Will && c <= telnet::Dont) {
        verb_ = c;
        state_ = State::Option;
      } else if (c == telnet::Sb) {
        sub_.clear();
        state_ = State::Sub;
      } else {
        commands_.push_back("IAC " + std::to_string(c));
        state_ = State::Data;
      }
      return;
    case State::Option:
      Negotiate(verb_, c);
      state_ = State::Data;
      return;
    case State::Sub:
      if (c == telnet::Iac) {
        state_ = State::SubIac;
      } else {
        sub_.push_back(static_cast<char>(c));
      }
      return;
    case State::SubIac:
      if (c == telnet::Se) {
        commands_.push_back("SB " + Visible(sub_));
        state_ = State::Data;
        if (sub_ == std::string{static_cast<char>(telnet::TerminalType), kTerminalTypeSend} && !terminal_type_.empty()) {
          WriteLine(std::string{static_cast<char>(telnet::Iac), static_cast<char>(telnet::Sb),
                                static_cast<char>(telnet::TerminalType), kTerminalTypeIs} +
                    terminal_type_ + std::string{static_cast<char>(telnet::Iac), static_cast<char>(telnet::Se)});
        }
      } else {
        sub_.push_back(static_cast<char>(c));
        state_ = State::Sub;
      }
      return;
  }
}

// Each change the program asks for is answered once: BINARY (unless refused),
// ECHO and SUPPRESS-GO-AHEAD taken from it, BINARY (unless refused) and
// SUPPRESS-GO-AHEAD done here, every other option refused (a refused DO again
// each time it is asked).
void CallerLine::Negotiate(unsigned char verb, unsigned char option) {
  static constexpr const char* kVerbs[] = {"WILL", "WONT", "DO", "DONT"};
  commands_.push_back(std::string(kVerbs[verb - telnet::Will]) + " " + std::to_string(option));
  const bool binary = option == telnet::Binary && !refuse_binary_;
  const bool wanted = binary || option == telnet::Echo || option == telnet::SuppressGoAhead;
  if (verb == telnet::Will && !door_will_[option]) {
    door_will_[option] = true;
    Reply(wanted ? telnet::Do : telnet::Dont, option);
  } else if (verb == telnet::Do && !we_will_[option]) {
    const bool ours =
        binary || option == telnet::SuppressGoAhead || (option == telnet::TerminalType && !terminal_type_.empty());
    we_will_[option] = ours;
    Reply(ours ? telnet::Will : telnet::Wont, option);
  }
}

void CallerLine::Reply(unsigned char verb, unsigned char option) {
  const char bytes[] = {static_cast<char>(telnet::Iac), static_cast<char>(verb), static_cast<char>(option)};
  WriteLine(std::string_view(bytes, sizeof bytes));
}

}  // namespace testing_support
