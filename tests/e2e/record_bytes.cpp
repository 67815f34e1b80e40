/*
 * Builds the bytes of fixed-size records, compares them with actual file contents, and works out
 * dates for a time zone in which it is about noon. The record builders share PutText for their
 * text fields, and ExpectRecords prints differences through Shown. NoonZone fixes its offset once,
 * at construction, and its date methods all derive from Day, which applies that offset to the
 * current time.
 */
#include "record_bytes.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace e2e_support {

void PutText(std::string& record, std::size_t offset, std::string_view text) {
  // A length byte goes before the text: "ABC" becomes 03 41 42 43. The text must fit its field and
  // 255 bytes, since nothing is cut here; a text running past the end would lengthen the record.
  record[offset] = static_cast<char>(text.size());
  record.replace(offset + 1, text.size(), text);
}

std::string GetText(std::string_view record, std::size_t offset) {
  // Without the unsigned cast a length of 200 could turn negative and, as a substr count, take the
  // whole rest of the record.
  return std::string(record.substr(offset + 1, static_cast<unsigned char>(record[offset])));
}

std::string Bytes(const Request& r) {
  // Starting from zeros gives the bytes after a short text, and those no field sets, a known value
  // to compare.
  std::string record(request_field::kSize, '\0');
  PutText(record, request_field::kCallerName, r.caller);
  PutText(record, request_field::kFileName, r.file);
  record[request_field::kDisc] = static_cast<char>(r.disc);
  record[request_field::kArea] = static_cast<char>(r.area);
  record[request_field::kFilled] = static_cast<char>(r.filled);
  PutText(record, request_field::kDate, r.date);
  return record;
}

std::string Bytes(const std::vector<Request>& requests) {
  std::string out;
  for (const Request& r : requests) out += Bytes(r);
  return out;
}

std::string FilledBytes(std::string_view caller, std::string_view file, std::string_view date) {
  std::string record(filled_field::kSize, '\0');
  PutText(record, filled_field::kCallerName, caller);
  PutText(record, filled_field::kFileName, file);
  PutText(record, filled_field::kDate, date);
  return record;
}

std::string CallerBytes(std::string_view caller, std::uint8_t requests, std::string_view date) {
  std::string record(caller_field::kSize, '\0');
  PutText(record, caller_field::kCallerName, caller);
  record[caller_field::kRequests] = static_cast<char>(requests);
  PutText(record, caller_field::kDate, date);
  return record;
}

std::string SentBytes(std::string_view caller, std::string_view date) {
  std::string record(sent_field::kSize, '\0');
  PutText(record, sent_field::kCallerName, caller);
  PutText(record, sent_field::kDate, date);
  return record;
}

std::string Shown(std::string_view bytes) {
  std::string out;
  for (const char c : bytes) {
    const auto b = static_cast<unsigned char>(c);
    if (b >= ' ' && b < 0x7F) {
      out += c;
    } else {
      static constexpr char kHex[] = "0123456789abcdef";
      out += "\\x";
      out += kHex[b >> 4];
      out += kHex[b & 0xF];
    }
  }
  return out;
}

void ExpectRecords(std::string_view file, const std::string& actual, const std::string& expected,
                   std::size_t record_size) {
  EXPECT_EQ(actual.size(), expected.size()) << file << " has " << actual.size() << " bytes";
  // Running to the longer size also reports missing or extra records: with 10-byte records, 20
  // actual and 30 expected bytes, record 2 shows "(none)" against the expected one. `record_size`
  // must not be 0, or the loop would not advance.
  for (std::size_t at = 0; at < std::max(actual.size(), expected.size()); at += record_size) {
    const std::string got = at < actual.size() ? actual.substr(at, record_size) : "(none)";
    const std::string want = at < expected.size() ? expected.substr(at, record_size) : "(none)";
    EXPECT_EQ(Shown(got), Shown(want)) << file << " record " << at / record_size;
  }
}

NoonZone::NoonZone() {
  const std::time_t now = std::time(nullptr);
  std::tm utc{};
  gmtime_r(&now, &utc);
  // At 15:20 UTC this is -3 and the variable "TZ=TST3", making local time 12:20. At least eleven
  // hours then remain before the local date changes during a test.
  hours_east_ = 12 - utc.tm_hour;  // -11 to 12
  // POSIX offsets count hours west of Greenwich.
  variable_ = "TZ=TST" + std::to_string(-hours_east_);
}

std::string NoonZone::FillDate(int days_ago) const {
  const std::tm day = Day(days_ago);
  return Two(day.tm_mon + 1) + " " + Two(day.tm_mday);
}

std::string NoonZone::FillDateMonthBefore() const {
  const std::tm day = Day(0);
  // tm_mon counts from 0, so unchanged it already names the month before; January needs 12
  // instead. 5 January gives "12 05".
  return Two(day.tm_mon == 0 ? 12 : day.tm_mon) + " " + Two(day.tm_mday);
}

std::string NoonZone::CallerDate(int days_ago) const {
  const std::tm day = Day(days_ago);
  // 7 March 2024 gives "20240307" here and "03-07-24" in HeaderDate.
  return std::to_string(day.tm_year + 1900) + Two(day.tm_mon + 1) + Two(day.tm_mday);
}

std::string NoonZone::HeaderDate() const {
  const std::tm day = Day(0);
  return Two(day.tm_mon + 1) + "-" + Two(day.tm_mday) + "-" + Two(day.tm_year % 100);
}

std::tm NoonZone::Day(int days_ago) const {
  // Shifting the time first lets gmtime_r yield the zone's local date without changing this
  // process's own TZ.
  const std::time_t t = std::time(nullptr) + hours_east_ * 3600 - days_ago * 86400;
  std::tm day{};
  gmtime_r(&t, &day);
  return day;
}

std::string NoonZone::Two(int n) { return (n < 10 ? "0" : "") + std::to_string(n); }

}  // namespace e2e_support
