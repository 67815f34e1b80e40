#include "fill/messages.h"

#include <algorithm>
#include <memory>
#include <new>

#include "dos/console.h"
#include "dos/record_file.h"
#include "dos/share.h"
#include "dos/timers.h"
#include "fill/msgbase/message_base.h"
#include "fill/utility.h"
#include "platform/clock.h"
#include "platform/dos_error.h"
#include "platform/exit_chain.h"
#include "platform/text_rules.h"
#include "platform/text_field.h"

namespace fill {
namespace {

using platform::DosError;

using platform::TextFieldSize;

// Field offsets of Message.dat.
namespace sent_field {
constexpr std::size_t kCallerName = 0;
constexpr std::size_t kDate = 31;
}  // namespace sent_field
static_assert(sent_field::kCallerName + TextFieldSize<30>() == sent_field::kDate);
static_assert(sent_field::kDate + TextFieldSize<5>() == SentRecord::kSize);
static_assert(SentRecord::kSize == 37);

// The pause after "Message has already been sent to ...".
constexpr std::uint16_t kAlreadySentPauseMs = 1200;

// SFPATH is used cut to this many characters.
constexpr std::size_t kSfPathLength = 79;

// Less memory free than the text buffer takes.
constexpr std::uint16_t kNoTextBufferMemory = 1000;

// SendChoice: no more messages for the rest of the run.
constexpr std::uint8_t kSendToNone = 3;

// The character that ends each line of a message.
constexpr char kLineEnd = '\001';

// The longest file name the single-file bodies show.
constexpr std::size_t kBodyFileNameLength = 12;

char LowerCaseChar(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::string LowerCase(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = LowerCaseChar(c);
  return out;
}

// The header's date and time: "MM-DD-YY HH:MM:SS".
std::string DateTimeText(const platform::LocalTime& now) {
  return TwoDigits(now.month) + "-" + TwoDigits(now.day) + "-" + TwoDigits(now.year % 100) + " " +
         TwoDigits(now.hour) + ":" + TwoDigits(now.minute) + ":" + TwoDigits(now.second);
}

// The message base could not be reached: say so, wait, and send nothing more
// this run.
void GiveUpMessaging(std::string_view first_line, bool check_sf_path) {
  dos::WriteLine(first_line);
  if (check_sf_path) dos::WriteLine("Check the SfPath setting in Tolvn.cfg.");
  dos::WriteLine("Press any key to continue...");
  WaitAnyKey();
  SendChoice() = kSendToNone;
}

// Opens Message.dat read/write deny-none, creating it when it is not there.
// A file that is there but cannot be opened is never created over.
void OpenSentFile(dos::RecordFile& file) {
  dos::SetShareMode(dos::ShareKind::ReadWriteDenyNone);
  const std::uint16_t result = file.OpenOrCreate(kSentFileName);
  dos::SetShareMode(dos::ShareKind::ReadWriteCompatibility);
  if (result != 0) platform::RunError(result);
}

}  // namespace

std::array<std::uint8_t, SentRecord::kSize> Encode(const SentRecord& record) {
  std::array<std::uint8_t, SentRecord::kSize> bytes{};
  platform::PutTextField(bytes, sent_field::kCallerName, record.caller_name);
  platform::PutTextField(bytes, sent_field::kDate, record.date);
  return bytes;
}

SentRecord DecodeSent(std::span<const std::uint8_t, SentRecord::kSize> bytes) {
  SentRecord record;
  record.caller_name = platform::GetTextField<30>(bytes, sent_field::kCallerName);
  record.date = platform::GetTextField<5>(bytes, sent_field::kDate);
  return record;
}

bool AlreadySentToday(std::string_view caller_name) {
  const platform::ShortText<30> name(caller_name);
  const platform::ShortText<5> today(FillDate());

  dos::RecordFile file(SentRecord::kSize);
  OpenSentFile(file);
  const std::uint32_t count = file.Count();
  if (file.last_error() != 0) platform::RunError(file.last_error());

  std::array<std::uint8_t, SentRecord::kSize> bytes{};
  for (std::uint32_t index = 0; index < count; ++index) {
    if (!file.Read(index, bytes)) {
      if (file.last_error() != 0) platform::RunError(file.last_error());
      break;  // the file was cut shorter meanwhile
    }
    const SentRecord sent = DecodeSent(bytes);
    if (sent.caller_name == name.view() && sent.date == today.view()) {
      dos::WriteLine();
      dos::WriteLine("Message has already been sent to " + name.str() + " today.");
      dos::DelayMs(kAlreadySentPauseMs);
      return true;
    }
  }

  // Recorded before the message is posted: a message that then fails still
  // counts as sent.
  std::uint32_t appended = 0;
  if (!file.Append(Encode(SentRecord{name, today}), appended)) platform::RunError(file.last_error());
  return false;
}

std::string MessageBody(bool send_one_message, bool filled, std::string_view file_name) {
  std::string name = CapitalizeFirst(file_name.substr(0, kBodyFileNameLength));
  name = name.substr(0, name.find(' '));

  std::string body;
  if (send_one_message && filled) {
    body = "Your file requests have been filled.";
    body += kLineEnd;
    body += "You may download the files from the Tolvane door.";
  } else if (send_one_message) {
    body = "Your file requests could not be filled.";
  } else if (filled) {
    body = "Your request of the file " + name + " has been filled.";
    body += kLineEnd;
    body += "You may download it from the Tolvane door.";
  } else {
    body = "Your request of the file " + name + " could not be filled.";
  }
  body += kLineEnd;
  return body;
}

void SendCallerMessage(const door::RequestRecord& request, bool filled) {
  MessageHeader header;  // from, subject and status bytes start as every message has them
  header.date_time = DateTimeText(platform::Now());

  const door::FillConfig& settings = Settings();
  const platform::ShortText<kSfPathLength> sf_path = settings.sf_path.view();
  // MESSAGEAREA holds at most three characters, so its number fits.
  const auto conference_number = static_cast<std::uint16_t>(platform::ReadNumber(settings.message_area));

  if (DebugMode()) {
    dos::WriteLine("Message conference " + std::to_string(conference_number) + " selected.");
    dos::WriteLine("Press any key...");
    WaitAnyKey();
  }

  NodeRecord node;
  if (const std::uint16_t result = ReadNodeRecord(sf_path, node); result != 0) {
    GiveUpMessaging("Error opening Sfnode.dat : " + std::to_string(result), true);
    return;
  }
  if (const std::uint16_t result = CheckConferenceFile(sf_path); result != 0) {
    GiveUpMessaging("Error opening Sfmconf.dat : " + std::to_string(result), true);
    return;
  }

  header.to = ProperCase(request.caller_name);

  // The text buffer, NUL-terminated as the writer takes it.
  std::unique_ptr<char[]> text_buffer(new (std::nothrow) char[kTextBufferSize]);
  Conference conference;
  std::uint16_t code = text_buffer ? conference.OpenConference(node.message_base_dir, conference_number)
                                   : kNoTextBufferMemory;
  if (code != 0) {
    text_buffer.reset();
    GiveUpMessaging("Error: " + std::to_string(code) + " trying to open message conference files.", false);
    return;
  }

  const std::string body = MessageBody(settings.send_one_message, filled, request.file_name);
  std::copy(body.begin(), body.end(), text_buffer.get());
  text_buffer[body.size()] = '\0';

  code = conference.PostMessage(header, std::string_view(text_buffer.get(), body.size() + 1));

  if (DebugMode()) {
    dos::WriteLine("Above you should see these 3 lines:");
    dos::WriteLine("  Writing SFMSG.DAT");
    dos::WriteLine("  Writing SFMSG.PTR");
    dos::WriteLine("  Writing SFMSG.IDX");
    dos::WriteLine("Error = " + std::to_string(code));
    dos::WriteLine("If you don't see all of these, please let me know the error #.");
    dos::WriteLine("Press any key...");
    WaitAnyKey();
  }

  text_buffer.reset();
  conference.CloseConference();
}

std::string ProperCase(std::string_view text) {
  std::string out = LowerCase(text);
  for (std::size_t i = 0; i < out.size(); ++i) {
    if (i == 0 || out[i - 1] == ' ') out[i] = platform::UpperCaseChar(out[i]);
  }
  return out;
}

std::string CapitalizeFirst(std::string_view text) {
  std::string out = LowerCase(text);
  if (!out.empty()) out[0] = platform::UpperCaseChar(out[0]);
  return out;
}

}  // namespace fill
