// The record layouts the door and the filling utility share: REQUESTS.DAT,
// FILLED.DAT and CALLERS.DAT. Each record is encoded field by field at its
// offsets; a text field of at most N characters takes N+1 bytes, its length
// first.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "platform/short_text.h"

namespace door {

struct RequestRecord {
  static constexpr std::size_t kSize = 53;
  platform::ShortText<30> caller_name;  // "DELETED": removed by the SysOp
  platform::ShortText<12> file_name;
  std::uint8_t disc = 0;
  std::uint8_t area = 0;
  std::uint8_t filled = 0;  // 0 pending, 1 filled
  platform::ShortText<5> date;  // "MM DD"
};

struct FilledRecord {
  static constexpr std::size_t kSize = 50;
  platform::ShortText<30> caller_name;
  platform::ShortText<12> file_name;  // "DOWNLOADED" once taken or dropped
  platform::ShortText<5> date;        // "MM DD"
};

struct CallerRecord {
  static constexpr std::size_t kSize = 41;
  platform::ShortText<30> caller_name;
  std::uint8_t requests = 0;
  platform::ShortText<8> date;  // "YYYYMMDD"
};

std::array<std::uint8_t, RequestRecord::kSize> Encode(const RequestRecord& record);
std::array<std::uint8_t, FilledRecord::kSize> Encode(const FilledRecord& record);
std::array<std::uint8_t, CallerRecord::kSize> Encode(const CallerRecord& record);
RequestRecord DecodeRequest(std::span<const std::uint8_t, RequestRecord::kSize> bytes);
FilledRecord DecodeFilled(std::span<const std::uint8_t, FilledRecord::kSize> bytes);
CallerRecord DecodeCaller(std::span<const std::uint8_t, CallerRecord::kSize> bytes);

}  // namespace door
