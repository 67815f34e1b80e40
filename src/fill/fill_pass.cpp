#include "fill/fill_pass.h"

#include <algorithm>
#include <array>
#include <string>

#include "data/config.h"
#include "data/disc_files.h"
#include "data/records.h"
#include "dos/console.h"
#include "dos/multitasker.h"
#include "dos/record_file.h"
#include "dos/share.h"
#include "dos/timers.h"
#include "fill/filled_copy.h"
#include "fill/home_files.h"
#include "fill/messages.h"
#include "fill/utility.h"
#include "platform/cp437_glyphs.h"
#include "platform/display.h"
#include "platform/dos_path.h"
#include "platform/exit_chain.h"
#include "platform/pc_colours.h"
#include "platform/text_rules.h"

namespace fill {
namespace {

using platform::DosError;

constexpr std::string_view kRequestsFile = "REQUESTS.DAT";
constexpr std::string_view kFilledFile = "FILLED.DAT";

constexpr std::string_view kDeletedName = "DELETED";
constexpr std::string_view kLocalName = "LOCAL";
constexpr std::string_view kNoMessageArea = "0";

// REQUESTS.DAT: the byte of the filled flag. The pass changes only that byte of
// a record, so every other byte stays exactly as the door wrote it.
constexpr std::size_t kFilledFlagOffset = 46;
constexpr std::uint8_t kPending = 0;
constexpr std::uint8_t kFilled = 1;

constexpr std::size_t kFileNameLength = 12;

// The message choice of the pass (SendChoice).
namespace send_choice {
constexpr std::uint8_t kAsk = 0;
constexpr std::uint8_t kThisOne = 1;
constexpr std::uint8_t kAll = 2;
constexpr std::uint8_t kNone = 3;
}  // namespace send_choice

namespace Glyph = platform::Glyph;
namespace PcColour = platform::PcColour;

constexpr int kScreenColumns = 80;
constexpr int kScreenRows = 25;

std::string Repeat(char c, std::size_t count) { return std::string(count, c); }

void FullScreenWindow() { dos::Window(1, 1, kScreenColumns, kScreenRows); }

// Blanks whole screen rows on black and leaves the cursor at the first of them.
void ClearRows(int first, int last) {
  dos::TextBackground(PcColour::Black);
  dos::Window(1, first, kScreenColumns, last);
  dos::ClrScr();
  FullScreenWindow();
  dos::GotoXY(1, first);
}

void ClearWindowToBlack(int left, int top, int right, int bottom) {
  dos::Window(left, top, right, bottom);
  dos::TextBackground(PcColour::Black);
  dos::ClrScr();
}

void WriteIn(std::uint8_t text_colour, std::string_view text) {
  dos::TextColor(text_colour);
  dos::WriteText(text);
}

// One key; the second half of an extended key is read too, so a function key
// never leaves a scan code behind to be taken for a letter by the next read.
char ReadOneKey() {
  const char key = WaitKey();
  if (key == 0) WaitKey();
  return key;
}

char UpperKey(char key) { return platform::UpperCaseChar(key); }

// "Press any key to continue..." on its own line, then the key.
void PressAnyKeyLine() {
  dos::TextColor(PcColour::White);
  dos::WriteLine("Press any key to continue...");
  ReadOneKey();
}

// An I/O failure the pass does not handle ends the program with its report.
[[noreturn]] void FailIo(std::uint16_t code, platform::SourcePlace place = platform::SourcePlace::current()) {
  platform::RunError(code == 0 ? Code(DosError::InvalidFunction) : code, place);
}

// --- Boxes -----------------------------------------------------------------

// A box's frame row at its bottom: the window is enlarged by one row before the
// corner is written, so that the wrap after the window's last cell moves the
// cursor into the extra row instead of scrolling the box.
void BoxBottom(int left, int top, int right, int bottom, int width) {
  dos::GotoXY(1, bottom - top + 1);
  dos::WriteText(Glyph::BottomLeft + Repeat(Glyph::Horizontal, static_cast<std::size_t>(width - 2)));
  dos::Window(left, top, right, bottom + 1);
  dos::GotoXY(width, bottom - top + 1);
  dos::PutCh(Glyph::BottomRight);
}

namespace progress_box {
constexpr int kLeft = 20, kTop = 11, kRight = 59, kBottom = 13;
constexpr int kWidth = kRight - kLeft + 1;
}  // namespace progress_box

void DrawProgressBox(std::uint32_t number, std::uint32_t count) {
  using namespace progress_box;
  dos::Window(kLeft, kTop, kRight, kBottom);
  dos::TextBackground(PcColour::Blue);
  dos::ClrScr();
  dos::TextColor(PcColour::White);
  dos::WriteText(Glyph::DoubleAcrossTopLeft + Repeat(Glyph::DoubleHorizontal, 2) +
                 "[Requests Processed for this Disc]" + Repeat(Glyph::DoubleHorizontal, 2) +
                 Glyph::DoubleAcrossTopRight);
  dos::GotoXY(1, 2);
  dos::WriteText(Glyph::Vertical + std::string("    Working on request #") + std::to_string(number) + " of " +
                 std::to_string(count));
  dos::GotoXY(kWidth, 2);
  dos::PutCh(Glyph::Vertical);
  BoxBottom(kLeft, kTop, kRight, kBottom, kWidth);
  dos::TextBackground(PcColour::Black);
  FullScreenWindow();
}

namespace send_box {
constexpr int kLeft = 25, kTop = 8, kRight = 54, kBottom = 16;
constexpr int kWidth = kRight - kLeft + 1;
constexpr std::size_t kNameWidth = 27;
constexpr std::array<std::string_view, 5> kLines = {
    "                            ", "   [Y].. Yes                ", "   [N].. No                 ",
    "   [A].. Send to all        ", "   [B].. Send to none       ",
};
constexpr std::string_view kQuestion = " Send a message to caller?  ";
constexpr int kCursorColumn = 28, kCursorRow = 8;
}  // namespace send_box

void DrawSendMessageBox(std::string_view caller_name) {
  using namespace send_box;
  ClearWindowToBlack(progress_box::kLeft, progress_box::kTop, progress_box::kRight, progress_box::kBottom);
  dos::Window(kLeft, kTop, kRight, kBottom);
  dos::TextBackground(PcColour::Blue);
  dos::ClrScr();
  dos::TextColor(PcColour::White);
  dos::WriteText(Glyph::DoubleAcrossTopLeft + Repeat(Glyph::DoubleHorizontal, 7) + "[Send Message]" +
                 Repeat(Glyph::DoubleHorizontal, 7) + Glyph::DoubleAcrossTopRight);
  int row = 2;
  for (const std::string_view line : kLines) {
    dos::GotoXY(1, row++);
    dos::WriteText(Glyph::Vertical + std::string(line) + Glyph::Vertical);
  }
  std::string name = ProperCase(caller_name);
  if (name.size() < kNameWidth) name.append(kNameWidth - name.size(), ' ');
  dos::GotoXY(1, row++);
  dos::WriteText(Glyph::Vertical + (" " + name) + Glyph::Vertical);
  dos::GotoXY(1, row++);
  dos::WriteText(Glyph::Vertical + std::string(kQuestion) + Glyph::Vertical);
  BoxBottom(kLeft, kTop, kRight, kBottom, kWidth);
  dos::GotoXY(kCursorColumn, kCursorRow);
}

namespace note_box {
constexpr int kLeft = 22, kTop = 8, kRight = 58, kBottom = 14;
constexpr int kWidth = kRight - kLeft + 1;
constexpr std::array<std::string_view, 5> kLines = {
    " You may want to use MessageArea 0 ", " in Tolvn.cfg if you never want to ", " send messages.                    ",
    "                                   ", " Press any key to continue...      ",
};
constexpr int kCursorColumn = 31, kCursorRow = 6;
}  // namespace note_box

void DrawNoteBox() {
  using namespace note_box;
  ClearWindowToBlack(send_box::kLeft, send_box::kTop, send_box::kRight, send_box::kBottom);
  dos::Window(kLeft, kTop, kRight, kBottom);
  dos::TextBackground(PcColour::Blue);
  dos::ClrScr();
  dos::TextColor(PcColour::White);
  dos::WriteText(Glyph::DoubleAcrossTopLeft + Repeat(Glyph::DoubleHorizontal, 15) + "[Note]" +
                 Repeat(Glyph::DoubleHorizontal, 14) + Glyph::DoubleAcrossTopRight);
  int row = 2;
  for (const std::string_view line : kLines) {
    dos::GotoXY(1, row++);
    dos::WriteText(Glyph::Vertical + std::string(line) + Glyph::Vertical);
  }
  BoxBottom(kLeft, kTop, kRight, kBottom, kWidth);
  dos::GotoXY(kCursorColumn, kCursorRow);
}

static_assert(progress_box::kWidth == 1 + 2 + 34 + 2 + 1);
static_assert(send_box::kWidth == 1 + 7 + 14 + 7 + 1);
static_assert(note_box::kWidth == 1 + 15 + 6 + 14 + 1);

void ClearWholeScreenBlack() {
  FullScreenWindow();
  dos::TextBackground(PcColour::Black);
  dos::ClrScr();
}

// --- The message step --------------------------------------------------------

void SendUnlessToldToday(const door::RequestRecord& request, bool filled) {
  // AlreadySentToday records the caller as it answers, so it is asked only
  // when a message would be sent.
  if (Settings().send_one_message && AlreadySentToday(request.caller_name)) return;
  SendCallerMessage(request, filled);
}

// The send box comes up unless messages are off for this run (message area 0,
// "send to all" or "send to none" chosen) or the request is a local one.
bool AsksToSend(const door::RequestRecord& request, std::uint8_t choice) {
  return !(Settings().message_area == kNoMessageArea) &&
         (choice == send_choice::kAsk || choice == send_choice::kThisOne) && !(request.caller_name == kLocalName);
}

// The send box and its keys until Y, N, A or B; B shows the note and waits
// for a key. The answer becomes the choice; N leaves it as it was.
void AskSendChoice(std::string_view caller_name, std::uint8_t& choice) {
  DrawSendMessageBox(caller_name);
  for (bool answered = false; !answered;) {
    answered = true;
    switch (UpperKey(ReadOneKey())) {
      case 'Y':
        choice = send_choice::kThisOne;
        break;
      case 'N':
        break;
      case 'A':
        choice = send_choice::kAll;
        break;
      case 'B':
        choice = send_choice::kNone;
        DrawNoteBox();
        ReadOneKey();
        break;
      default:
        answered = false;
        break;
    }
  }
  ClearWholeScreenBlack();
}

void MessageStep(const door::RequestRecord& request, bool filled) {
  std::uint8_t& choice = SendChoice();
  if (AsksToSend(request, choice)) AskSendChoice(request.caller_name, choice);
  if (choice == send_choice::kThisOne) {
    SendUnlessToldToday(request, filled);
    // A message that could not reach the message base ends messaging for the run.
    if (choice != send_choice::kNone) choice = send_choice::kAsk;
  }
  if (choice == send_choice::kAll) SendUnlessToldToday(request, filled);
}

// --- Copying -------------------------------------------------------------------

// How the messages name the filled directory's drive: its letter, or the
// directory itself when it has none.
std::string DriveName(std::string_view filled_directory) {
  if (HasDriveLetter(filled_directory)) return std::string(1, platform::UpperCaseChar(filled_directory[0]));
  return std::string(filled_directory);
}

// The bar's cells (of 10) for `written` bytes of `size`, to the nearest cell.
int BarCells(std::uint64_t written, std::uint64_t size) {
  constexpr std::uint64_t kCells = 10;
  if (size == 0) return written > 0 ? static_cast<int>(kCells) : 0;
  return static_cast<int>(std::min(kCells, (written * kCells * 2 + size) / (size * 2)));
}

namespace bar {
constexpr int kScaleColumn = 8, kScaleRow = 5;
constexpr int kCellsColumn = 10, kCellsRow = 4;
constexpr std::size_t kScaleWidth = 20;
constexpr int kSizeColumn = 16, kSizeRow = 6;
}  // namespace bar

void DrawBar(std::uint32_t size) {
  dos::GotoXY(bar::kScaleColumn, bar::kScaleRow);
  WriteIn(PcColour::White, "0");
  WriteIn(PcColour::Cyan,
          Glyph::VerticalAndRight + Repeat(Glyph::Horizontal, bar::kScaleWidth) + Glyph::VerticalAndLeft);
  WriteIn(PcColour::White, "100%");
  const std::string size_text = std::to_string(size);
  dos::GotoXY(bar::kSizeColumn - static_cast<int>(size_text.size() / 2), bar::kSizeRow);
  dos::WriteText("(" + size_text + " bytes) ");
}

void ShowBarCells(int cells) {
  dos::GotoXY(bar::kCellsColumn, bar::kCellsRow);
  dos::WriteText(Repeat(Glyph::DarkShade, static_cast<std::size_t>(2 * cells)));
  // The copy waits for nothing, so the display is brought up to date here.
  platform::RefreshDisplay();
}

// Waits for a key, then reads it: the trace log notes the moment in between.
void WaitThenReadKey(std::string_view trace_code) {
  while (!dos::KeyPressed()) dos::ReleaseTimeSlice();
  TraceLog(trace_code);
  ReadOneKey();
}

void ShowCheckingFor(const FilledCopy& copy) {
  ClearRows(1, 10);
  dos::WriteLine();
  WriteIn(PcColour::White, "Checking for ");
  WriteIn(PcColour::LightGreen, copy.name());
  WriteIn(PcColour::White, " in filled request directory.");
}

void ShowCopying(const FilledCopy& copy) {
  dos::WriteLine();
  ClearRows(1, 4);
  dos::WriteLine();
  WriteIn(PcColour::White, "Copying ");
  WriteIn(PcColour::LightGreen, copy.name());
  WriteIn(PcColour::White, " from ");
  WriteIn(PcColour::LightGreen, copy.source_directory());
  WriteIn(PcColour::White, " to ");
  WriteIn(PcColour::LightGreen, copy.filled_directory());
  dos::WriteLine();
  dos::TextColor(PcColour::White);
}

void ShowFileNotFound() {
  dos::WriteLine();
  WriteIn(PcColour::Yellow, "File not found. Press any key to continue...");
  dos::WriteLine();
  dos::TextColor(PcColour::White);
  ReadOneKey();
}

// A file of the system's own asked for while the filled directory is a home:
// taking or copying it there would offer the home's files for download or
// overwrite them.
void ShowOwnFileRefused(const std::string& reason) {
  dos::WriteLine();
  WriteIn(PcColour::Yellow, reason + " Not filled.");
  dos::WriteLine();
  WriteIn(PcColour::Yellow, "Press any key to continue...");
  dos::WriteLine();
  dos::TextColor(PcColour::White);
  ReadOneKey();
}

void ShowCopyError() {
  dos::WriteLine();
  TraceLog("3");
  WriteIn(PcColour::Yellow, "Error copying file. Press any key to continue...");
  dos::WriteLine();
  dos::TextColor(PcColour::White);
  WaitThenReadKey("4");
}

[[noreturn]] void HaltForFreeSpace(std::int64_t free, std::string_view filled_directory) {
  dos::WriteLine();
  dos::TextColor(PcColour::Yellow);
  const std::string drive = DriveName(filled_directory);
  if (free == -1) {
    dos::WriteText("Error trying to read free disk space on Drive " + drive + ". Halting Fill Requests.");
  } else {
    dos::WriteText("Not enough free disk space on Drive " + drive + ": to copy file. Halting Fill Requests.");
  }
  dos::WriteLine();
  dos::WriteLine("Press any key...");
  dos::TextColor(PcColour::White);
  ReadOneKey();
  ClearWholeScreenBlack();
  platform::Halt(1);
}

// --- The disc file ---------------------------------------------------------------

// Line 3 of DISC<n>.CFG begins with the number of areas; the rest of the line
// is not read. A count beyond a byte is held at 255.
std::int32_t AreaCountOf(std::string_view line) {
  constexpr std::int32_t kMostAreas = 255;
  const std::string_view text = platform::TrimLeadingSpaces(line);
  return std::min(platform::ReadNumber(text.substr(0, text.find(' '))), kMostAreas);
}

// An area line without the door's security mark: a leading ";" word goes, with
// the blank after it.
std::string WithoutSecurityMark(std::string_view line) {
  if (line.empty() || line.front() != ';') return std::string(line);
  const auto blank = line.find(' ');
  return blank == std::string_view::npos ? std::string() : std::string(line.substr(blank + 1));
}

void DiscFileMissing(int disc) {
  dos::WriteLine();
  WriteIn(PcColour::Yellow, "Disc" + std::to_string(disc) + ".cfg file not found.");
  dos::WriteLine();
  PressAnyKeyLine();
}

void AreaBeyondDisc() {
  dos::TextColor(PcColour::Yellow);
  dos::WriteLine();
  dos::WriteLine("The file area for this file is greater than the number");
  dos::WriteLine("of areas listed on line 3 of the Disc#.cfg for this disc.");
  dos::WriteLine("Press any key to continue...");
  dos::TextColor(PcColour::White);
  ReadOneKey();
}

enum class AreaLookup : std::uint8_t { Found, BeyondDisc, DiscFileGone };

// Reads the disc file from its first line to the line of `area`. An area of 0,
// one above the count on line 3, or one whose line the file does not hold is
// beyond the disc.
AreaLookup ReadAreaLine(dos::SharedText& disc_file, std::uint8_t area, std::string& line) {
  disc_file.Close();
  if (disc_file.OpenRead() != 0) return AreaLookup::DiscFileGone;
  disc_file.ReadLine(line, door::kAreaLineLength);
  disc_file.ReadLine(line, door::kAreaLineLength);
  disc_file.ReadLine(line, door::kAreaLineLength);
  if (area == 0 || area > AreaCountOf(line)) return AreaLookup::BeyondDisc;
  for (int k = 1; k <= area; ++k) {
    if (disc_file.Eof()) return AreaLookup::BeyondDisc;
    disc_file.ReadLine(line, door::kAreaLineLength);
  }
  return AreaLookup::Found;
}

// --- The request files -------------------------------------------------------------

using RequestBytes = std::array<std::uint8_t, door::RequestRecord::kSize>;

RequestBytes ReadRequest(dos::RecordFile& requests, std::uint32_t index) {
  RequestBytes bytes{};
  if (!requests.Read(index, bytes)) FailIo(requests.last_error());
  return bytes;
}

bool IsPending(const door::RequestRecord& request) {
  return request.filled == kPending && !(request.caller_name == kDeletedName);
}

// A request with the disc's number and the filled flag 0; a "DELETED" one counts.
bool DiscHasWork(dos::RecordFile& requests, int disc) {
  for (std::uint32_t i = 0; i < requests.Count(); ++i) {
    const door::RequestRecord request = door::DecodeRequest(ReadRequest(requests, i));
    if (request.disc == disc && request.filled == kPending) return true;
  }
  return false;
}

std::uint32_t PendingBeyondDiscs(dos::RecordFile& requests, int number_of_discs) {
  std::uint32_t count = 0;
  for (std::uint32_t i = 0; i < requests.Count(); ++i) {
    const door::RequestRecord request = door::DecodeRequest(ReadRequest(requests, i));
    if (IsPending(request) && (request.disc == 0 || request.disc > number_of_discs)) ++count;
  }
  return count;
}

void OpenFilledFile(dos::RecordFile& filled_file) {
  dos::SetShareMode(dos::ShareKind::ReadWriteCompatibility);
  // Only a file that is not there is created: any other failure must not
  // truncate the records of files waiting to be downloaded.
  const std::uint16_t error = filled_file.OpenOrCreate(kFilledFile);
  if (error != 0) FailIo(error);
}

void AppendFilledRecord(dos::RecordFile& filled_file, const door::RequestRecord& request) {
  door::FilledRecord record;
  record.caller_name = request.caller_name;
  record.file_name = request.file_name;
  record.date = FillDate();
  std::uint32_t index = 0;
  if (!filled_file.Append(door::Encode(record), index)) FailIo(filled_file.last_error());
}

// The request at `index` (its bytes as read) filled or not: a FilledRecord
// for a caller's filled request, then the filled flag. The FilledRecord goes
// first: should the program stop between the two writes, the request is
// still pending and the next pass finds the file and fills it again, where
// the other order would lose the download.
void RecordFill(dos::RecordFile& requests, dos::RecordFile& filled_file, std::uint32_t index, RequestBytes& bytes,
                const door::RequestRecord& request, bool filled) {
  if (filled && !(request.caller_name == kLocalName)) AppendFilledRecord(filled_file, request);
  bytes[kFilledFlagOffset] = filled ? kFilled : kPending;
  if (!requests.Write(index, bytes)) FailIo(requests.last_error());
}

enum class DiscEnd : std::uint8_t { Done, EndPass };

// Step through every request of the file for one disc.
DiscEnd FillDisc(dos::RecordFile& requests, dos::RecordFile& filled_file, dos::SharedText& disc_file, int disc) {
  std::string area_line;
  for (std::uint32_t i = 0; i < requests.Count(); ++i) {
    RequestBytes bytes = ReadRequest(requests, i);
    DrawProgressBox(i + 1, requests.Count());
    const door::RequestRecord request = door::DecodeRequest(bytes);
    if (!IsPending(request) || request.disc != disc) continue;

    switch (ReadAreaLine(disc_file, request.area, area_line)) {
      case AreaLookup::Found:
        break;
      case AreaLookup::BeyondDisc:
        AreaBeyondDisc();
        return DiscEnd::EndPass;
      case AreaLookup::DiscFileGone:
        DiscFileMissing(disc);
        return DiscEnd::EndPass;
    }
    const std::string area = WithoutSecurityMark(area_line);
    const std::string source_directory = door::FillFilesDirectory(area);

    TraceLog("20");
    const CopyOutcome outcome = CopyRequestedFile(request.file_name, source_directory);
    TraceLog("21");
    if (outcome.copied && Settings().add_to_sf_files) AddListingDescription(area, request.file_name);
    TraceLog("22");
    MessageStep(request, outcome.filled);

    RecordFill(requests, filled_file, i, bytes, request, outcome.filled);
  }
  return DiscEnd::Done;
}

void InsertDiscPrompt(std::string_view title) {
  FullScreenWindow();
  dos::TextBackground(PcColour::Black);
  dos::ClrScr();
  WriteIn(PcColour::White, "Insert disc ");
  WriteIn(PcColour::LightBlue, title);
  WriteIn(PcColour::White, " into player.");
  dos::WriteLine();
  dos::WriteLine("Press enter to begin copying files or <Q>uit.");
}

// --- The listing -------------------------------------------------------------------

// Copies the entry of `wanted` (a host name in capitals) from the listing to
// the output: the first line whose name is `wanted` and the continuation lines
// after it that begin with a blank. False when the listing has no such line.
bool CopyListingEntry(dos::SharedText& listing, dos::SharedText& output, std::string_view wanted) {
  std::string line;
  bool found = false;
  while (!found && !listing.Eof()) {
    listing.ReadLine(line, door::kAreaLineLength);
    found = !wanted.empty() &&
            platform::UpperCase(platform::DosNameOnHost(std::string_view(line).substr(0, kFileNameLength))) == wanted;
  }
  if (!found) return false;
  output.WriteLine(line);
  while (!listing.Eof()) {
    listing.ReadLine(line, door::kAreaLineLength);
    if (line.empty() || line.front() != ' ') break;
    output.WriteLine(line);
  }
  return true;
}

}  // namespace

CopyOutcome CopyRequestedFile(std::string_view file_name, std::string_view source_directory) {
  FilledCopy copy(file_name, source_directory, Settings().filled_dir.str());
  ShowCheckingFor(copy);
  if (IsOwnFileName(copy.host_name())) {
    if (const std::string reason = HomeLikeFilledDir(copy.filled_directory()); !reason.empty()) {
      ShowOwnFileRefused(reason);
      return CopyOutcome{};
    }
  }
  if (copy.AlreadyFilled()) {
    dos::WriteText(" Found.");
    dos::DelayMs(800);
    return CopyOutcome{false, true};
  }
  ShowCopying(copy);

  int cells_shown = -1;
  const CopyProgress progress{
      .begins =
          [](std::uint32_t size) {
            DrawBar(size);
            dos::TextColor(PcColour::LightCyan);
            platform::RefreshDisplay();
          },
      .wrote =
          [&cells_shown](std::uint64_t written, std::uint32_t size) {
            if (const int cells = BarCells(written, size); cells != cells_shown) {
              ShowBarCells(cells);
              cells_shown = cells;
            }
          },
  };
  const CopyResult result = copy.Run(progress);
  switch (result.status) {
    case CopyStatus::Copied:
      return CopyOutcome{true, true};
    case CopyStatus::NotFound:
      ShowFileNotFound();
      return CopyOutcome{};
    case CopyStatus::NoRoom:
      HaltForFreeSpace(result.free_bytes, copy.filled_directory());
    case CopyStatus::NoWorkFile:
      FailIo(Code(result.error));
    case CopyStatus::Failed:
      break;
  }
  // What the copy left is erased once the error has been answered.
  ShowCopyError();
  copy.Discard();
  return CopyOutcome{};
}

void AddListingDescription(std::string_view area_line, std::string_view file_name) {
  // Names are compared without their trailing blanks and in capitals: a name
  // stored as the door cut it from the listing, padded or not, finds its line.
  const std::string wanted = platform::UpperCase(platform::DosNameOnHost(file_name.substr(0, kFileNameLength)));
  const std::string sf_file_name = Settings().sf_file_name.str();

  TraceLog("15");
  // Opening for appending creates the file when it does not exist.
  TraceLog("16");
  dos::SharedText output;
  output.Assign(sf_file_name);
  if (const std::uint16_t error = output.OpenAppend(); error != 0) FailIo(error);

  const std::string listing_path = door::FillListingPath(area_line);
  TraceLog("17");
  dos::SharedText listing;
  listing.Assign(listing_path);
  if (listing_path.empty() || listing.OpenRead() != 0) {
    dos::WriteLine("File listing not found. Cannot add description to " + sf_file_name);
    dos::WriteLine("Press any key to continue...");
    ReadOneKey();
    output.Close();
    return;
  }

  const bool found = CopyListingEntry(listing, output, wanted);
  if (found) TraceLog("18");
  listing.Close();
  output.Close();
  if (output.IoError() != 0) FailIo(output.IoError());
  if (found) TraceLog("19");
}

void RunFillPass() {
  const door::FillConfig& settings = Settings();
  dos::SetShareMode(dos::ShareKind::ReadWriteCompatibility);
  dos::RecordFile requests(door::RequestRecord::kSize);
  if (requests.Open(kRequestsFile) != 0) {
    dos::WriteLine();
    WriteIn(PcColour::Yellow, "Requests.dat file not found.");
    dos::WriteLine();
    PressAnyKeyLine();
    return;
  }
  if (requests.Count() == 0) {
    dos::WriteLine();
    dos::WriteText("No requests to fill. Press any key to continue... ");
    ReadOneKey();
    return;
  }
  dos::RecordFile filled_file(door::FilledRecord::kSize);
  OpenFilledFile(filled_file);

  bool any_work = false;
  for (int disc = 1; disc <= settings.number_of_discs; ++disc) {
    if (!DiscHasWork(requests, disc)) continue;
    any_work = true;
    dos::SharedText disc_file;
    disc_file.Assign(door::DiscFileName(disc));
    if (disc_file.OpenRead() != 0) {
      DiscFileMissing(disc);
      return;
    }
    const std::string title = disc_file.ReadLine(door::kAreaLineLength);
    InsertDiscPrompt(title);
    if (UpperKey(ReadOneKey()) == 'Q') return;
    if (FillDisc(requests, filled_file, disc_file, disc) == DiscEnd::EndPass) return;
  }

  // Requests the loop above never reaches are named, so they are not taken
  // for filled ones.
  if (const std::uint32_t beyond = PendingBeyondDiscs(requests, settings.number_of_discs); beyond > 0) {
    dos::WriteLine();
    WriteIn(PcColour::Yellow, std::to_string(beyond) + " request(s) for discs not in Tolvn.cfg (NUMBEROFDISCS " +
                                  std::to_string(settings.number_of_discs) + ") were not filled.");
    dos::WriteLine();
    PressAnyKeyLine();
  }
  if (!any_work) {
    dos::WriteLine();
    dos::WriteLine("No requests need to be filled.");
    dos::WriteText("Press any key to continue...");
    ReadOneKey();
  }
}

}  // namespace fill
