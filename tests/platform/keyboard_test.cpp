#include "platform/keyboard.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/idle.h"
#include "platform/key_decoder.h"
#include "support/fake_clock.h"
#include "support/temp_dir.h"

namespace {

using platform::AsciiKeyOf;
using platform::ExtendedKey;
using platform::PcKey;
namespace Scan = platform::ScanCode;
using Keys = std::vector<PcKey>;
using namespace std::chrono_literals;

std::string Text(const Keys& keys) {
  std::string out = "[";
  for (const PcKey& k : keys) {
    if (out.size() > 1) out += ' ';
    out += std::to_string(k.ascii) + ":" + std::to_string(k.scan);
  }
  return out + "]";
}

Keys TakeAll() {
  Keys keys;
  while (platform::KeyAvailable()) keys.push_back(platform::TakeKey());
  return keys;
}

TEST(KeysForFifoLine, NamesTheKeysOfTheSysOp) {
  const struct {
    const char* name;
    std::string line;
    Keys expected;
  } rows[] = {
      {"F1", "F1", {ExtendedKey(59)}},
      {"F6", "F6", {ExtendedKey(64)}},
      {"F10 lower case", "f10", {ExtendedKey(68)}},
      {"F11 is no FIFO key", "F11", {}},
      {"F0", "F0", {}},
      {"Alt+F1", "ALT-F1", {ExtendedKey(104)}},
      {"Alt+F1 mixed case", "Alt-f1", {ExtendedKey(104)}},
      {"Alt+C", "ALT-C", {ExtendedKey(46)}},
      {"Alt+d lower case", "alt-d", {ExtendedKey(32)}},
      {"Alt+W", "ALT-W", {ExtendedKey(17)}},
      {"Alt+Q first of its row", "ALT-Q", {ExtendedKey(16)}},
      {"Alt+M last letter row", "ALT-M", {ExtendedKey(50)}},
      {"Alt+digit unknown", "ALT-1", {}},
      {"Alt alone", "ALT-", {}},
      {"Alt with two letters", "ALT-CD", {}},
      {"Home", "HOME", {ExtendedKey(71)}},
      {"End with blanks around", "  end\t ", {ExtendedKey(79)}},
      {"Enter", "ENTER", {AsciiKeyOf(13)}},
      {"Esc", "esc", {AsciiKeyOf(27)}},
      {"Backspace", "BackSpace", {AsciiKeyOf(8)}},
      {"text", "text:abc", {AsciiKeyOf('a'), AsciiKeyOf('b'), AsciiKeyOf('c')}},
      {"text keeps its blanks and case",
       "TEXT:Hi there ",
       {AsciiKeyOf('H'), AsciiKeyOf('i'), AsciiKeyOf(' '), AsciiKeyOf('t'), AsciiKeyOf('h'), AsciiKeyOf('e'),
        AsciiKeyOf('r'), AsciiKeyOf('e'), AsciiKeyOf(' ')}},
      {"text after leading blanks", "  text:x", {AsciiKeyOf('x')}},
      {"text that names a key is text", "text:F6", {AsciiKeyOf('F'), AsciiKeyOf('6')}},
      {"text in UTF-8", "text:\xc3\xa9", {AsciiKeyOf(130)}},
      {"text with a character code page 437 lacks", "text:\xe2\x82\xac", {}},
      {"empty text", "text:", {}},
      {"empty line", "", {}},
      {"unknown word", "BOGUS", {}},
      {"key with more after it", "F6 please", {}},
      {"key name run on", "HOMEX", {}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(Text(platform::KeysForFifoLine(row.line)), Text(row.expected));
  }
}

class KeyboardTest : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::StopKeyboard();
    platform::ClearKeyBuffer();
  }
  void TearDown() override {
    platform::StopKeyboard();
    platform::ClearKeyBuffer();
  }
};

// Distinct keys for a numbered position.
PcKey NumberedKey(std::size_t i) {
  return PcKey{static_cast<std::uint8_t>(i & 0xFF), static_cast<std::uint8_t>(i >> 8)};
}

TEST_F(KeyboardTest, BufferHoldsItsCapacityAndDropsBeyond) {
  const std::size_t pushed = platform::kKeyBufferSize + 40;
  for (std::size_t i = 0; i < pushed; ++i) platform::PushKey(NumberedKey(i));
  Keys expected;
  for (std::size_t i = 0; i < platform::kKeyBufferSize; ++i) expected.push_back(NumberedKey(i));
  EXPECT_EQ(Text(TakeAll()), Text(expected));
  EXPECT_FALSE(platform::KeyAvailable());
}

TEST_F(KeyboardTest, APastedLineAndItsEnterFitTheBuffer) {
  for (int i = 0; i < 255; ++i) platform::PushKey(AsciiKeyOf('x'));
  platform::PushKey(AsciiKeyOf(13));
  const Keys keys = TakeAll();
  ASSERT_EQ(keys.size(), 256u);
  EXPECT_EQ(keys.back(), AsciiKeyOf(13));
}

TEST_F(KeyboardTest, ClearKeyBufferDropsWaitingKeys) {
  platform::PushKey(AsciiKeyOf('a'));
  platform::PushKey(ExtendedKey(Scan::F6));
  platform::ClearKeyBuffer();
  EXPECT_FALSE(platform::KeyAvailable());
}

class FifoKeyboardTest : public KeyboardTest {
 protected:
  std::string Fifo() const { return dir_.File("keys"); }

  // A writer as a script or a SysOp's echo would be: opened, written, closed.
  void WriteLines(const std::string& text) const {
    const int fd = ::open(Fifo().c_str(), O_WRONLY | O_NONBLOCK);
    ASSERT_GE(fd, 0) << "no reader holds the FIFO open";
    ASSERT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    ::close(fd);
  }

  testing_support::TempDir dir_;
};

TEST_F(FifoKeyboardTest, CreatesAMissingFifo) {
  platform::StartKeyboard(-1, Fifo());
  struct stat st {};
  ASSERT_EQ(::stat(Fifo().c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
}

TEST_F(FifoKeyboardTest, LinesBecomeKeysAcrossWritersThatComeAndGo) {
  platform::StartKeyboard(-1, Fifo());
  WriteLines("F6\nHOME\n");
  EXPECT_EQ(Text(TakeAll()), Text({ExtendedKey(Scan::F6), ExtendedKey(Scan::Home)}));

  // The first writer has closed; the FIFO still has a reader and no end of input.
  EXPECT_FALSE(platform::KeyAvailable());
  WriteLines("text:ok\r\nBOGUS\nEND\r\n");
  EXPECT_EQ(Text(TakeAll()), Text({AsciiKeyOf('o'), AsciiKeyOf('k'), ExtendedKey(Scan::End)}));
}

TEST_F(FifoKeyboardTest, APartialLineWaitsForItsNewline) {
  platform::StartKeyboard(-1, Fifo());
  WriteLines("AL");
  EXPECT_FALSE(platform::KeyAvailable());
  WriteLines("T-D");
  EXPECT_FALSE(platform::KeyAvailable());
  WriteLines("\nF7");
  EXPECT_EQ(Text(TakeAll()), Text({ExtendedKey(Scan::AltD)}));
  WriteLines("\n");
  EXPECT_EQ(Text(TakeAll()), Text({ExtendedKey(Scan::F7)}));
}

TEST_F(FifoKeyboardTest, AnOverlongLineIsDroppedUpToItsNewline) {
  platform::StartKeyboard(-1, Fifo());
  WriteLines("text:" + std::string(5000, 'x') + "\nF10\n");
  EXPECT_EQ(Text(TakeAll()), Text({ExtendedKey(Scan::F10)}));
}

TEST_F(FifoKeyboardTest, StopKeyboardLetsGoOfTheFifo) {
  platform::StartKeyboard(-1, Fifo());
  platform::StopKeyboard();
  // Without a reader a non-blocking writer cannot even open it.
  EXPECT_LT(::open(Fifo().c_str(), O_WRONLY | O_NONBLOCK), 0);
  EXPECT_FALSE(platform::KeyAvailable());
}

TEST_F(FifoKeyboardTest, APathThatIsNoFifoIsLeftAlone) {
  dir_.Write("keys", "F6\n");
  platform::StartKeyboard(-1, Fifo());
  EXPECT_FALSE(platform::KeyAvailable());
  EXPECT_EQ(dir_.Read("keys"), "F6\n");
}

// Writes a line to the key FIFO at the first wait of Idle, so the key comes
// only once TakeKey is waiting for it. A TakeKey that never idles gets it all
// the same after a while, from a thread, and so returns instead of hanging.
class LineAtFirstWait final : public platform::IdleSource {
 public:
  LineAtFirstWait(int writer, std::string line)
      : writer_(writer), line_(std::move(line)), fallback_([this] {
          const auto give_up = std::chrono::steady_clock::now() + 10s;
          while (!written_ && std::chrono::steady_clock::now() < give_up) std::this_thread::sleep_for(10ms);
          Write();
        }) {
    platform::AddIdleSource(this);
  }
  ~LineAtFirstWait() override {
    platform::RemoveIdleSource(this);
    fallback_.join();
  }
  LineAtFirstWait(const LineAtFirstWait&) = delete;
  LineAtFirstWait& operator=(const LineAtFirstWait&) = delete;

  int PollFd() const override { return -1; }
  short PollEvents() const override { return 0; }
  void BeforeWait() override { Write(); }
  void OnPoll(short) override {}

 private:
  void Write() {
    if (written_.exchange(true)) return;
    EXPECT_EQ(::write(writer_, line_.data(), line_.size()), static_cast<ssize_t>(line_.size()));
  }

  int writer_;
  std::string line_;
  std::atomic<bool> written_{false};
  std::thread fallback_;
};

TEST_F(FifoKeyboardTest, TakeKeyWaitsThroughIdleUntilAKeyComes) {
  platform::StartKeyboard(-1, Fifo());
  const int writer = ::open(Fifo().c_str(), O_WRONLY | O_NONBLOCK);
  ASSERT_GE(writer, 0);
  const std::uint64_t idles_before = platform::IdleCount();
  {
    LineAtFirstWait later(writer, "ALT-C\n");
    EXPECT_EQ(platform::TakeKey(), ExtendedKey(Scan::AltC));
  }
  ::close(writer);
  EXPECT_GT(platform::IdleCount(), idles_before);
}

// A terminal: the test writes to the master side what a terminal would send.
class TerminalKeyboardTest : public KeyboardTest {
 protected:
  void SetUp() override {
    KeyboardTest::SetUp();
    ASSERT_EQ(::openpty(&master_, &slave_, nullptr, nullptr, nullptr), 0);
    termios raw{};
    ASSERT_EQ(::tcgetattr(slave_, &raw), 0);
    ::cfmakeraw(&raw);
    ASSERT_EQ(::tcsetattr(slave_, TCSANOW, &raw), 0);
    platform::StartKeyboard(slave_, "");
  }
  void TearDown() override {
    KeyboardTest::TearDown();
    if (master_ >= 0) ::close(master_);
    ::close(slave_);
  }

  // Sends bytes and waits until the terminal side can read them.
  void Type(const std::string& bytes) {
    ASSERT_EQ(::write(master_, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    pollfd p{slave_, POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 2000), 1);
  }

  // The keys that are there once all of `count` have arrived (the pty may
  // hand the bytes over in more than one piece).
  Keys Receive(std::size_t count) {
    Keys keys;
    for (int tries = 0; tries < 200 && keys.size() < count; ++tries) {
      while (platform::KeyAvailable()) keys.push_back(platform::TakeKey());
      if (keys.size() < count) {
        pollfd p{slave_, POLLIN, 0};
        ::poll(&p, 1, 10);
      }
    }
    return keys;
  }

  testing_support::FakeClock clock_;
  int master_ = -1;
  int slave_ = -1;
};

TEST_F(TerminalKeyboardTest, SequencesBecomePcKeys) {
  Type("\x1b[17~a\x1bOP\x1b[1;3P\xc3\xa9\x7f");
  EXPECT_EQ(Text(Receive(6)), Text({ExtendedKey(Scan::F6), AsciiKeyOf('a'), ExtendedKey(Scan::F1),
                                    ExtendedKey(Scan::AltF1), AsciiKeyOf(130), AsciiKeyOf(8)}));
}

TEST_F(TerminalKeyboardTest, ASequenceSplitAcrossReadsIsJoined) {
  Type("\x1b[1");
  EXPECT_FALSE(platform::KeyAvailable());
  Type("8~");
  EXPECT_EQ(Text(Receive(1)), Text({ExtendedKey(Scan::F7)}));
}

TEST_F(TerminalKeyboardTest, ALoneEscapeIsSettledWhenItsTimeHasPassed) {
  Type("\x1b");
  EXPECT_FALSE(platform::KeyAvailable());
  clock_.Advance(platform::kEscapeTimeout - 1ms);
  EXPECT_FALSE(platform::KeyAvailable());
  clock_.Advance(1ms);
  EXPECT_EQ(Text(TakeAll()), Text({AsciiKeyOf(27)}));
}

TEST_F(TerminalKeyboardTest, EscapeThenALetterAfterTheTimeOutIsNoAltKey) {
  Type("\x1b");
  EXPECT_FALSE(platform::KeyAvailable());
  clock_.Advance(platform::kEscapeTimeout + 10ms);
  Type("x");
  EXPECT_EQ(Text(Receive(2)), Text({AsciiKeyOf(27), AsciiKeyOf('x')}));
}

TEST_F(TerminalKeyboardTest, EscapeAndALetterTogetherAreAlt) {
  Type("\x1bw");
  EXPECT_EQ(Text(Receive(1)), Text({ExtendedKey(Scan::AltW)}));
}

TEST_F(TerminalKeyboardTest, AHungUpTerminalGivesNoMoreKeys) {
  ::close(master_);
  master_ = -1;
  EXPECT_FALSE(platform::KeyAvailable());
  platform::Idle(std::chrono::milliseconds{0});
  EXPECT_FALSE(platform::KeyAvailable());
}

}  // namespace
