#include "support/caller_line.h"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

namespace {

using testing_support::CallerLine;
namespace telnet = testing_support::telnet;

// The program's end of a telnet line to a CallerLine: what it writes, and
// what the caller typed, read up to a given text.
class ProgramEnd {
 public:
  explicit ProgramEnd(int fd) : fd_(fd) {}
  ~ProgramEnd() { Close(); }

  void Write(std::string_view bytes) const {
    while (!bytes.empty()) {
      const ssize_t n = send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
  }

  // What came from the caller up to and with `text`; all of it when the line ends first.
  std::string ReadThrough(std::string_view text) {
    while (got_.find(text) == std::string::npos) {
      char c = 0;
      if (recv(fd_, &c, 1, 0) != 1) break;
      got_.push_back(c);
    }
    const std::size_t end = got_.find(text);
    const std::size_t length = end == std::string::npos ? got_.size() : end + text.size();
    std::string through = got_.substr(0, length);
    got_.erase(0, length);
    return through;
  }

  void Close() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
  std::string got_;
};

// The caller answers the program's offer of ECHO with DO ECHO as it reads it:
// once that answer is in, the caller has read everything sent before the offer.
const std::string kWillEcho{static_cast<char>(telnet::Iac), static_cast<char>(telnet::Will),
                            static_cast<char>(telnet::Echo)};
const std::string kDoEcho{static_cast<char>(telnet::Iac), static_cast<char>(telnet::Do),
                          static_cast<char>(telnet::Echo)};
constexpr std::string_view kPrompt = "Take it <Y/n>? ";

class CallerLineTest : public testing::Test {
 protected:
  void SetUp() override {
    int ends[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
    caller_.Attach(ends[0], /*telnet=*/true);
    program_.emplace(ends[1]);
  }
  void TearDown() override {
    if (program_thread_.joinable()) program_thread_.join();
  }

  CallerLine caller_;
  std::optional<ProgramEnd> program_;
  std::thread program_thread_;
};

// An old copy of the prompt does not count, and a key is typed once however
// long its answer takes: longer than the resend interval of a pressed key.
TEST_F(CallerLineTest, AnswerPromptTypesOnceAfterANewCopyOfThePrompt) {
  program_->Write(std::string(kPrompt) + "old answer\r\n");
  const std::optional<std::size_t> from = caller_.WaitFor("old answer\r\n");
  ASSERT_TRUE(from);

  std::string before_prompt, after_prompt;
  program_thread_ = std::thread([&] {
    program_->Write("more output " + kWillEcho);
    before_prompt = program_->ReadThrough(kDoEcho);
    program_->Write(std::string(kPrompt));
    after_prompt = program_->ReadThrough("Y");
    std::this_thread::sleep_for(testing_support::kResendInterval + std::chrono::milliseconds(500));
    program_->Write(" Yes\r\n");
  });
  const std::optional<std::size_t> answered = caller_.AnswerPrompt(kPrompt, "Y", *from, " Yes");
  if (!answered) caller_.HangUp();  // the program may still wait for the key
  program_thread_.join();
  ASSERT_TRUE(answered);
  EXPECT_EQ(caller_.data().substr(*answered - 4, 4), " Yes");
  EXPECT_EQ(before_prompt, kDoEcho) << "typed before the prompt came";
  EXPECT_EQ(after_prompt, "Y");

  // Everything the caller typed after the answer came: only what follows.
  caller_.Send("#");
  EXPECT_EQ(program_->ReadThrough("#"), "#") << "the key was typed again";
}

// A missing answer fails the step with the answer looked for and what came.
TEST_F(CallerLineTest, AnswerPromptFailsWithWhatArrivedWhenTheAnswerDoesNotCome) {
  program_thread_ = std::thread([&] {
    program_->Write(std::string(kPrompt));
    program_->ReadThrough("N");
    program_->Write(" Maybe\r\n");
    program_->Close();
  });
  std::optional<std::size_t> answered;
  EXPECT_NONFATAL_FAILURE(answered = caller_.AnswerPrompt(kPrompt, "N", 0, " No"),
                          "no answer \" No\" to \"N\" typed once at \"Take it <Y/n>? \"; what arrived: "
                          "Take it <Y/n>?  Maybe\\x0D\\x0A");
  EXPECT_FALSE(answered);
}

}  // namespace
