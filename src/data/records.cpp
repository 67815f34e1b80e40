#include "data/records.h"
#include "platform/text_field.h"

#include <algorithm>
#include <string_view>

namespace door {
namespace {

using platform::TextFieldSize;

// Field offsets of REQUESTS.DAT.
namespace request_field {
constexpr std::size_t kCallerName = 0;
constexpr std::size_t kFileName = 31;
constexpr std::size_t kDisc = 44;
constexpr std::size_t kArea = 45;
constexpr std::size_t kFilled = 46;
constexpr std::size_t kDate = 47;
}  // namespace request_field

// Field offsets of FILLED.DAT.
namespace filled_field {
constexpr std::size_t kCallerName = 0;
constexpr std::size_t kFileName = 31;
constexpr std::size_t kDate = 44;
}  // namespace filled_field

// Field offsets of CALLERS.DAT.
namespace caller_field {
constexpr std::size_t kCallerName = 0;
constexpr std::size_t kRequests = 31;
constexpr std::size_t kDate = 32;
}  // namespace caller_field

static_assert(request_field::kCallerName + TextFieldSize<30>() == request_field::kFileName);
static_assert(request_field::kFileName + TextFieldSize<12>() == request_field::kDisc);
static_assert(request_field::kDisc + 1 == request_field::kArea);
static_assert(request_field::kArea + 1 == request_field::kFilled);
static_assert(request_field::kFilled + 1 == request_field::kDate);
static_assert(request_field::kDate + TextFieldSize<5>() == RequestRecord::kSize);
static_assert(RequestRecord::kSize == 53);

static_assert(filled_field::kCallerName + TextFieldSize<30>() == filled_field::kFileName);
static_assert(filled_field::kFileName + TextFieldSize<12>() == filled_field::kDate);
static_assert(filled_field::kDate + TextFieldSize<5>() == FilledRecord::kSize);
static_assert(FilledRecord::kSize == 50);

static_assert(caller_field::kCallerName + TextFieldSize<30>() == caller_field::kRequests);
static_assert(caller_field::kRequests + 1 == caller_field::kDate);
static_assert(caller_field::kDate + TextFieldSize<8>() == CallerRecord::kSize);
static_assert(CallerRecord::kSize == 41);

}  // namespace

std::array<std::uint8_t, RequestRecord::kSize> Encode(const RequestRecord& record) {
  std::array<std::uint8_t, RequestRecord::kSize> bytes{};
  platform::PutTextField(bytes, request_field::kCallerName, record.caller_name);
  platform::PutTextField(bytes, request_field::kFileName, record.file_name);
  bytes[request_field::kDisc] = record.disc;
  bytes[request_field::kArea] = record.area;
  bytes[request_field::kFilled] = record.filled;
  platform::PutTextField(bytes, request_field::kDate, record.date);
  return bytes;
}

std::array<std::uint8_t, FilledRecord::kSize> Encode(const FilledRecord& record) {
  std::array<std::uint8_t, FilledRecord::kSize> bytes{};
  platform::PutTextField(bytes, filled_field::kCallerName, record.caller_name);
  platform::PutTextField(bytes, filled_field::kFileName, record.file_name);
  platform::PutTextField(bytes, filled_field::kDate, record.date);
  return bytes;
}

std::array<std::uint8_t, CallerRecord::kSize> Encode(const CallerRecord& record) {
  std::array<std::uint8_t, CallerRecord::kSize> bytes{};
  platform::PutTextField(bytes, caller_field::kCallerName, record.caller_name);
  bytes[caller_field::kRequests] = record.requests;
  platform::PutTextField(bytes, caller_field::kDate, record.date);
  return bytes;
}

RequestRecord DecodeRequest(std::span<const std::uint8_t, RequestRecord::kSize> bytes) {
  RequestRecord record;
  record.caller_name = platform::GetTextField<30>(bytes, request_field::kCallerName);
  record.file_name = platform::GetTextField<12>(bytes, request_field::kFileName);
  record.disc = bytes[request_field::kDisc];
  record.area = bytes[request_field::kArea];
  record.filled = bytes[request_field::kFilled];
  record.date = platform::GetTextField<5>(bytes, request_field::kDate);
  return record;
}

FilledRecord DecodeFilled(std::span<const std::uint8_t, FilledRecord::kSize> bytes) {
  FilledRecord record;
  record.caller_name = platform::GetTextField<30>(bytes, filled_field::kCallerName);
  record.file_name = platform::GetTextField<12>(bytes, filled_field::kFileName);
  record.date = platform::GetTextField<5>(bytes, filled_field::kDate);
  return record;
}

CallerRecord DecodeCaller(std::span<const std::uint8_t, CallerRecord::kSize> bytes) {
  CallerRecord record;
  record.caller_name = platform::GetTextField<30>(bytes, caller_field::kCallerName);
  record.requests = bytes[caller_field::kRequests];
  record.date = platform::GetTextField<8>(bytes, caller_field::kDate);
  return record;
}

}  // namespace door
