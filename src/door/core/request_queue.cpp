#include "door/core/request_queue.h"

#include <algorithm>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "data/config.h"
#include "data/disc_files.h"
#include "data/pending_requests.h"
#include "data/records.h"
#include "door/core/discs.h"
#include "door/core/main_menu.h"
#include "door/runtime/caller.h"
#include "door/runtime/data_files.h"
#include "door/runtime/screens.h"
#include "door/runtime/terminal.h"
#include "dos/console.h"
#include "dos/record_file.h"
#include "dos/share.h"
#include "dos/timers.h"
#include "platform/clock.h"
#include "platform/dos_error.h"
#include "platform/pc_colours.h"
#include "platform/text_rules.h"

namespace door {
namespace {

namespace PcColour = platform::PcColour;

constexpr std::string_view kNotWritten = "DOWNLOADED";
constexpr std::uint16_t kRefusalPauseMs = 750;
constexpr std::size_t kBannerWidth = 78;
constexpr std::uint16_t kAnnouncePauseMs = 1000;
constexpr std::uint16_t kCallerNoticePauseMs = 2000;
constexpr int kLowestRemoteCursorRow = 22;  // the rows below belong to the status area

std::string RequestsPath() { return HomeDirectory() + "REQUESTS.DAT"; }

std::uint16_t OpenRequests(dos::RecordFile& file) {
  // Only a missing file is created: one that exists but cannot be opened (the
  // filling utility replacing it, or a read-only file) must not be emptied,
  // nor one that another node has just created and appended to.
  dos::SetShareMode(dos::ShareKind::ReadWriteDenyNone);
  const std::uint16_t error = file.OpenOrCreate(RequestsPath());
  dos::SetShareMode(dos::ShareKind::ReadWriteCompatibility);
  return error;
}

enum class QueueOutcome { NothingTagged, Written, NotWritten };

// Tells the SysOp, on the local screen only, what Alt+W did, then clears that
// line and puts the cursor back.
void Announce(QueueOutcome outcome) {
  const int column = dos::WhereX();
  int row = dos::WhereY();
  if (!LocalMode()) row = std::min(row, kLowestRemoteCursorRow);
  WriteLocal("", true);
  switch (outcome) {
    case QueueOutcome::NothingTagged: WriteLocal("No files tagged since last write to disk."); break;
    case QueueOutcome::Written: WriteLocal("Current request queue written to disk."); break;
    case QueueOutcome::NotWritten: WriteLocal("Request queue could not be written to disk. See ERRORS.LOG."); break;
  }
  dos::DelayMs(kAnnouncePauseMs);
  dos::GotoXY(1, dos::WhereY());
  dos::ClrEol();
  dos::GotoXY(column, row);
}

// Keeps only the entries from `first` on that are still to be written, as
// entries 1 upwards.
void KeepUnwritten(std::size_t first) {
  RequestQueue& queue = TheRequestQueue();
  RequestCounts& counts = Counts();
  std::size_t kept = 0;
  for (std::size_t i = first; i <= counts.queue_count; ++i) {
    if (queue[i].file_name == kNotWritten) continue;
    ++kept;
    if (kept != i) queue[kept] = queue[i];
  }
  counts.queue_count = static_cast<std::uint8_t>(kept);
}

RequestRecord RecordOf(const QueueEntry& entry, const std::string& date) {
  RequestRecord record;
  record.caller_name = TheCaller().name.view();
  record.file_name = entry.file_name;
  record.disc = entry.disc;
  record.area = entry.area;
  record.filled = 0;
  record.date = date;
  return record;
}

struct QueueFailure {
  std::uint16_t error = 0;
  const char* doing = "";
};

// Appends the queue to REQUESTS.DAT, the first entry of each file name only.
// On a failure the entries not written stay in the queue, as entries 1 upwards.
std::optional<QueueFailure> AppendQueue(const std::string& date) {
  RequestCounts& counts = Counts();
  dos::RecordFile file(RequestRecord::kSize);
  if (const std::uint16_t error = OpenRequests(file); error != 0) return QueueFailure{error, "opening"};

  RequestQueue& queue = TheRequestQueue();
  for (std::size_t i = 1; i < counts.queue_count; ++i) {
    for (std::size_t j = i + 1; j <= counts.queue_count; ++j) {
      if (queue[j].file_name == queue[i].file_name) queue[j].file_name = kNotWritten;
    }
  }
  for (std::size_t i = 1; i <= counts.queue_count; ++i) {
    if (queue[i].file_name == kNotWritten) continue;
    std::uint32_t index = 0;
    if (!file.Append(Encode(RecordOf(queue[i], date)), index)) {
      KeepUnwritten(i);
      return QueueFailure{file.last_error(), "writing"};
    }
  }
  return std::nullopt;
}

// Tells the caller what became of his requests, in the door's voice.
void TellCaller(std::string_view text) {
  SetColour(PcColour::White, PcColour::White);
  SendText("", true);
  SendText("*** " + std::string(text) + " ***", true);
  dos::DelayMs(kCallerNoticePauseMs);
}

// The end of a call whose queue REQUESTS.DAT refused: the requests go to
// REQUESTS.PND, which the next start of the door or the filling utility adds
// to REQUESTS.DAT. Requests that cannot be kept there either are lost, and
// not counted against the caller's day.
void KeepQueueForNextStart(const std::string& date) {
  RequestCounts& counts = Counts();
  RequestQueue& queue = TheRequestQueue();
  std::vector<RequestRecord> records;
  const auto among = [](std::span<const RequestRecord> some, const QueueEntry& entry) {
    return std::any_of(some.begin(), some.end(),
                       [&entry](const RequestRecord& r) { return r.file_name == entry.file_name; });
  };
  for (std::size_t i = 1; i <= counts.queue_count; ++i) {
    // The first entry of each file name only, also when REQUESTS.DAT did not
    // open and the repeated names were never marked.
    if (queue[i].file_name == kNotWritten || among(records, queue[i])) continue;
    records.push_back(RecordOf(queue[i], date));
  }
  const PendingRequestsResult kept = KeepPendingRequests(HomeDirectory(), records);
  const std::span<const RequestRecord> kept_records(records.data(), kept.records);
  int lost_entries = 0;
  for (std::size_t i = 1; i <= counts.queue_count; ++i) {
    if (queue[i].file_name != kNotWritten && !among(kept_records, queue[i])) ++lost_entries;
  }
  counts.queue_count = 0;

  if (kept.error == 0) {
    LogErrorForBoard(NumberText(kept.records, 1) + " requests of " + TheCaller().name.str() + " kept in " +
                     HomeDirectory() + std::string(kPendingRequestsFileName) + " for the next start.");
    WriteFlagFile();
    TellCaller("Your requests could not be written now. They will be added later.");
    return;
  }
  LogErrorForBoard("Error " + NumberText(kept.error, 1) + " " + kept.doing + " " + kept.path + ". " +
                   NumberText(static_cast<std::int64_t>(records.size() - kept.records), 1) + " requests of " +
                   TheCaller().name.str() + " lost.");
  if (kept.records > 0) WriteFlagFile();
  counts.requests_this_call = static_cast<std::uint8_t>(std::max(0, counts.requests_this_call - lost_entries));
  TellCaller("Your requests could not be saved. Please tell the SysOp.");
}

// The labels of a queue page's lines, in order.
constexpr std::string_view kPageLabels = "ABCDEFGHIJKLMNOPRSTUVWX";
constexpr std::size_t kPageLines = kPageLabels.size();
constexpr std::uint16_t kRemovedPauseMs = 800;

// Takes entry `number` out of the queue; the later entries move down.
void RemoveEntry(std::size_t number) {
  RequestQueue& queue = TheRequestQueue();
  RequestCounts& counts = Counts();
  const std::string text = queue[number].file_name.str() + " removed from request queue.";
  LogActivity(text);
  SendText("", true);
  SendText(text);
  dos::DelayMs(kRemovedPauseMs);
  for (std::size_t k = number; k < counts.queue_count; ++k) queue[k] = queue[k + 1];
  --counts.queue_count;
  if (counts.requests_this_call > 0) --counts.requests_this_call;
  if (counts.requests_this_call < counts.requests_left) counts.limit_reached = false;
}

}  // namespace

QueueEntry& RequestQueue::operator[](std::size_t number) { return entries_[number - 1]; }

RequestQueue& TheRequestQueue() {
  static RequestQueue queue;
  return queue;
}

bool AddRequest(std::string_view name, std::uint8_t disc) {
  RequestCounts& counts = Counts();
  const platform::ShortText<12> file_name = name;
  if (counts.limit_reached) {
    SetColour(PcColour::White, PcColour::White);
    SendText("", true);
    SendText("             *** You have reached your limit of " + NumberText(counts.daily_limit, 2) +
                 " files for today. ***",
             true);
    SendText("*** " + file_name.str() + " not added to queue. Remove files from queue to make room. ***", true);
    dos::DelayMs(kRefusalPauseMs);
    return false;
  }
  // Never past the queue's end, even if the counters were set inconsistently.
  if (counts.queue_count >= RequestQueue::kCapacity) {
    counts.limit_reached = true;
    return false;
  }
  ++counts.requests_this_call;
  ++counts.queue_count;
  LogActivity(file_name.str() + " requested.");
  QueueEntry& entry = TheRequestQueue()[counts.queue_count];
  entry.caller_name = TheCaller().name.view();
  entry.file_name = file_name;
  entry.disc = disc;
  entry.area = CurrentArea();
  if (counts.requests_this_call >= counts.requests_left) counts.limit_reached = true;
  return true;
}

void RequestBanner() {
  const RequestCounts& counts = Counts();
  const int requested = counts.used_earlier_today + counts.requests_this_call;
  // A limit lowered below what was already requested today leaves none, not a negative count.
  const int more = std::max(0, counts.daily_limit - requested);
  const std::string stars(kBannerWidth, '*');
  if (TheCaller().colour) {
    SendText("\033[1;36m" + stars, true);
    SendText("\033[1;37m      You have requested \033[1;33m" + NumberText(requested, 1) +
                 "\033[1;37m file(s). You can request \033[1;33m" + NumberText(more, 1) +
                 "\033[1;37m more file(s) today.",
             true);
    SendText("\033[1;36m" + stars, true);
  } else {
    SendText(stars, true);
    SendText("      You have requested " + NumberText(requested, 1) + " file(s). You can request " +
                 NumberText(more, 1) + " more file(s) today.",
             true);
    SendText(stars, true);
  }
}

void WriteRequestQueue(bool announce) {
  const platform::LocalTime now = platform::Now();
  const std::string date = TwoDigits(now.month) + " " + TwoDigits(now.day);
  RequestCounts& counts = Counts();
  if (counts.queue_count == 0) {
    if (announce) Announce(QueueOutcome::NothingTagged);
    return;
  }

  if (const std::optional<QueueFailure> failure = AppendQueue(date)) {
    LogErrorForBoard("Error " + NumberText(failure->error, 1) + " " + failure->doing + " " + RequestsPath() +
                     ". Request queue of " + TheCaller().name.str() + " not written.");
    // While the call goes on the queue stays for a later write; at its end
    // there is none.
    if (CallEnding()) KeepQueueForNextStart(date);
    if (announce) Announce(QueueOutcome::NotWritten);
    return;
  }
  counts.queue_count = 0;
  WriteFlagFile();
  if (announce) Announce(QueueOutcome::Written);
}

void EditQueue() {
  RequestCounts& counts = Counts();
  if (TheCaller().rip) {
    ResetRipScreen();
    ShowRipKeyboard();
  }
  if (counts.queue_count == 0) {
    PurgeInput();
    SetColour(PcColour::White, PcColour::White);
    SendText("", true);
    SendText("", true);
    SendText("Your haven't requested any files since entering the door. Queue empty.", true);
    SendText("Press any key to continue...");
    GetKey();
    return;
  }

  ClearScreen();
  std::size_t page_offset = 0;
  for (std::size_t i = 1; i <= counts.queue_count; ++i) {
    const std::size_t slot = i - page_offset;  // 1..kPageLines
    SetColour(PcColour::White, PcColour::Yellow);
    if (TheCaller().colour) SendText("\033[" + TheDoorConfig().line_colours[0].str() + "m");
    SendText(std::string(1, kPageLabels[slot - 1]) + " ");
    SetColour(PcColour::White, PcColour::White);
    SendText(TheRequestQueue()[i].file_name.view(), true);
    if (slot != kPageLines && i != counts.queue_count) continue;

    PurgeInput();
    SendText("Choose file to remove, <Q>uit: ");
    char key = 0;
    do {
      CheckTimeLeft();
      WaitForKey();
      key = platform::UpperCaseChar(GetKey());
    } while (key != '\r' && (key < 'A' || key > 'X') && SysOpEvent() != SysOpEventKind::Interrupted);
    SetSysOpEvent(SysOpEventKind::None);

    if (key == 'Q') return;
    if (const std::size_t label = kPageLabels.find(key); label != std::string_view::npos) {
      const std::size_t number = label + 1 + page_offset;
      if (number <= counts.queue_count) RemoveEntry(number);
      return;
    }
    ClearScreen();
    page_offset += kPageLines;
  }
  if (counts.requests_this_call < counts.requests_left) counts.limit_reached = false;
}

namespace {

namespace by_name {
constexpr std::size_t kAnswerLength = 12;
constexpr std::uint16_t kFoundPauseMs = 2000;
}  // namespace by_name

// Line 3 of DISC<n>.CFG read as a number; trailing spaces do not make it 0.
std::int32_t AreaCountOf(std::string_view line) {
  const auto last = line.find_last_not_of(' ');
  return platform::ReadNumber(line.substr(0, last == std::string_view::npos ? 0 : last + 1));
}

// A listing missing while a name is looked up: the SysOp is told and the
// error logged; the caller sees nothing and the search goes on.
void ReportMissingListingLocally(const std::string& path) {
  WriteLocal("", true);
  WriteLocal(path + " file listing not found.", true);
  LogError(path + " file listing not found.");
}

// Whether a file line of the listing at `path` carries the name `wanted`.
bool ListingHolds(const std::string& path, std::string_view wanted) {
  dos::SharedText listing;
  listing.Assign(path);
  if (path.empty() || listing.OpenRead() != 0) {
    ReportMissingListingLocally(path);
    return false;
  }
  const ListingLineMarker& marker = TheDoorConfig().listing_line_marker;
  std::string line;
  while (!listing.Eof()) {
    listing.ReadLine(line, kAreaLineLength);
    if (!marker.Marks(line)) continue;
    std::string name = FirstWord(line);
    UpperCase(name);
    if (name == wanted) return true;
  }
  return false;
}

}  // namespace

void RequestByName() {
  if (TheCaller().rip) {
    ResetRipScreen();
    ShowRipKeyboard();
  }
  const std::uint8_t disc = CurrentDisc();
  dos::SharedText disc_file;
  disc_file.Assign(HomeDirectory() + DiscFileName(disc));
  if (disc_file.OpenRead() != 0) HaltForMissingDiscFile(disc, true);
  disc_file.ReadLine(kAreaLineLength);
  disc_file.ReadLine(kAreaLineLength);
  const std::int32_t area_count = AreaCountOf(disc_file.ReadLine(kAreaLineLength));

  PurgeInput();
  SetColour(PcColour::White, PcColour::White);
  SendText("", true);
  SendText("", true);
  SendText("Enter file name to request: ");
  SetColour(PcColour::White, PcColour::LightGreen);
  PurgeInput();
  CheckTimeLeft();
  std::string answer = ReadLine().substr(0, by_name::kAnswerLength);
  CheckTimeLeft();
  SetColour(PcColour::White, PcColour::White);
  if (answer == "\r" || answer.front() == ' ') return;
  answer = answer.substr(0, answer.find(' '));
  UpperCase(answer);

  SendText("", true);
  SendText("Searching");
  SetColour(PcColour::White, PcColour::Blue);
  const std::int32_t caller_level = platform::ReadNumber(TheCaller().security_level.view());
  // A count beyond the area lines ends the search at the last line.
  for (std::int32_t i = 1; i <= area_count && !disc_file.Eof(); ++i) {
    SetColour(PcColour::White, PcColour::Blue);
    SendText(".");
    SetColour(PcColour::White, PcColour::White);
    const AreaEntry area = ParseAreaLine(disc_file.ReadLine(kAreaLineLength));
    if (!MayTagArea(area, caller_level)) continue;
    if (!ListingHolds(area.listing_path, answer)) continue;

    SendText("Found!", true);
    if (AddRequest(answer, disc)) {
      TheRequestQueue()[Counts().queue_count].area = static_cast<std::uint8_t>(i);
      SetColour(PcColour::White, PcColour::White);
      SendText("File ");
      SetColour(PcColour::White, PcColour::LightBlue);
      SendText(answer);
      SetColour(PcColour::White, PcColour::White);
      SendText(" added to queue.", true);
    }
    RequestBanner();
    dos::DelayMs(by_name::kFoundPauseMs);
    return;
  }

  PurgeInput();
  SendText("", true);
  SetColour(PcColour::White, PcColour::White);
  SendText("File \"");
  SetColour(PcColour::White, PcColour::LightBlue);
  SendText(answer);
  SetColour(PcColour::White, PcColour::White);
  SendText("\" not found. Press Enter to continue.", true);
  WaitForKey();
  GetKey();
  SendText("", true);
  NormalLocalColours();
}

}  // namespace door
