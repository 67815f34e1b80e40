#include "platform/display.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "platform/cp437.h"
#include "platform/exit_chain.h"
#include "platform/idle.h"
#include "platform/video.h"

#include "support/bytes.h"
#include "support/temp_dir.h"

namespace {

using platform::Cell;
using platform::ConsoleKind;
using platform::Video;
using testing_support::ReadFile;
using testing_support::TempDir;
using testing_support::Visible;

// ---------------------------------------------------------------------------
// Choosing the console

TEST(ChooseConsole, FollowsTheSettingAndTheDefaultRule) {
  struct Row {
    const char* name;
    const char* setting;
    bool stdin_tty, stdout_tty, caller_on_stdio;
    ConsoleKind kind;
    const char* path;
    bool error;
  };
  const Row rows[] = {
      {"default: a terminal on both and no caller on stdio", "", true, true, false, ConsoleKind::Tty, "", false},
      {"default: a caller on stdio never sees the screen", "", true, true, true, ConsoleKind::None, "", false},
      {"default: standard input is not a terminal", "", false, true, false, ConsoleKind::None, "", false},
      {"default: standard output is not a terminal", "", true, false, false, ConsoleKind::None, "", false},
      {"none", "none", true, true, false, ConsoleKind::None, "", false},
      {"NONE in capitals", "NONE", true, true, false, ConsoleKind::None, "", false},
      {"tty on a terminal", "tty", true, true, false, ConsoleKind::Tty, "", false},
      {"tty without a terminal cannot be honoured", "tty", false, false, false, ConsoleKind::None, "", true},
      {"tty while the caller is on stdio cannot be honoured", "tty", true, true, true, ConsoleKind::None, "", true},
      {"a path, whatever stdio is", "/dev/pts/7", false, false, true, ConsoleKind::Path, "/dev/pts/7", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const platform::ConsoleChoice choice =
        platform::ChooseConsole(row.setting, row.stdin_tty, row.stdout_tty, row.caller_on_stdio);
    EXPECT_EQ(static_cast<int>(choice.kind), static_cast<int>(row.kind));
    EXPECT_EQ(choice.path, row.path);
    EXPECT_EQ(!choice.error.empty(), row.error) << "error: " << choice.error;
  }
}

TEST(DisplaySettings, ComeFromTheEnvironment) {
  ::setenv("TOLVN_CONSOLE", "/dev/tty9", 1);
  ::setenv("TOLVN_SCREEN", "/tmp/screen.txt", 1);
  ::unsetenv("TOLVN_KEYS");
  const platform::DisplaySettings s = platform::DisplaySettingsFromEnvironment();
  EXPECT_EQ(s.console, "/dev/tty9");
  EXPECT_EQ(s.screen_copy, "/tmp/screen.txt");
  EXPECT_EQ(s.keys_fifo, "");
  ::unsetenv("TOLVN_CONSOLE");
  ::unsetenv("TOLVN_SCREEN");
}

// ---------------------------------------------------------------------------
// A model terminal: applies what the renderer sends and records which cells
// were written, so a test sees exactly what reached the screen.

class ModelTerminal {
 public:
  // A terminal of `rows` x `columns` cells, blank.
  explicit ModelTerminal(int rows = platform::kScreenRows, int columns = platform::kScreenColumns)
      : rows_(rows),
        columns_(columns),
        screen(static_cast<std::size_t>(rows), std::vector<Cell>(static_cast<std::size_t>(columns))) {
    for (int c = 0; c < 256; ++c) glyph_to_code_[std::string(platform::Cp437Glyph(static_cast<unsigned char>(c)))] =
        static_cast<std::uint8_t>(c);
  }

  // Applies `bytes`; false (with `problem` set) on anything it does not understand.
  bool Apply(const std::string& bytes) {
    std::size_t i = 0;
    while (i < bytes.size()) {
      const auto c = static_cast<unsigned char>(bytes[i]);
      if (c == 0x1B) {
        if (!Sequence(bytes, i)) return false;
      } else if (c == '\a') {
        ++bells;
        ++i;
      } else {
        std::size_t length = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
        const auto found = glyph_to_code_.find(bytes.substr(i, length));
        if (found == glyph_to_code_.end()) return Fail("not a code page 437 glyph at byte " + std::to_string(i));
        if (row < 0 || column < 0) return Fail("a glyph written at an unknown position");
        screen[static_cast<std::size_t>(row)][static_cast<std::size_t>(column)] = Cell{found->second, attribute};
        written.emplace_back(row, column);
        if (column < columns_ - 1) ++column;  // autowrap is off
        i += length;
      }
    }
    return true;
  }

  const int rows_, columns_;
  std::vector<std::vector<Cell>> screen;
  std::vector<std::pair<int, int>> written;
  std::uint8_t attribute = 0x07;
  int row = -1, column = -1;
  int sgr_count = 0, bells = 0, erases = 0;
  std::string problem;

  // Row `r` as text: the characters of its cells.
  std::string RowText(int r) const {
    std::string text;
    for (const Cell& cell : screen[static_cast<std::size_t>(r)]) text += static_cast<char>(cell.character);
    return text;
  }

 private:
  bool Fail(std::string why) {
    problem = std::move(why);
    return false;
  }

  // ESC [ params final
  bool Sequence(const std::string& bytes, std::size_t& i) {
    if (i + 1 >= bytes.size() || bytes[i + 1] != '[') return Fail("ESC not followed by [");
    std::size_t j = i + 2;
    std::string params;
    auto in_parameters = [](char c) { return std::isdigit(static_cast<unsigned char>(c)) || c == ';' || c == '?'; };
    while (j < bytes.size() && in_parameters(bytes[j])) params += bytes[j++];
    if (j >= bytes.size()) return Fail("unfinished sequence");
    const char final = bytes[j];
    i = j + 1;
    std::vector<int> values;
    std::size_t start = 0;
    if (!params.empty() && params[0] != '?') {
      while (start <= params.size()) {
        const std::size_t end = params.find(';', start);
        values.push_back(std::atoi(params.substr(start, end - start).c_str()));
        if (end == std::string::npos) break;
        start = end + 1;
      }
    }
    if (final == 'H') {
      if (values.size() != 2) return Fail("cursor move without row and column");
      row = values[0] - 1;
      column = values[1] - 1;
      if (row < 0 || row >= rows_ || column < 0 || column >= columns_) return Fail("cursor move off the screen");
      return true;
    }
    if (final == 'J' && values == std::vector<int>{2}) {  // erase the whole terminal, in the current colours
      ++erases;
      for (auto& cells : screen) std::fill(cells.begin(), cells.end(), Cell{' ', attribute});
      return true;
    }
    if (final == 'm') {
      ++sgr_count;
      return Sgr(values);
    }
    if (final == 'J' || final == 'h' || final == 'l') return true;  // screen modes and the first clear
    return Fail(std::string("unexpected final character ") + final);
  }

  bool Sgr(const std::vector<int>& values) {
    // ANSI colour order: black, red, green, yellow, blue, magenta, cyan, white.
    static constexpr std::uint8_t kPcOfAnsi[8] = {0, 4, 2, 6, 1, 5, 3, 7};
    if (values.empty() || values[0] != 0) return Fail("SGR without a reset first");
    std::uint8_t a = 0x07;
    for (std::size_t k = 1; k < values.size(); ++k) {
      const int v = values[k];
      if (v >= 30 && v <= 37) a = static_cast<std::uint8_t>((a & 0xF0) | kPcOfAnsi[v - 30]);
      else if (v >= 90 && v <= 97) a = static_cast<std::uint8_t>((a & 0xF0) | 0x08 | kPcOfAnsi[v - 90]);
      else if (v >= 40 && v <= 47) a = static_cast<std::uint8_t>((a & 0x8F) | (kPcOfAnsi[v - 40] << 4));
      else if (v == 5) a = static_cast<std::uint8_t>(a | 0x80);
      else return Fail("unexpected SGR value " + std::to_string(v));
    }
    attribute = a;
    return true;
  }

  std::map<std::string, std::uint8_t> glyph_to_code_;
};

std::string Render(platform::TtyRenderer& renderer, const Video& video) {
  std::string out;
  renderer.Render(video, out);
  return out;
}

void ExpectModelShows(const ModelTerminal& model, const Video& video) {
  int differing = 0;
  for (int r = 0; r < platform::kScreenRows; ++r) {
    for (int c = 0; c < platform::kScreenColumns; ++c) {
      if (!(model.screen[static_cast<std::size_t>(r)][static_cast<std::size_t>(c)] == video.At(r, c)) &&
          ++differing <= 5) {
        ADD_FAILURE() << "cell at row " << r << " column " << c << " differs";
      }
    }
  }
  EXPECT_EQ(model.row, video.cursor_row());
  EXPECT_EQ(model.column, video.cursor_column());
}

TEST(AttributeSgr, MapsPcColoursToAnsi) {
  struct Row {
    std::uint8_t attribute;
    const char* sgr;
  };
  const Row rows[] = {
      {0x07, "\033[0;37;40m"},    {0x1E, "\033[0;93;44m"},    {0x01, "\033[0;34;40m"},
      {0x02, "\033[0;32;40m"},    {0x03, "\033[0;36;40m"},    {0x04, "\033[0;31;40m"},
      {0x05, "\033[0;35;40m"},    {0x06, "\033[0;33;40m"},    {0x08, "\033[0;90;40m"},
      {0x70, "\033[0;30;47m"},    {0x4F, "\033[0;97;41m"},    {0x8C, "\033[0;91;40;5m"},
      {0xF0, "\033[0;30;47;5m"},  {0x3B, "\033[0;96;46m"},    {0x5D, "\033[0;95;45m"},
      {0x62, "\033[0;32;43m"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(testing::Message() << "attribute " << std::hex << static_cast<int>(row.attribute));
    EXPECT_EQ(platform::AttributeSgr(row.attribute), row.sgr);
  }
}

class TtyRendererTest : public testing::Test {
 protected:
  // The first render: everything, after which the model shows the screen.
  void SetUp() override {
    video_.Put(0, 0, Cell{0xC9, 0x1F});  // a frame corner
    video_.Put(0, 1, Cell{0xCD, 0x1F});
    video_.Put(10, 20, Cell{'x', 0x8C});
    video_.SetCursor(3, 7);
    ASSERT_TRUE(model_.Apply(Render(renderer_, video_))) << model_.problem;
    model_.written.clear();
  }

  Video video_;
  platform::TtyRenderer renderer_;
  ModelTerminal model_;
};

TEST_F(TtyRendererTest, FirstRenderPaintsEveryCellAndTheCursor) {
  platform::TtyRenderer fresh;
  ModelTerminal model;
  const std::string out = Render(fresh, video_);
  ASSERT_TRUE(model.Apply(out)) << model.problem;
  EXPECT_EQ(model.written.size(), static_cast<std::size_t>(platform::kScreenRows * platform::kScreenColumns));
  ExpectModelShows(model, video_);
  EXPECT_NE(out.find("\xe2\x95\x94\xe2\x95\x90"), std::string::npos) << "the frame as UTF-8";
  EXPECT_EQ(model.sgr_count, 4) << "an SGR only where the attribute changes";
}

TEST_F(TtyRendererTest, AnUnchangedScreenSendsNothing) {
  EXPECT_EQ(Render(renderer_, video_), "");
  video_.Touch();  // announced, but nothing differs
  EXPECT_EQ(Render(renderer_, video_), "");
}

TEST_F(TtyRendererTest, OneChangedCellIsSentWithItsSgrAndTheCursorGoesBack) {
  video_.Put(2, 4, Cell{'A', 0x1E});
  EXPECT_EQ(Render(renderer_, video_), "\033[3;5H\033[0;93;44mA\033[4;8H");
}

TEST_F(TtyRendererTest, ACursorMoveAloneSendsOnlyTheMove) {
  video_.SetCursor(24, 79);
  EXPECT_EQ(Render(renderer_, video_), "\033[25;80H");
}

TEST_F(TtyRendererTest, ExactlyTheChangedCellsAreResent) {
  const std::set<std::pair<int, int>> changed = {{0, 1}, {0, 2}, {5, 79}, {6, 0}, {24, 79}, {12, 40}};
  video_.Put(0, 1, Cell{0xBB, 0x1F});  // character only
  video_.Put(0, 2, Cell{' ', 0x70});   // attribute only
  video_.Put(5, 79, Cell{0xB0, 0x07});
  video_.Put(6, 0, Cell{0xDB, 0x4F});
  video_.Put(24, 79, Cell{0x01, 0x07});
  video_.Put(12, 40, Cell{0x82, 0x0A});
  video_.Put(13, 13, video_.At(13, 13));  // written again unchanged: not sent
  ASSERT_TRUE(model_.Apply(Render(renderer_, video_))) << model_.problem;
  const std::set<std::pair<int, int>> sent(model_.written.begin(), model_.written.end());
  EXPECT_EQ(sent, changed);
  EXPECT_EQ(model_.written.size(), changed.size()) << "each sent once";
  ExpectModelShows(model_, video_);
}

TEST_F(TtyRendererTest, InvalidateRepaintsEverything) {
  renderer_.Invalidate();
  ModelTerminal blank;  // a terminal that lost what it showed
  ASSERT_TRUE(blank.Apply(Render(renderer_, video_))) << blank.problem;
  EXPECT_EQ(blank.written.size(), static_cast<std::size_t>(platform::kScreenRows * platform::kScreenColumns));
  ExpectModelShows(blank, video_);
}

TEST_F(TtyRendererTest, AScrolledScreenEndsUpRightOnTheTerminal) {
  for (int i = 0; i < 30; ++i) {
    for (char c : std::string("line ") + std::to_string(i) + "\r\n") video_.BiosTeletype(static_cast<std::uint8_t>(c));
  }
  ASSERT_TRUE(model_.Apply(Render(renderer_, video_))) << model_.problem;
  ExpectModelShows(model_, video_);
}

// ---------------------------------------------------------------------------
// A terminal of another size than the screen

// A screen whose every cell tells its place: 'A' + row, in a colour that
// changes with the column.
Video PlacesScreen(int cursor_row, int cursor_column) {
  Video video;
  for (int r = 0; r < platform::kScreenRows; ++r) {
    for (int c = 0; c < platform::kScreenColumns; ++c) {
      video.Put(r, c, Cell{static_cast<std::uint8_t>('A' + r), static_cast<std::uint8_t>(1 + c % 15)});
    }
  }
  video.SetCursor(cursor_row, cursor_column);
  return video;
}

// Where a terminal of `rows` x `columns` shows the screen: screen rows from
// `first_row` on, as many as fit above its last row, and on that row `notice`
// (cut to the terminal's width) in black on grey; "" is a terminal that shows
// the whole screen at its top left.
void ExpectTerminalShows(const ModelTerminal& model, const Video& video, int rows, int columns, int first_row,
                         const std::string& notice) {
  const int shown_rows = notice.empty() ? platform::kScreenRows : std::min(rows - 1, platform::kScreenRows);
  const int shown_columns = std::min(columns, platform::kScreenColumns);
  int differing = 0;
  for (int t = 0; t < shown_rows; ++t) {
    for (int c = 0; c < shown_columns; ++c) {
      if (!(model.screen[static_cast<std::size_t>(t)][static_cast<std::size_t>(c)] == video.At(first_row + t, c)) &&
          ++differing <= 5) {
        ADD_FAILURE() << "terminal row " << t << " column " << c << " is not screen row " << first_row + t;
      }
    }
  }
  if (notice.empty()) {
    EXPECT_EQ(model.written.size(), static_cast<std::size_t>(platform::kScreenRows * platform::kScreenColumns));
  } else {
    std::string expected = notice.substr(0, static_cast<std::size_t>(columns));
    expected.resize(static_cast<std::size_t>(columns), ' ');
    EXPECT_EQ(model.RowText(rows - 1), expected);
    EXPECT_EQ(model.screen[static_cast<std::size_t>(rows - 1)][0].attribute, 0x70);
  }
  if (shown_rows > 0) {
    EXPECT_EQ(model.row, video.cursor_row() - first_row);
    EXPECT_EQ(model.column, std::min(video.cursor_column(), shown_columns - 1));
  }
}

TEST(TtyRendererSize, ATerminalShowsWhatFitsAndSaysSoOnItsLastRow) {
  struct Row {
    const char* name;
    int rows, columns;  // the terminal's size as it reports it
    int cursor_row, cursor_column;
    int first_row;      // the screen row on the terminal's first row
    std::string notice;
  };
  const Row rows[] = {
      {"80x25 shows the whole screen", 25, 80, 24, 79, 0, ""},
      {"a size not reported counts as 80x25", 0, 0, 24, 79, 0, ""},
      {"a larger terminal shows the whole screen at its top left", 40, 132, 24, 79, 0, ""},
      {"80x24 with the cursor in the top rows shows them", 24, 80, 22, 5, 0,
       "Terminal 80x24 is smaller than the 80x25 screen: rows 1-23 shown"},
      {"80x24 with the cursor on row 24 shows the rows up to it", 24, 80, 23, 0, 1,
       "Terminal 80x24 is smaller than the 80x25 screen: rows 2-24 shown"},
      {"80x24 with the cursor on row 25", 24, 80, 24, 79, 2,
       "Terminal 80x24 is smaller than the 80x25 screen: rows 3-25 shown"},
      {"a narrow terminal shows the first columns", 26, 60, 10, 70, 0,
       "Terminal 60x26 is smaller than the 80x25 screen: rows 1-25, columns 1-60 shown"},
      {"wide but short", 10, 132, 24, 40, 16,
       "Terminal 132x10 is smaller than the 80x25 screen: rows 17-25 shown"},
      {"one row: only the notice", 1, 30, 3, 3, 0, "Terminal 30x1 is smaller than the 80x25 screen"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const Video video = PlacesScreen(row.cursor_row, row.cursor_column);
    platform::TtyRenderer renderer;
    renderer.SetTerminalSize(row.rows, row.columns);
    const bool reported = row.rows > 0;
    ModelTerminal model(reported ? row.rows : platform::kScreenRows, reported ? row.columns : platform::kScreenColumns);
    ASSERT_TRUE(model.Apply(Render(renderer, video))) << model.problem;
    ExpectTerminalShows(model, video, model.rows_, model.columns_, row.first_row, row.notice);
    EXPECT_EQ(model.erases, 0) << "a first paint erases nothing";
  }
}

TEST(TtyRendererSize, TheViewFollowsTheCursorAndSendsOnlyChangesWhileItStays) {
  Video video = PlacesScreen(24, 0);
  platform::TtyRenderer renderer;
  renderer.SetTerminalSize(24, 80);
  ModelTerminal model(24, 80);
  ASSERT_TRUE(model.Apply(Render(renderer, video))) << model.problem;

  video.Put(10, 5, Cell{'x', 0x1E});
  EXPECT_EQ(Render(renderer, video), "\033[9;6H\033[0;93;44mx\033[23;1H")
      << "screen rows 11 and 25 are the terminal's 9 and 23";

  video.SetCursor(2, 0);  // back in the top rows (a cleared window)
  model.written.clear();
  ASSERT_TRUE(model.Apply(Render(renderer, video))) << model.problem;
  EXPECT_EQ(model.written.size(), 23u * 80u + 80u) << "the rows shown and the notice painted afresh";
  ExpectTerminalShows(model, video, 24, 80, 0, "Terminal 80x24 is smaller than the 80x25 screen: rows 1-23 shown");
}

TEST(TtyRendererSize, ANewSizeErasesTheTerminalAndPaintsWhatFitsNow) {
  const Video video = PlacesScreen(24, 79);
  platform::TtyRenderer renderer;
  renderer.SetTerminalSize(25, 80);
  ASSERT_FALSE(Render(renderer, video).empty());

  renderer.SetTerminalSize(25, 80);
  EXPECT_EQ(Render(renderer, video), "") << "the same size again changes nothing";

  struct Step {
    const char* name;
    int rows, columns, first_row;
    std::string notice;
  };
  const Step steps[] = {
      {"shrunk to 80x24", 24, 80, 2, "Terminal 80x24 is smaller than the 80x25 screen: rows 3-25 shown"},
      {"shrunk to 70x24", 24, 70, 2, "Terminal 70x24 is smaller than the 80x25 screen: rows 3-25, columns 1-70 shown"},
      {"grown back to 80x25", 25, 80, 0, ""},
      {"grown to 100x30", 30, 100, 0, ""},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    renderer.SetTerminalSize(step.rows, step.columns);
    const std::string out = Render(renderer, video);
    EXPECT_EQ(out.rfind("\033[0m\033[2J", 0), 0u) << "erased first";
    ModelTerminal model(step.rows, step.columns);  // what the terminal kept, erased anyway
    ASSERT_TRUE(model.Apply(out)) << model.problem;
    ExpectTerminalShows(model, video, step.rows, step.columns, step.first_row, step.notice);
  }
}

// ---------------------------------------------------------------------------
// The text copy

TEST(ScreenText, HoldsTwentyFiveLinesOfGlyphsWithTrailingBlanksCut) {
  Video video;
  const std::uint8_t frame[] = {0xC9, 0xCD, 0xCD, 0xBB};
  for (int i = 0; i < 4; ++i) video.Put(0, i, Cell{frame[i], 0x1F});
  video.Put(1, 2, Cell{'h', 0x07});
  video.Put(1, 3, Cell{'i', 0x07});
  video.Put(1, 10, Cell{0x00, 0x70});  // shows as a blank
  video.Put(24, 79, Cell{0x82, 0x07});
  std::string expected = "\xe2\x95\x94\xe2\x95\x90\xe2\x95\x90\xe2\x95\x97\n  hi\n";
  for (int r = 2; r < 24; ++r) expected += "\n";
  expected += std::string(79, ' ') + "\xc3\xa9\n";
  EXPECT_EQ(platform::ScreenTextOf(video), expected);
}

TEST(WriteScreenCopy, ReplacesTheFileAsAWholeAndLeavesNoWorkFile) {
  TempDir dir;
  const std::string path = dir.File("screen.txt");
  ASSERT_TRUE(platform::WriteScreenCopy(path, "old\n"));
  const int reader = ::open(path.c_str(), O_RDONLY);
  ASSERT_GE(reader, 0);
  ASSERT_TRUE(platform::WriteScreenCopy(path, "new text\n"));
  char buffer[64] = {};
  const ssize_t n = ::read(reader, buffer, sizeof buffer);
  ::close(reader);
  EXPECT_EQ(std::string(buffer, static_cast<std::size_t>(std::max<ssize_t>(n, 0))), "old\n")
      << "a reader of the old copy still reads all of it: the new one was renamed over it";
  EXPECT_EQ(ReadFile(path), "new text\n");
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
    names.push_back(entry.path().filename().string());
  }
  EXPECT_EQ(names, std::vector<std::string>{"screen.txt"});
}

TEST(WriteScreenCopy, FailsInADirectoryThatDoesNotExist) {
  TempDir dir;
  EXPECT_FALSE(platform::WriteScreenCopy(dir.File("missing/screen.txt"), "x\n"));
}

TEST(WriteScreenCopy, AReaderNeverSeesAnEmptyOrPartCopy) {
  TempDir dir;
  const std::string path = dir.File("screen.txt");
  const std::string a(3000, 'a');
  const std::string b(5000, 'b');
  ASSERT_TRUE(platform::WriteScreenCopy(path, a));
  const pid_t writer = ::fork();
  ASSERT_GE(writer, 0);
  if (writer == 0) {
    for (int i = 0; i < 2000; ++i) {
      if (!platform::WriteScreenCopy(path, (i % 2) != 0 ? a : b)) ::_exit(1);
    }
    ::_exit(0);
  }
  int bad_reads = 0, reads = 0;
  std::string bad;
  int status = 0;
  while (::waitpid(writer, &status, WNOHANG) == 0) {
    const std::string seen = ReadFile(path);
    ++reads;
    if (seen != a && seen != b && ++bad_reads == 1) {
      bad = seen.substr(0, 40) + "... (" + std::to_string(seen.size()) + " bytes)";
    }
  }
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(bad_reads, 0) << "first bad read: " << bad << " of " << reads;
}

// ---------------------------------------------------------------------------
// The display in a child process, on a pseudo-terminal: start-up, repaints,
// the screen copy, and the terminal given back on every way out.

// A check inside the child: a failure is told on standard error and ends the
// child with code 1, which the EXPECT_EXIT in the parent reports.
void ChildCheck(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "child check failed: %s\n", what);
  std::_Exit(1);
}

bool IsRaw(const termios& t) { return (t.c_lflag & (ECHO | ICANON | ISIG)) == 0; }

class DisplayOnPty : public testing::Test {
 protected:
  void SetUp() override {
    char name[256] = {};
    ASSERT_EQ(::openpty(&master_, &slave_, name, nullptr, nullptr), 0);
    path_ = name;
    ::fcntl(master_, F_SETFL, ::fcntl(master_, F_GETFL) | O_NONBLOCK);
    termios t{};
    ASSERT_EQ(::tcgetattr(slave_, &t), 0);
    t.c_lflag |= ECHO | ICANON | ISIG;
    ASSERT_EQ(::tcsetattr(slave_, TCSANOW, &t), 0);
    ASSERT_EQ(::tcgetattr(slave_, &original_), 0);
  }
  void TearDown() override {
    ::close(master_);
    ::close(slave_);
  }

  // Everything the child sent, up to and including `last` (waited for a while,
  // since the pty hands output on asynchronously).
  std::string Output(const std::string& last) {
    std::string out;
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (std::chrono::steady_clock::now() < give_up) {
      char buffer[4096];
      const ssize_t n = ::read(master_, buffer, sizeof buffer);
      if (n > 0) {
        out.append(buffer, static_cast<std::size_t>(n));
        if (out.size() >= last.size() && out.compare(out.size() - last.size(), last.size(), last) == 0) break;
        continue;
      }
      pollfd p{master_, POLLIN, 0};
      ::poll(&p, 1, 50);
    }
    return out;
  }

  void ExpectTerminalRestored() {
    termios now{};
    ASSERT_EQ(::tcgetattr(slave_, &now), 0);
    EXPECT_EQ(now.c_lflag, original_.c_lflag);
    EXPECT_EQ(now.c_iflag, original_.c_iflag);
    EXPECT_EQ(now.c_oflag, original_.c_oflag);
    EXPECT_FALSE(IsRaw(now));
  }

  platform::DisplaySettings Settings(std::string screen_copy = {}) const {
    return platform::DisplaySettings{path_, std::move(screen_copy), {}};
  }

  // In the child: starts the display on the pty and checks it is in raw mode.
  void StartInChild(const platform::DisplaySettings& settings) const {
    platform::Screen().Clear();
    platform::StartDisplay(settings, false);
    termios t{};
    ChildCheck(::tcgetattr(slave_, &t) == 0, "tcgetattr");
    ChildCheck(IsRaw(t), "the terminal is in raw mode once the display has started");
    ChildCheck(platform::DisplayOnTerminal(), "DisplayOnTerminal");
  }

  int master_ = -1, slave_ = -1;
  std::string path_;
  termios original_{};
};

const std::string kEnter = "\033[?1049h\033[?7l\033[0m\033[2J";
const std::string kLeave = "\033[0m\033[?7h\033[?1049l";

TEST_F(DisplayOnPty, RepaintsWhatChangedBeforeAWaitAndGivesTheTerminalBackAtExit) {
  EXPECT_EXIT(
      {
        StartInChild(Settings());
        platform::Screen().Put(4, 9, Cell{0xC4, 0x0E});
        platform::Idle(std::chrono::milliseconds(0));  // the repaint before the wait
        platform::DisplayBell();
        platform::RefreshDisplay();  // nothing changed: nothing sent
        platform::Idle(std::chrono::milliseconds(0));
        platform::DisplayBell();
        platform::Screen().Put(4, 10, Cell{'!', 0x0E});  // shown by the exit step's last repaint
        platform::Halt(0);
      },
      testing::ExitedWithCode(0), "");
  const std::string out = Output(kLeave);
  ExpectTerminalRestored();
  ASSERT_EQ(out.rfind(kEnter, 0), 0u) << "starts with the alternate screen";
  ASSERT_GE(out.size(), kEnter.size() + kLeave.size());
  EXPECT_EQ(out.substr(out.size() - kLeave.size()), kLeave);

  ModelTerminal model;
  ASSERT_TRUE(model.Apply(out.substr(0, out.size() - kLeave.size()))) << model.problem;
  EXPECT_EQ(model.bells, 2);
  const std::size_t first_bell = out.find('\a');
  const std::size_t delta_start = out.rfind("\033[5;10H", first_bell);
  ASSERT_NE(delta_start, std::string::npos);
  EXPECT_EQ(out.substr(delta_start, first_bell - delta_start), "\033[5;10H\033[0;93;40m\xe2\x94\x80\033[1;1H")
      << "only the changed cell, then the cursor back";
  EXPECT_EQ(out[first_bell + 1], '\a') << "an unchanged screen sent nothing between the bells";
  EXPECT_EQ(out.substr(first_bell + 2, out.size() - kLeave.size() - first_bell - 2), "\033[5;11H!\033[1;1H");
  EXPECT_EQ(model.written.size(), 2000u + 2u) << "a full paint at start, then the two changed cells";
}

// A fatal stop (Halt with a code other than 0) leaves the last screen readable
// on the terminal's own screen; a normal end leaves nothing behind.
TEST_F(DisplayOnPty, AFatalStopShowsItsMessageAfterTheAlternateScreen) {
  EXPECT_EXIT(
      {
        StartInChild(Settings());
        const std::string message = "Tolvn.cfg not found. Halting Tolvane!";
        for (std::size_t i = 0; i < message.size(); ++i) {
          platform::Screen().Put(2, static_cast<int>(i), Cell{static_cast<std::uint8_t>(message[i]), 0x07});
        }
        platform::Halt(1);
      },
      testing::ExitedWithCode(1), "");
  const std::string out = Output("Halting Tolvane!\r\n");
  const std::size_t left = out.find(kLeave);
  ASSERT_NE(left, std::string::npos);
  EXPECT_EQ(out.substr(left + kLeave.size()), "Tolvn.cfg not found. Halting Tolvane!\r\n");
  ExpectTerminalRestored();
}

TEST_F(DisplayOnPty, AFatalSignalGivesTheTerminalBack) {
  EXPECT_EXIT(
      {
        StartInChild(Settings());
        std::abort();
      },
      testing::KilledBySignal(SIGABRT), "");
  const std::string out = Output(kLeave);
  EXPECT_EQ(out.substr(out.size() - std::min(out.size(), kLeave.size())), kLeave);
  ExpectTerminalRestored();
}

TEST_F(DisplayOnPty, ASentSegmentationSignalGivesTheTerminalBackAndStillEndsTheProgram) {
  EXPECT_EXIT(
      {
        StartInChild(Settings());
        ::raise(SIGSEGV);
        std::_Exit(0);  // not reached: the signal ends the program
      },
      [](int status) { return !WIFEXITED(status) || WEXITSTATUS(status) != 0; }, "");
  Output(kLeave);
  ExpectTerminalRestored();
}

TEST_F(DisplayOnPty, SuspendGivesTheOriginalModeAndResumeRepaintsEverything) {
  EXPECT_EXIT(
      {
        StartInChild(Settings());
        platform::Screen().Put(0, 0, Cell{'S', 0x07});
        platform::SuspendDisplay();
        termios t{};
        ChildCheck(::tcgetattr(slave_, &t) == 0 && !IsRaw(t), "suspended: the original mode");
        platform::Screen().Put(0, 1, Cell{'T', 0x07});
        platform::RefreshDisplay();  // suspended: nothing is sent
        platform::DisplayBell();
        platform::ResumeDisplay();
        ChildCheck(::tcgetattr(slave_, &t) == 0 && IsRaw(t), "resumed: raw again");
        platform::Halt(0);
      },
      testing::ExitedWithCode(0), "");
  const std::string out = Output(kLeave);
  ExpectTerminalRestored();
  // start, full paint, leave (suspend), enter (resume), full paint, leave (exit)
  const std::size_t suspended = out.find(kLeave);
  ASSERT_NE(suspended, std::string::npos);
  EXPECT_EQ(out.compare(suspended + kLeave.size(), kEnter.size(), kEnter), 0)
      << "nothing at all is sent while suspended";
  ModelTerminal model;
  const std::size_t resumed = suspended + kLeave.size() + kEnter.size();
  ASSERT_TRUE(model.Apply(out.substr(resumed, out.size() - kLeave.size() - resumed))) << model.problem;
  EXPECT_EQ(model.written.size(), 2000u) << "a full repaint after resuming";
  EXPECT_EQ(model.screen[0][0].character, 'S');
  EXPECT_EQ(model.screen[0][1].character, 'T');
}

// A program of the SysOp's gets the terminal in its original mode with the
// screen handed back, and the display takes it again afterwards.
TEST_F(DisplayOnPty, RunOnConsoleHandsTheTerminalToTheProgramAndTakesItBack) {
  const auto run = [this] {
    StartInChild(Settings());
    platform::Screen().Put(0, 0, Cell{'S', 0x07});
    const platform::ChildResult result = platform::RunOnConsole(
        "/bin/sh", {"-c", "stty -a | grep -q -e '-icanon' && printf RAW || printf COOKED; exit 3"},
        platform::CurrentEnvironment());
    ChildCheck(result.error == platform::DosError::None && result.exit_code == 3, "the program ran");
    termios t{};
    ChildCheck(::tcgetattr(slave_, &t) == 0 && IsRaw(t), "raw again afterwards");
    platform::Halt(0);
  };
  EXPECT_EXIT(run(), testing::ExitedWithCode(0), "");
  const std::string out = Output(kLeave);
  const std::string handed_over = kLeave + "COOKED" + kEnter;
  const std::size_t handed = out.find(handed_over);
  ASSERT_NE(handed, std::string::npos) << out;
  ModelTerminal model;
  const std::size_t resumed = handed + handed_over.size();
  ASSERT_TRUE(model.Apply(out.substr(resumed, out.size() - kLeave.size() - resumed))) << model.problem;
  EXPECT_EQ(model.screen[0][0].character, 'S') << "repainted after the program";
  ExpectTerminalRestored();
}

void SetSize(int fd, int rows, int columns) {
  winsize size{};
  size.ws_row = static_cast<unsigned short>(rows);
  size.ws_col = static_cast<unsigned short>(columns);
  ASSERT_EQ(::ioctl(fd, TIOCSWINSZ, &size), 0);
}

// In the child, before the display starts: the pty becomes the controlling
// terminal of a session of its own, which SIGWINCH then reaches.
void TakeAsControllingTerminal(int slave) {
  ChildCheck(::setsid() >= 0 && ::ioctl(slave, TIOCSCTTY, 0) == 0, "the pty as the controlling terminal");
}

// The SysOp's terminal at 80x24, then back at 80x25: the display shows what
// fits with the notice, and repaints everything once the terminal has grown.
// `controlling`: the terminal is the program's controlling terminal, which
// tells it of the new size by SIGWINCH; any other terminal is asked again
// once a second.
void ResizeBetweenPaints(int slave, bool controlling) {
  for (int i = 0; i < 6; ++i) platform::Screen().Put(23, i, Cell{static_cast<std::uint8_t>("row 24"[i]), 0x07});
  for (int i = 0; i < 6; ++i) platform::Screen().Put(24, i, Cell{static_cast<std::uint8_t>("row 25"[i]), 0x07});
  platform::Screen().SetCursor(3, 0);
  platform::Idle(std::chrono::milliseconds(0));
  winsize size{};
  size.ws_row = 25;
  size.ws_col = 80;
  ChildCheck(::ioctl(slave, TIOCSWINSZ, &size) == 0, "TIOCSWINSZ");
  if (controlling) {
    platform::Idle(std::chrono::milliseconds(0));  // SIGWINCH has come with the ioctl's return
  } else {
    // A wait with no deadline of its own: the display's next size check is
    // what wakes it, as at a prompt with no inactivity limit.
    const platform::IdleUntil until(std::nullopt);
    const auto asked_again = std::chrono::steady_clock::now() + std::chrono::milliseconds(1500);
    while (std::chrono::steady_clock::now() < asked_again) platform::Idle();
  }
  platform::Halt(0);
}

void ExpectSmallThenWhole(const std::string& out) {
  const std::string erase = "\033[0m\033[2J";
  ASSERT_EQ(out.rfind(kEnter, 0), 0u);
  const std::size_t grown = out.find(erase, kEnter.size());
  ASSERT_NE(grown, std::string::npos) << "no repaint for the new size: " << Visible(out);
  ModelTerminal small(24, 80);
  ASSERT_TRUE(small.Apply(out.substr(0, grown))) << small.problem;
  EXPECT_EQ(small.RowText(22).substr(0, 6), "      ") << "row 24 is not painted over the notice";
  EXPECT_EQ(small.RowText(23).substr(0, 64), "Terminal 80x24 is smaller than the 80x25 screen: rows 1-23 shown");
  ModelTerminal whole;
  ASSERT_TRUE(whole.Apply(out.substr(grown, out.size() - grown - kLeave.size()))) << whole.problem;
  EXPECT_EQ(whole.written.size(), 2000u);
  EXPECT_EQ(whole.RowText(23).substr(0, 6), "row 24");
  EXPECT_EQ(whole.RowText(24).substr(0, 6), "row 25");
}

TEST_F(DisplayOnPty, ASmallControllingTerminalFollowsSigwinch) {
  SetSize(master_, 24, 80);
  EXPECT_EXIT(
      {
        TakeAsControllingTerminal(slave_);
        StartInChild(Settings());
        ResizeBetweenPaints(slave_, true);
      },
      testing::ExitedWithCode(0), "");
  ExpectSmallThenWhole(Output(kLeave));
  ExpectTerminalRestored();
}

TEST_F(DisplayOnPty, ASmallTerminalThatSendsNoSignalIsAskedForItsSize) {
  SetSize(master_, 24, 80);
  EXPECT_EXIT(
      {
        StartInChild(Settings());
        ResizeBetweenPaints(slave_, false);
      },
      testing::ExitedWithCode(0), "");
  ExpectSmallThenWhole(Output(kLeave));
}

// Whether `path` is still the file open on `fd` (an open file keeps its inode,
// so a rewrite shows as another inode).
bool StillTheSameFile(int fd, const std::string& path) {
  struct stat open_file{}, named{};
  return ::fstat(fd, &open_file) == 0 && ::stat(path.c_str(), &named) == 0 && open_file.st_ino == named.st_ino;
}

TEST_F(DisplayOnPty, TheScreenCopyFollowsTheScreenAtEveryRepaintMoment) {
  TempDir dir;
  const std::string copy = dir.File("screen.txt");
  EXPECT_EXIT(
      {
        auto snapshot = [&](const char* name) {
          std::filesystem::copy_file(copy, dir.File(name), std::filesystem::copy_options::overwrite_existing);
        };
        StartInChild(Settings(copy));
        snapshot("start");
        const int at_start = ::open(copy.c_str(), O_RDONLY);
        platform::Screen().Put(0, 0, Cell{0xDA, 0x07});
        platform::Screen().Put(0, 1, Cell{0xBF, 0x07});
        platform::Idle(std::chrono::milliseconds(0));
        snapshot("idle");
        ChildCheck(!StillTheSameFile(at_start, copy), "a changed screen is copied before the wait");
        const int after_idle = ::open(copy.c_str(), O_RDONLY);
        platform::Idle(std::chrono::milliseconds(0));
        platform::RefreshDisplay();
        ChildCheck(StillTheSameFile(after_idle, copy), "an unchanged screen leaves the copy alone");
        platform::Screen().SetCursor(5, 5);
        platform::Screen().Put(0, 0, Cell{0xDA, 0x4F});
        platform::RefreshDisplay();
        ChildCheck(StillTheSameFile(after_idle, copy), "a cursor move or a new colour changes no text");
        platform::Screen().Put(2, 0, Cell{'o', 0x07});
        platform::Screen().Put(2, 1, Cell{'k', 0x07});
        platform::RefreshDisplay();
        snapshot("refresh");
        platform::Screen().Put(3, 0, Cell{'z', 0x07});
        platform::Halt(0);
      },
      testing::ExitedWithCode(0), "");
  Output(kLeave);
  EXPECT_EQ(ReadFile(dir.File("start")), std::string(25, '\n'));
  const std::string corner = "\xe2\x94\x8c\xe2\x94\x90\n";
  EXPECT_EQ(ReadFile(dir.File("idle")), corner + std::string(24, '\n'));
  EXPECT_EQ(ReadFile(dir.File("refresh")), corner + "\nok\n" + std::string(22, '\n'));
  EXPECT_EQ(ReadFile(copy), corner + "\nok\nz\n" + std::string(21, '\n')) << "the exit step's last copy";
}

TEST(DisplayStart, AConsoleThatIsNotATerminalIsAClearStartUpError) {
  TempDir dir;
  dir.Write("plain.txt", "");
  const std::string path = dir.File("plain.txt");
  EXPECT_EXIT(platform::StartDisplay(platform::DisplaySettings{path, {}, {}}, false), testing::ExitedWithCode(1),
              "TOLVN_CONSOLE=.*plain\\.txt: not a terminal");
  EXPECT_EXIT(platform::StartDisplay(platform::DisplaySettings{dir.File("nothing"), {}, {}}, false),
              testing::ExitedWithCode(1), "TOLVN_CONSOLE=.*nothing: No such file");
}

TEST(DisplayStart, AScreenCopyThatCannotBeWrittenIsAClearStartUpError) {
  TempDir dir;
  EXPECT_EXIT(platform::StartDisplay(platform::DisplaySettings{"none", dir.File("no/such/dir/screen.txt"), {}}, false),
              testing::ExitedWithCode(1), "TOLVN_SCREEN=.*screen\\.txt: cannot be written");
}

TEST(DisplayStart, WithoutATerminalNothingIsWrittenToStandardOutput) {
  TempDir dir;
  const std::string out = dir.File("stdout.txt");
  EXPECT_EXIT(
      {
        ChildCheck(std::freopen(out.c_str(), "w", stdout) != nullptr, "freopen");
        platform::Screen().Put(1, 1, Cell{'q', 0x1F});
        platform::StartDisplay(platform::DisplaySettings{"none", {}, {}}, false);
        ChildCheck(!platform::DisplayOnTerminal(), "no terminal");
        platform::Screen().Put(1, 2, Cell{'r', 0x1F});
        platform::RefreshDisplay();
        platform::DisplayBell();
        platform::Idle(std::chrono::milliseconds(0));
        const platform::ChildResult result =
            platform::RunOnConsole("/usr/bin/touch", {dir.File("ran")}, platform::CurrentEnvironment());
        ChildCheck(result.error == platform::DosError::InvalidHandle, "a program of the SysOp's is refused");
        platform::Halt(0);
      },
      testing::ExitedWithCode(0), "");
  EXPECT_EQ(ReadFile(out), "");
  EXPECT_FALSE(dir.Exists("ran")) << "a program of the SysOp's ran without a terminal";
}

}  // namespace
