#include "door_session.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>

extern char** environ;

namespace bench {
namespace {

constexpr int kDoorLineFd = 3;  // where the door finds its end of the socket pair
constexpr int kExecFailed = 127;

// The inherited environment less every TOLVN_ setting, plus `extra`.
std::vector<std::string> Environment(const std::vector<std::string>& extra) {
  std::vector<std::string> environment;
  for (char** e = environ; *e != nullptr; ++e) {
    if (std::strncmp(*e, "TOLVN_", 6) != 0) environment.emplace_back(*e);
  }
  environment.insert(environment.end(), extra.begin(), extra.end());
  return environment;
}

std::vector<char*> Pointers(std::vector<std::string>& texts) {
  std::vector<char*> pointers;
  for (std::string& text : texts) pointers.push_back(text.data());
  pointers.push_back(nullptr);
  return pointers;
}

}  // namespace

void CallerLine::Hangup() {
  if (fd_ >= 0) close(fd_);
  fd_ = -1;
}

bool CallerLine::Send(std::string_view bytes) {
  std::size_t sent = 0;
  const auto deadline = Clock::now() + std::chrono::seconds(15);
  while (fd_ >= 0 && sent < bytes.size() && Clock::now() < deadline) {
    const ssize_t n = send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n > 0) {
      sent += static_cast<std::size_t>(n);
    } else if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
      pollfd p{fd_, POLLOUT, 0};
      poll(&p, 1, 50);
    } else {
      return false;
    }
  }
  return sent == bytes.size();
}

bool CallerLine::Pump(Clock::duration timeout) {
  if (fd_ < 0 || closed_) return false;
  pollfd p{fd_, POLLIN, 0};
  const auto wait_ms =
      std::max<std::int64_t>(0, std::chrono::duration_cast<std::chrono::milliseconds>(timeout).count());
  if (poll(&p, 1, static_cast<int>(std::min<std::int64_t>(wait_ms, 60'000))) <= 0) return true;
  char buffer[16384];
  for (;;) {
    const ssize_t n = recv(fd_, buffer, sizeof buffer, MSG_DONTWAIT);
    if (n > 0) {
      for (ssize_t i = 0; i < n; ++i) Keep(buffer[i]);
      received_ += static_cast<std::size_t>(n);
      continue;
    }
    if (n == 0 || (errno != EAGAIN && errno != EINTR)) closed_ = true;
    break;
  }
  return !closed_;
}

std::optional<std::size_t> CallerLine::WaitForText(std::string_view text, std::size_t from, Clock::duration timeout) {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    const std::size_t at = plain_.find(text, from);
    if (at != std::string::npos) return at + text.size();
    const auto now = Clock::now();
    if (now >= deadline || !Pump(deadline - now)) {
      const std::size_t last = plain_.find(text, from);  // what came with the close
      if (last != std::string::npos) return last + text.size();
      return std::nullopt;
    }
  }
}

// The plain copy drops ESC [ ... final and two-byte ESC sequences.
void CallerLine::Keep(char byte) {
  constexpr char kEscape = 27;
  const auto value = static_cast<unsigned char>(byte);
  constexpr unsigned char kFirstFinal = 0x40, kLastFinal = 0x7E;
  if (escape_ == 0) {
    if (byte == kEscape) {
      escape_ = 1;
    } else {
      plain_ += byte;
    }
  } else if (escape_ == 1) {
    escape_ = byte == '[' ? 2 : 0;
  } else if (value >= kFirstFinal && value <= kLastFinal) {
    escape_ = 0;
  }
}

std::optional<DoorProcess> StartDoor(const std::string& door, const std::string& home, const std::string& drop_file,
                                     const std::string& log, std::string& error) {
  int ends[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) {
    error = std::string("socketpair: ") + std::strerror(errno);
    return std::nullopt;
  }
  std::vector<std::string> environment =
      Environment({"TOLVN_COM1=fd:" + std::to_string(kDoorLineFd), "TOLVN_CONSOLE=none"});
  std::vector<char*> envp = Pointers(environment);
  std::vector<std::string> args{door, drop_file};
  std::vector<char*> argp = Pointers(args);

  const pid_t pid = fork();
  if (pid < 0) {
    error = std::string("fork: ") + std::strerror(errno);
    close(ends[0]);
    close(ends[1]);
    return std::nullopt;
  }
  if (pid == 0) {
    const int in = open("/dev/null", O_RDONLY);
    const int out = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    if (in < 0 || out < 0 || dup2(in, 0) < 0 || dup2(out, 1) < 0 || dup2(out, 2) < 0) _exit(kExecFailed);
    if (in > 2) close(in);
    if (out > 2) close(out);
    // dup2 clears close-on-exec, except on a descriptor that is already there.
    if (ends[0] == kDoorLineFd) {
      if (fcntl(kDoorLineFd, F_SETFD, 0) != 0) _exit(kExecFailed);
    } else if (dup2(ends[0], kDoorLineFd) < 0) {
      _exit(kExecFailed);
    }
    if (chdir(home.c_str()) != 0) _exit(kExecFailed);
    execve(argp[0], argp.data(), envp.data());
    _exit(kExecFailed);
  }
  close(ends[0]);
  fcntl(ends[1], F_SETFL, fcntl(ends[1], F_GETFL) | O_NONBLOCK);
  return DoorProcess{pid, ends[1]};
}

pid_t StartProgram(const std::vector<std::string>& argv, const std::string& dir, const std::string& out) {
  std::vector<std::string> args = argv;
  std::vector<char*> argp = Pointers(args);
  const pid_t pid = fork();
  if (pid != 0) return pid;
  const int in = open("/dev/null", O_RDONLY);
  const int to = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  const int err = open("/dev/null", O_WRONLY);
  if (in < 0 || to < 0 || err < 0 || dup2(in, 0) < 0 || dup2(to, 1) < 0 || dup2(err, 2) < 0) _exit(kExecFailed);
  if (!dir.empty() && chdir(dir.c_str()) != 0) _exit(kExecFailed);
  execvp(argp[0], argp.data());
  _exit(kExecFailed);
}

std::optional<int> WaitForExit(pid_t pid, Clock::duration timeout, rusage* usage) {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    int status = 0;
    rusage own{};
    const pid_t done = wait4(pid, &status, WNOHANG, usage != nullptr ? usage : &own);
    if (done == pid) return status;
    if (done < 0 || Clock::now() >= deadline) return std::nullopt;
    usleep(2'000);
  }
}

void Reap(pid_t pid) {
  if (pid <= 0) return;
  if (WaitForExit(pid, std::chrono::milliseconds(0))) return;
  kill(pid, SIGTERM);
  if (WaitForExit(pid, std::chrono::seconds(3))) return;
  kill(pid, SIGKILL);
  WaitForExit(pid, std::chrono::seconds(3));
}

std::string DescribeStatus(std::optional<int> status) {
  if (!status) return "still running";
  if (WIFEXITED(*status)) return "exit code " + std::to_string(WEXITSTATUS(*status));
  if (WIFSIGNALED(*status)) return std::string("killed by signal ") + strsignal(WTERMSIG(*status));
  return "ended";
}

namespace {

std::optional<long> StatusKiB(const std::string& path, std::string_view key) {
  std::ifstream status(path);
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(key, 0) == 0) return std::strtol(line.c_str() + key.size(), nullptr, 10);
  }
  return std::nullopt;
}

}  // namespace

std::optional<long> PeakResidentKiB(pid_t pid) {
  return StatusKiB("/proc/" + std::to_string(pid) + "/status", "VmHWM:");
}

std::optional<long> OwnCopiedKiB() {
  const auto anonymous = StatusKiB("/proc/self/status", "RssAnon:");
  const auto shared = StatusKiB("/proc/self/status", "RssShmem:");
  if (!anonymous) return std::nullopt;
  return *anonymous + shared.value_or(0);
}

std::string DropFile(const std::string& name, int node, const std::string& bbs_directory) {
  std::vector<std::string> lines(34, "0");
  lines[1 - 1] = std::to_string(node);
  lines[2 - 1] = name;
  lines[5 - 1] = "38400";
  lines[6 - 1] = "1";
  lines[7 - 1] = "60";
  lines[9 - 1] = bbs_directory;
  lines[10 - 1] = "TRUE";
  lines[11 - 1] = "20";
  lines[16 - 1] = "3600";
  lines[24 - 1] = std::to_string(node);
  lines[31 - 1] = "Benchmark";
  lines[34 - 1] = "FALSE";
  std::string text;
  for (const std::string& line : lines) text += line + "\r\n";
  return text;
}

std::string Tail(const std::string& text, std::size_t count) {
  std::string tail = text.size() > count ? text.substr(text.size() - count) : text;
  for (char& c : tail) {
    if (static_cast<unsigned char>(c) < 32 && c != '\n') c = '.';
  }
  return tail;
}

std::size_t CountOf(std::string_view in, std::string_view text) {
  std::size_t count = 0;
  for (std::size_t at = in.find(text); at != std::string_view::npos; at = in.find(text, at + text.size())) ++count;
  return count;
}

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

std::string Fixed(double value, int decimals) {
  char text[64];
  std::snprintf(text, sizeof text, "%.*f", decimals, value);
  return text;
}

void Row(std::string_view figure, std::string_view value, std::string_view baseline, std::string_view ratio,
         std::string_view target, std::string_view verdict) {
  std::printf("ROW|%.*s|%.*s|%.*s|%.*s|%.*s|%.*s\n", static_cast<int>(figure.size()), figure.data(),
              static_cast<int>(value.size()), value.data(), static_cast<int>(baseline.size()), baseline.data(),
              static_cast<int>(ratio.size()), ratio.data(), static_cast<int>(target.size()), target.data(),
              static_cast<int>(verdict.size()), verdict.data());
  std::fflush(stdout);
}

}  // namespace bench
