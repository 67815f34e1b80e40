// Messages to callers about their filled and unfilled requests.
//
// A message goes into the BBS conference MESSAGEAREA through the message-base
// writer. With SENDONEMESSAGE on, each caller gets at most one message a day;
// the callers told today are kept in Message.dat in the home directory, one
// SentRecord each, appended.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "data/records.h"
#include "platform/short_text.h"

namespace fill {

// Message.dat, the record of messages sent, in the home directory.
constexpr std::string_view kSentFileName = "Message.dat";

// One record of Message.dat: a caller told on a day.
struct SentRecord {
  static constexpr std::size_t kSize = 37;
  platform::ShortText<30> caller_name;
  platform::ShortText<5> date;  // FillDate of the day the message was decided: "MM DD"
};

std::array<std::uint8_t, SentRecord::kSize> Encode(const SentRecord& record);
// A length byte beyond its field's capacity reads as the capacity.
SentRecord DecodeSent(std::span<const std::uint8_t, SentRecord::kSize> bytes);

// True when the caller already has a message today in Message.dat; when not,
// records the caller for today and returns false. The name is cut to 30 characters.
// Found: shows "Message has already been sent to NAME today." and pauses
// 1200 ms. Message.dat is created when missing; a partial record at its end
// is not read and is overwritten by the next record. A Message.dat that can be
// neither opened nor created, or a failed read or append, is an I/O failure
// that ends the program with its run-time error.
bool AlreadySentToday(std::string_view caller_name);

// Posts the message telling the caller of `request` whether it was filled,
// in the conference MESSAGEAREA of the message base that SFPATH's SFNODE.DAT
// names. When SFNODE.DAT, SFMCONF.DAT or the conference files cannot be
// reached it says so, waits for a key and sets SendChoice to 3 (no more
// messages this run); a failed posting is shown only in debug mode.
void SendCallerMessage(const door::RequestRecord& request, bool filled);

// The message's text: the body for SENDONEMESSAGE and the outcome, each line
// ending in character 1, without the terminating NUL. `file_name` is used by
// the single-file bodies: CapitalizeFirst of it, cut before its first blank.
std::string MessageBody(bool send_one_message, bool filled, std::string_view file_name);

// Every letter A-Z lowered, then the first character and every character
// after a blank upper-cased (a-z only).
std::string ProperCase(std::string_view text);
// Every letter A-Z lowered, then the first character upper-cased (a-z only).
std::string CapitalizeFirst(std::string_view text);

}  // namespace fill
