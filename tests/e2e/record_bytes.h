// The record files the door and drevik share, field by field at the offsets
// of the shared layouts, as the end-to-end tests build and compare them; and
// a time zone that makes the dates they carry known.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>
#include <vector>

namespace e2e_support {

namespace request_field {
constexpr std::size_t kSize = 53;
constexpr std::size_t kCallerName = 0;  // text of 30
constexpr std::size_t kFileName = 31;   // text of 12
constexpr std::size_t kDisc = 44;
constexpr std::size_t kArea = 45;
constexpr std::size_t kFilled = 46;
constexpr std::size_t kDate = 47;  // text of 5
}  // namespace request_field
static_assert(request_field::kDate + 6 == request_field::kSize);

namespace filled_field {
constexpr std::size_t kSize = 50;
constexpr std::size_t kCallerName = 0;  // text of 30
constexpr std::size_t kFileName = 31;   // text of 12
constexpr std::size_t kDate = 44;       // text of 5
}  // namespace filled_field
static_assert(filled_field::kDate + 6 == filled_field::kSize);

namespace caller_field {
constexpr std::size_t kSize = 41;
constexpr std::size_t kCallerName = 0;  // text of 30
constexpr std::size_t kRequests = 31;
constexpr std::size_t kDate = 32;  // text of 8
}  // namespace caller_field
static_assert(caller_field::kDate + 9 == caller_field::kSize);

// Message.dat, the callers told today.
namespace sent_field {
constexpr std::size_t kSize = 37;
constexpr std::size_t kCallerName = 0;  // text of 30
constexpr std::size_t kDate = 31;       // text of 5
}  // namespace sent_field
static_assert(sent_field::kDate + 6 == sent_field::kSize);

void PutText(std::string& record, std::size_t offset, std::string_view text);
std::string GetText(std::string_view record, std::size_t offset);

struct Request {
  std::string caller;
  std::string file;  // as the door stores it: the first 12 characters of the listing line
  std::uint8_t disc = 0;
  std::uint8_t area = 0;
  std::uint8_t filled = 0;
  std::string date;
};

std::string Bytes(const Request& r);
std::string Bytes(const std::vector<Request>& requests);
std::string FilledBytes(std::string_view caller, std::string_view file, std::string_view date);
std::string CallerBytes(std::string_view caller, std::uint8_t requests, std::string_view date);
std::string SentBytes(std::string_view caller, std::string_view date);

// Printable form of record bytes, for failure messages.
std::string Shown(std::string_view bytes);

// Expects a record file to hold exactly `expected`, compared record by
// record so that a failure names the record and shows its bytes.
void ExpectRecords(std::string_view file, const std::string& actual, const std::string& expected,
                   std::size_t record_size);

// A time zone in which it is about noon now, given to the programs, so a run
// never spans midnight and the dates they write are known here.
class NoonZone {
 public:
  NoonZone();
  const std::string& Variable() const { return variable_; }

  // "MM DD", as the record files date a day.
  std::string FillDate(int days_ago = 0) const;
  // "MM DD" of the same day of the month before this one.
  std::string FillDateMonthBefore() const;
  // "YYYYMMDD", as CALLERS.DAT dates a day.
  std::string CallerDate(int days_ago = 0) const;
  // "MM-DD-YY", the date part of a message header.
  std::string HeaderDate() const;

 private:
  std::tm Day(int days_ago) const;
  static std::string Two(int n);

  int hours_east_ = 0;
  std::string variable_;
};

}  // namespace e2e_support
