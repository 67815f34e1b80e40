// The local ANSI interpreter, writing through the console directly or through
// the video BIOS, inside a window: the same bytes give the same screen however
// they are split, nothing is drawn outside the window, and a child program's
// output stays inside its rectangle.
#include <fuzzer/FuzzedDataProvider.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "dos/ansi_console.h"
#include "dos/console.h"
#include "platform/video.h"
#include "support/fuzz_support.h"

namespace {

using fuzz_support::Visible;
using platform::Screen;

constexpr int kColumns = platform::kScreenColumns;
constexpr int kRows = platform::kScreenRows;
// Cells outside the window start with this, which nothing else writes.
constexpr platform::Cell kOutside{0xB1, 0x5A};

int g_bells = 0;
int g_pauses = 0;
void CountBell() { ++g_bells; }
void CountPause() { ++g_pauses; }

struct Rectangle {
  int left, top, right, bottom;  // 1-based, inclusive
  bool Holds(int row, int column) const {  // 0-based
    return column + 1 >= left && column + 1 <= right && row + 1 >= top && row + 1 <= bottom;
  }
};

Rectangle ConsumeRectangle(FuzzedDataProvider& provider) {
  Rectangle r{};
  r.left = provider.ConsumeIntegralInRange(1, kColumns);
  r.right = provider.ConsumeIntegralInRange(r.left, kColumns);
  r.top = provider.ConsumeIntegralInRange(1, kRows);
  r.bottom = provider.ConsumeIntegralInRange(r.top, kRows);
  return r;
}

struct ScreenImage {
  std::array<platform::Cell, kColumns * kRows> cells;
  int cursor_row, cursor_column;
  std::uint8_t attribute;
  bool operator==(const ScreenImage&) const = default;
};

ScreenImage Take() {
  ScreenImage image{};
  for (int row = 0; row < kRows; ++row) {
    for (int column = 0; column < kColumns; ++column) image.cells[row * kColumns + column] = Screen().At(row, column);
  }
  image.cursor_row = Screen().cursor_row();
  image.cursor_column = Screen().cursor_column();
  image.attribute = dos::TextAttr();
  return image;
}

void FillOutside(const Rectangle& window) {
  Screen().Clear();
  for (int row = 0; row < kRows; ++row) {
    for (int column = 0; column < kColumns; ++column) {
      if (!window.Holds(row, column)) Screen().Put(row, column, kOutside);
    }
  }
}

void CheckOutside(const Rectangle& window, const std::string& what) {
  for (int row = 0; row < kRows; ++row) {
    for (int column = 0; column < kColumns; ++column) {
      FUZZ_CHECK(window.Holds(row, column) || Screen().At(row, column) == kOutside,
                 "row " + std::to_string(row + 1) + " column " + std::to_string(column + 1) +
                     " outside the window written by " + what);
    }
  }
}

// The console as the door starts it, the window set, then the pieces written.
ScreenImage Run(bool direct_video, const Rectangle& window, const std::vector<std::string>& pieces) {
  dos::StartConsole();
  dos::SetDirectVideo(direct_video);
  dos::StartAnsiConsole();
  dos::SetAnsiBell(CountBell);
  dos::SetAnsiPause(CountPause);
  dos::SetAnsiFormFeed(nullptr);
  dos::SetAnsiClearScreen(nullptr);
  FillOutside(window);
  dos::Window(window.left, window.top, window.right, window.bottom);
  for (const std::string& piece : pieces) dos::AnsiWrite(piece);
  return Take();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider provider(data, size);
  const bool direct_video = provider.ConsumeBool();
  const Rectangle window = ConsumeRectangle(provider);
  const Rectangle child = ConsumeRectangle(provider);
  const auto child_attribute = provider.ConsumeIntegral<std::uint8_t>();
  std::vector<std::string> pieces;
  std::string all;
  while (provider.remaining_bytes() > 0) {
    pieces.push_back(provider.ConsumeRandomLengthString(32));
    all += pieces.back();
  }

  const ScreenImage split = Run(direct_video, window, pieces);
  CheckOutside(window, Visible(all));
  const ScreenImage whole = Run(direct_video, window, {all});
  FUZZ_CHECK(split == whole, "the screen depends on how " + Visible(all) + " was split");

  // A child program's output inside its rectangle.
  FillOutside(child);
  dos::ChildWindow w;
  w.left = child.left - 1;
  w.top = child.top - 1;
  w.right = child.right - 1;
  w.bottom = child.bottom - 1;
  w.attribute = child_attribute;
  w.column = w.left;
  w.row = w.top;
  for (const char c : all) {
    dos::PutWindowChar(w, static_cast<std::uint8_t>(c));
    FUZZ_CHECK(w.column >= w.left && w.column <= w.right && w.row >= w.top && w.row <= w.bottom,
               "the window cursor left the window");
  }
  CheckOutside(child, "a child's " + Visible(all));
  return 0;
}
