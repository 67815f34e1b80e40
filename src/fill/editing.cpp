#include "fill/editing.h"

#include <array>
#include <cstddef>
#include <string>
#include <vector>

#include "data/records.h"
#include "dos/console.h"
#include "dos/record_file.h"
#include "dos/share.h"
#include "fill/utility.h"
#include "platform/ascii.h"
#include "platform/cp437_glyphs.h"
#include "platform/dos_file.h"
#include "platform/pc_colours.h"
#include "platform/text_rules.h"

namespace fill {
namespace {

using platform::DosError;
using RecordBytes = std::array<std::uint8_t, door::RequestRecord::kSize>;

namespace Ascii = platform::Ascii;
namespace Glyph = platform::Glyph;
namespace PcColour = platform::PcColour;

constexpr std::string_view kRequestsName = "REQUESTS.DAT";
constexpr std::string_view kDeleted = "DELETED";

constexpr std::size_t kPageEntries = 23;
constexpr char kFirstLetter = 'A';  // chr(64 + 1)
constexpr char kExit = 'X';
// As much as the console's line input holds.
constexpr std::size_t kMostTypedCharacters = 127;
constexpr unsigned kByteValues = 256;

// Columns of a list line.
constexpr int kFileColumn = 23;
constexpr int kFilledColumn = 41;
constexpr int kDiscColumn = 57;
constexpr int kAreaColumn = 68;

// The edit box on the screen, and the part of it the answers are written in.
constexpr dos::ConsoleWindow kBoxWindow{14, 7, 66, 16};
constexpr int kBoxRightEdge = 53;  // the box's last column
constexpr int kBoxBottomRow = 10;
constexpr dos::ConsoleWindow kAnswerWindow{15, 10, 65, 15};
// The cursor in the answer window: after " Choose which to edit:".
constexpr int kAnswerColumn = 23;
constexpr int kAnswerRow = 6;

void SetWindow(const dos::ConsoleWindow& w) { dos::Window(w.left, w.top, w.right, w.bottom); }
void RestoreFullScreen() { dos::Window(1, 1, 80, 25); }

// The next key that is not an extended key (those come as 0 and a scan code,
// and are passed over whole).
char ReadPlainKey() {
  for (;;) {
    const char key = WaitKey();
    if (key != 0) return key;
    WaitKey();
  }
}

char ReadChoice(std::string_view choices) {
  for (;;) {
    const char upper = platform::UpperCaseChar(ReadPlainKey());
    if (choices.find(upper) != std::string_view::npos) return upper;
  }
}

// Enter, X, or a letter of the page (A to its last entry), upper-cased.
char ReadPageChoice(std::size_t entries) {
  for (;;) {
    const char key = ReadPlainKey();
    if (key == Ascii::Cr) return key;
    const char upper = platform::UpperCaseChar(key);
    if (upper == kExit) return upper;
    if (upper >= kFirstLetter && static_cast<std::size_t>(upper - kFirstLetter) < entries) return upper;
  }
}

// A line typed at the keyboard, echoed, ended by Enter (which moves to the
// next line); backspace takes back the last character.
std::string ReadTypedLine() {
  std::string line;
  for (;;) {
    const char key = ReadPlainKey();
    if (key == Ascii::Cr) {
      dos::WriteLine();
      return line;
    }
    if (key == Ascii::Bs) {
      if (!line.empty()) {
        line.pop_back();
        dos::WriteText("\b \b");
      }
      continue;
    }
    if (static_cast<unsigned char>(key) < ' ' || line.size() >= kMostTypedCharacters) continue;
    line += key;
    dos::PutCh(key);
  }
}

std::string_view FilledText(const door::RequestRecord& record) { return record.filled != 0 ? "TRUE" : "FALSE"; }

void ShowListLine(char letter, const door::RequestRecord& record) {
  const auto at_column = [](int column) { dos::GotoXY(column, dos::WhereY()); };
  dos::TextColor(PcColour::Yellow);
  dos::PutCh(letter);
  dos::TextColor(PcColour::LightRed);
  dos::WriteText(" " + record.caller_name.str());
  at_column(kFileColumn);
  dos::TextColor(PcColour::White);
  dos::WriteText("File: ");
  dos::TextColor(PcColour::LightRed);
  dos::WriteText(record.file_name.view());
  at_column(kFilledColumn);
  dos::TextColor(PcColour::White);
  dos::WriteText("  Filled: ");
  dos::TextColor(PcColour::LightRed);
  dos::WriteText(FilledText(record));
  at_column(kDiscColumn);
  dos::TextColor(PcColour::White);
  dos::WriteText(" Disc #: ");
  dos::TextColor(PcColour::LightRed);
  dos::WriteText(std::to_string(record.disc));
  at_column(kAreaColumn);
  dos::TextColor(PcColour::White);
  dos::WriteText(" Area #: ");
  dos::TextColor(PcColour::LightRed);
  dos::WriteText(std::to_string(record.area));
  dos::WriteLine();
}

// A row of the edit box from its left edge; a row longer than the space
// before the right edge is cut there, so it never runs into the next row.
void WriteBoxRow(int row, std::string text) {
  if (row != 1 && row != kBoxBottomRow && text.size() > kBoxRightEdge - 1) text.resize(kBoxRightEdge - 1);
  dos::GotoXY(1, row);
  dos::WriteText(text);
}

// Draws the edit box for `record` and leaves the cursor after its question,
// in the window the answers are written in.
void ShowEditBox(const door::RequestRecord& record) {
  SetWindow(kBoxWindow);
  dos::TextBackground(PcColour::Blue);
  dos::TextColor(PcColour::White);
  dos::ClrScr();

  const std::string side(1, Glyph::Vertical);
  std::string top(1, Glyph::DoubleAcrossTopLeft);
  top.append(16, Glyph::DoubleHorizontal);
  top += "[Request Edit Menu]";
  top.append(16, Glyph::DoubleHorizontal);
  top += Glyph::DoubleAcrossTopRight;
  WriteBoxRow(1, top);
  const std::string_view date = record.date.view();
  WriteBoxRow(2, side + " " + record.caller_name.str() + " requested " + record.file_name.str() + " on " +
                     std::string(platform::ClippedSubstr(date, 0, 2)) + "/" +
                     std::string(platform::ClippedSubstr(date, 3, 2)));
  WriteBoxRow(3, side + " Filled: " + std::string(FilledText(record)) + "    Disc #: " + std::to_string(record.disc) +
                     "    Area#: " + std::to_string(record.area));
  WriteBoxRow(4, side + "  [F].. Toggle Filled");
  WriteBoxRow(5, side + "  [R].. Remove Request");
  WriteBoxRow(6, side + "  [D].. Change Disc");
  WriteBoxRow(7, side + "  [A].. Change Area Number");
  WriteBoxRow(8, side + "  [Q].. Quit");
  WriteBoxRow(9, side + " Choose which to edit:");
  for (int row = 2; row < kBoxBottomRow; ++row) {
    dos::GotoXY(kBoxRightEdge, row);
    dos::PutCh(Glyph::Vertical);
  }
  std::string bottom(1, Glyph::BottomLeft);
  bottom.append(kBoxRightEdge - 2, Glyph::Horizontal);
  WriteBoxRow(kBoxBottomRow, bottom);
  // The corner is the window's last cell: written with the window one column
  // wider, so that the window does not scroll.
  dos::Window(kBoxWindow.left, kBoxWindow.top, kBoxWindow.right + 1, kBoxWindow.bottom);
  dos::GotoXY(kBoxRightEdge, kBoxBottomRow);
  dos::PutCh(Glyph::BottomRight);

  SetWindow(kAnswerWindow);
  dos::GotoXY(kAnswerColumn, kAnswerRow);
}

// Writes one record into its place with its bytes locked (the lock's answer
// is not waited for: the write goes ahead). True when it was written.
bool WriteRecordBack(std::uint32_t index, const RecordBytes& bytes) {
  dos::RecordFile file(door::RequestRecord::kSize);
  dos::SetShareMode(dos::ShareKind::ReadWriteCompatibility);
  if (file.Open(kRequestsName) != 0) return false;
  const std::uint64_t start = std::uint64_t{index} * door::RequestRecord::kSize;
  if (start + door::RequestRecord::kSize > dos::RecordFile::kAppendLockOffset) return false;
  const auto offset = static_cast<std::uint32_t>(start);
  const auto length = static_cast<std::uint32_t>(door::RequestRecord::kSize);
  if (!platform::DosSeek(file.handle(), static_cast<std::int32_t>(offset), platform::SeekMethod::FromStart).ok()) {
    return false;
  }
  dos::ShareLock(file.handle(), dos::LockFunction::Lock, offset, length);
  const auto written = platform::DosWrite(file.handle(), bytes.data(), bytes.size());
  dos::ShareLock(file.handle(), dos::LockFunction::Unlock, offset, length);
  file.Close();
  return written.ok() && written.value == bytes.size();
}

enum class Outcome { EditAnother, Leave };

// Steps 6 to 9 for one record: the edit box, the change, the write, and the
// question whether to edit another.
Outcome EditRecord(dos::RecordFile& file, std::uint32_t index, const RecordBytes& bytes) {
  door::RequestRecord record = door::DecodeRequest(bytes);
  ShowEditBox(record);

  const char choice = ReadChoice("ADFQR");
  dos::TextColor(PcColour::White);
  dos::WriteLine();
  bool changed = true;
  switch (choice) {
    case 'F': record.filled = record.filled == 0 ? 1 : 0; break;
    case 'R': record.caller_name = kDeleted; break;
    case 'D':
    case 'A': {
      if (choice == 'D') {
        dos::WriteText("Enter new disc number:[1.." + std::to_string(Settings().number_of_discs) + "]");
      } else {
        dos::WriteText("Enter new area number:");
      }
      const std::optional<std::uint8_t> number = ReadRecordNumber(ReadTypedLine());
      if (!number) {
        dos::WriteLine("Not a number. Request not changed.");
        changed = false;
      } else if (choice == 'D') {
        record.disc = *number;
      } else {
        record.area = *number;
      }
      break;
    }
    default:  // Q
      file.Close();
      RestoreFullScreen();
      return Outcome::Leave;
  }
  file.Close();
  if (changed && !WriteRecordBack(index, door::Encode(record))) {
    dos::TextColor(PcColour::Yellow);
    dos::WriteLine("Error writing Requests.dat.");
    dos::TextColor(PcColour::White);
  }

  dos::WriteText("Do you want to edit another <Y/N>?");
  const char again = ReadChoice("YN");
  RestoreFullScreen();
  return again == 'Y' ? Outcome::EditAnother : Outcome::Leave;
}

// Steps 1 to 5: the list, page by page, until a request is chosen.
Outcome ListAndEdit() {
  dos::RecordFile file(door::RequestRecord::kSize);
  dos::SetShareMode(dos::ShareKind::ReadWriteCompatibility);
  if (const std::uint16_t error = file.Open(kRequestsName); error != 0) {
    dos::WriteLine();
    dos::TextColor(PcColour::Yellow);
    dos::WriteLine(error == platform::Code(DosError::FileNotFound)
                       ? "Requests.dat not found. Make sure your in the Tolvane home dir."
                       : "Error opening Requests.dat.");
    dos::WriteLine("Press any key to continue...");
    WaitAnyKey();
    dos::TextColor(PcColour::White);
    return Outcome::Leave;
  }
  if (file.Count() == 0) {
    dos::WriteLine();
    dos::WriteText("No requests to edit. Press any key to continue... ");
    WaitAnyKey();
    file.Close();
    return Outcome::Leave;
  }

  dos::ClrScr();
  std::uint32_t next = 0;
  RecordBytes bytes{};
  for (;;) {
    std::vector<std::uint32_t> page;
    while (page.size() < kPageEntries && file.Read(next, bytes)) {
      page.push_back(next);
      ShowListLine(static_cast<char>(kFirstLetter + page.size() - 1), door::DecodeRequest(bytes));
      ++next;
    }
    dos::TextColor(PcColour::White);
    dos::WriteText("Press enter to continue or choose request to edit, e<X>it:");
    const char choice = ReadPageChoice(page.size());
    dos::WriteLine();
    if (choice == kExit) {
      file.Close();
      return Outcome::Leave;
    }
    if (choice == Ascii::Cr) {
      if (!page.empty() && next < file.Count()) continue;
      file.Close();
      return Outcome::Leave;
    }
    const std::uint32_t index = page[static_cast<std::size_t>(choice - kFirstLetter)];
    if (!file.Read(index, bytes)) {
      file.Close();
      return Outcome::Leave;
    }
    return EditRecord(file, index, bytes);
  }
}

}  // namespace

std::optional<std::uint8_t> ReadRecordNumber(std::string_view answer) {
  const std::string_view digits = platform::TrimSpaces(answer);
  if (digits.empty()) return std::nullopt;
  unsigned value = 0;
  for (const char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    value = (value * 10 + static_cast<unsigned>(c - '0')) % kByteValues;  // the low 8 bits of the whole number
  }
  return static_cast<std::uint8_t>(value);
}

void EditRequests() {
  while (ListAndEdit() == Outcome::EditAnother) dos::TextBackground(PcColour::Black);
}

}  // namespace fill
