// The caller's waiting files and what becomes of them, apart from any screen:
// collected from FILLED.DAT one per file of the filled directory with every
// record that names it, the time each takes, the transfer program's command
// text and what its run counts as, and the recording of the files sent or
// dropped. The downloads' screens call these and say what happened.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "dos/line_transfer.h"
#include "platform/short_text.h"

namespace door {

// What a record's file name becomes once the file is sent or dropped.
inline constexpr std::string_view kDownloaded = "DOWNLOADED";
// The most files offered in one download.
inline constexpr std::size_t kMaxWaiting = 100;

// Whose files and where: FILLED.DAT and the filled directory as DOS paths
// (the directory ending in its separator), and the caller's name as
// FILLED.DAT holds it.
struct WaitingPlace {
  std::string filled_dat;
  std::string filled_dir;
  std::string caller;

  // A file of the filled directory by its name in FILLED.DAT.
  std::string FilledFile(std::string_view file_name) const { return filled_dir + std::string(file_name); }
};

using WaitingFileName = platform::ShortText<12>;

// One FILLED.DAT record of the caller's.
struct FilledRef {
  // A record number, 32 bits wide: a FILLED.DAT of more than 65536 records
  // must not have a later record written over an earlier one.
  std::uint32_t record = 0;
  WaitingFileName offered_name;  // as FILLED.DAT held it
};

// One file waiting for the caller, with every record of the caller's that
// names it (a fill pass stopped between its two writes leaves two).
struct WaitingFile {
  WaitingFileName file_name;  // "DOWNLOADED" once sent or dropped
  std::string host_name;      // the file's name in the filled directory, in capitals
  std::vector<FilledRef> records;
  std::uint32_t size = 0;
  double estimate = 0;  // minutes
  bool selected = false;

  bool Changed() const { return file_name != records.front().offered_name; }
};

// Whether any record of FILLED.DAT is a waiting file of the caller's;
// nullopt when FILLED.DAT cannot be opened.
std::optional<bool> AnyWaiting(const WaitingPlace& place);

// The caller's waiting files, at most kMaxWaiting, each still in the filled
// directory and each once however many records name it; `missing` counts the
// files named but not in the directory, each once.
struct Collected {
  std::vector<WaitingFile> files;
  std::size_t missing = 0;
};
// nullopt when FILLED.DAT cannot be opened.
std::optional<Collected> CollectWaiting(const WaitingPlace& place);

// Transfer time: 13800 bytes a minute at 2400 bps, in proportion above it.
std::int32_t BytesPerMinute(std::int32_t connect_speed);
// Each file's estimate in minutes; at no known speed, the one before's (none: 0).
void Estimate(std::vector<WaitingFile>& files, std::int32_t bytes_per_minute);
// Whether the file still fits in the minutes left on top of those chosen already.
bool FitsInTime(const WaitingFile& file, double chosen_minutes, std::int32_t minutes_left);

// The caller's answers at the offers.
void Choose(WaitingFile& file);
void Drop(WaitingFile& file);
// The files chosen and not dropped, in their order.
std::vector<WaitingFile*> SendList(std::vector<WaitingFile>& files);

enum class Protocol : std::uint8_t { Xmodem, Ymodem, Zmodem, External };
// The key chosen at the menu: the built-in protocols come first, so an
// external letter that is X, Y or Z never hides them.
Protocol ProtocolOf(char key, std::size_t selected);

// What a child program is handed for a DOS path: the resolved host path, made
// absolute, so it names the same file whatever directory the child works in.
std::string HostPathOf(std::string_view dos_path);
// DSZ along the PATH (DSZ.COM before DSZ.EXE) as a host path; empty when
// neither is there.
std::string FindDsz();
// DSZ's command tail for a built-in protocol on COM `com_port`: Xmodem sends
// `first_file` (a host path), the batch protocols the list in `node_list`
// (its host path).
std::string DszCommand(Protocol protocol, int com_port, std::string_view node_list, std::string_view first_file);
// The external protocol's command text: its first "%3" becomes the node list
// (its host path). Without a "%3" nothing can tell the program what to send.
std::optional<std::string> ExternalCommandText(std::string arguments, std::string_view node_list);

// How a transfer program's run ended.
struct TransferOutcome {
  bool sent = false;          // it ran and ended with exit code 0
  bool carrier_lost = false;  // the caller's line dropped meanwhile
};
TransferOutcome OutcomeOf(const dos::LineTransfer& result);

// Marks the files sent and gives the activity lines that say so, one a file.
std::vector<std::string> MarkSent(std::span<WaitingFile* const> sent, std::string_view with);

// What the recording could not do: the DOS error and "opening" or "writing".
struct RecordingFailure {
  std::uint16_t error = 0;
  std::string_view doing;
};
// The files sent or dropped get "DOWNLOADED" in every record that names them;
// the others stay as they are. Nothing is opened when nothing changed.
std::optional<RecordingFailure> RecordDownloads(const std::vector<WaitingFile>& files, const WaitingPlace& place);

}  // namespace door
