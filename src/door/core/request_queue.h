// The caller's request queue: the requests made during this call, held in
// memory until the queue is written to REQUESTS.DAT, with the daily limit.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "platform/short_text.h"

namespace door {

struct QueueEntry {
  platform::ShortText<30> caller_name;
  platform::ShortText<12> file_name;  // "DOWNLOADED": not to be written
  std::uint8_t disc = 0;
  std::uint8_t area = 0;
};

// 250 entries, numbered 1 to 250; the counters are those of Counts().
class RequestQueue {
 public:
  static constexpr std::size_t kCapacity = 250;
  QueueEntry& operator[](std::size_t number);  // number 1..kCapacity
 private:
  QueueEntry entries_[kCapacity];
};
RequestQueue& TheRequestQueue();

// Adds one request for `name` on `disc` in the current area, or shows the
// refusal when the day's limit is reached. Returns whether it was added.
bool AddRequest(std::string_view name, std::uint8_t disc);

// The three lines telling the caller how many files he requested today and
// how many more he may request.
void RequestBanner();

// Appends the queue to REQUESTS.DAT (the first entry of each file name only),
// raises the flag file and empties the queue. `announce` (the SysOp's Alt+W)
// tells the SysOp on the local screen what was done. A queue that cannot be
// written is reported in ERRORS.LOG and on standard error, and kept: in the
// queue while the call goes on, in REQUESTS.PND once the call is ending, when
// the caller is told what became of his requests.
void WriteRequestQueue(bool announce);

// The main menu's queue editing: shows the queue a page at a time and takes
// at most one chosen entry back out.
void EditQueue();

// The main menu's R: requests a file by its exact name, looked up in the
// listings of the current disc's areas the caller may use.
void RequestByName();

}  // namespace door
