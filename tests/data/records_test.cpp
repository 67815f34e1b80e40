#include "data/records.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

namespace door {
namespace {

// A record's bytes written by hand: zeros, with the given bytes placed at
// their offsets.
template <std::size_t N>
std::array<std::uint8_t, N> Layout(std::initializer_list<std::pair<std::size_t, std::string_view>> pieces) {
  std::array<std::uint8_t, N> bytes{};
  for (const auto& [offset, text] : pieces) {
    for (std::size_t i = 0; i < text.size(); ++i) bytes.at(offset + i) = static_cast<std::uint8_t>(text[i]);
  }
  return bytes;
}

TEST(RecordLayout, RequestRecordFieldsAtTheirOffsets) {
  RequestRecord r;
  r.caller_name = "JOHN DOE";
  r.file_name = "GAME.ZIP";
  r.disc = 2;
  r.area = 5;
  r.filled = 1;
  r.date = "03 05";
  const auto expected = Layout<53>({{0, "\x08JOHN DOE"}, {31, "\x08GAME.ZIP"}, {44, "\x02\x05\x01"}, {47, "\x05" "03 05"}});
  EXPECT_EQ(Encode(r), expected);

  const RequestRecord back = DecodeRequest(expected);
  EXPECT_EQ(back.caller_name.str(), "JOHN DOE");
  EXPECT_EQ(back.file_name.str(), "GAME.ZIP");
  EXPECT_EQ(back.disc, 2);
  EXPECT_EQ(back.area, 5);
  EXPECT_EQ(back.filled, 1);
  EXPECT_EQ(back.date.str(), "03 05");
}

// Every text at its full width reaches the last byte of its field and not one
// byte further.
TEST(RecordLayout, RequestRecordWithFullWidthTexts) {
  RequestRecord r;
  r.caller_name = std::string(30, 'N');
  r.file_name = "ABCDEFGH.ZIP";
  r.disc = 255;
  r.area = 254;
  r.filled = 0;
  r.date = "12 31";
  const auto expected = Layout<53>({{0, "\x1E"},
                                    {1, std::string(30, 'N')},
                                    {31, "\x0C" "ABCDEFGH.ZIP"},
                                    {44, "\xFF\xFE\x00"},
                                    {47, "\x05" "12 31"}});
  EXPECT_EQ(Encode(r), expected);
  EXPECT_EQ(DecodeRequest(expected).caller_name.str(), std::string(30, 'N'));
  EXPECT_EQ(DecodeRequest(expected).area, 254);
}

TEST(RecordLayout, FilledRecordFieldsAtTheirOffsets) {
  FilledRecord r;
  r.caller_name = "ANNA";
  r.file_name = "DOWNLOADED";
  r.date = "11 02";
  const auto expected = Layout<50>({{0, "\x04" "ANNA"}, {31, "\x0A" "DOWNLOADED"}, {44, "\x05" "11 02"}});
  EXPECT_EQ(Encode(r), expected);

  const FilledRecord back = DecodeFilled(expected);
  EXPECT_EQ(back.caller_name.str(), "ANNA");
  EXPECT_EQ(back.file_name.str(), "DOWNLOADED");
  EXPECT_EQ(back.date.str(), "11 02");
}

TEST(RecordLayout, CallerRecordFieldsAtTheirOffsets) {
  CallerRecord r;
  r.caller_name = "BO";
  r.requests = 17;
  r.date = "20261222";
  const auto expected = Layout<41>({{0, "\x02" "BO"}, {31, "\x11"}, {32, "\x08" "20261222"}});
  EXPECT_EQ(Encode(r), expected);

  const CallerRecord back = DecodeCaller(expected);
  EXPECT_EQ(back.caller_name.str(), "BO");
  EXPECT_EQ(back.requests, 17);
  EXPECT_EQ(back.date.str(), "20261222");
}

// A shorter text after a longer one leaves no trace of the old characters.
TEST(RecordLayout, BytesAfterATextAreWrittenAsZero) {
  CallerRecord r;
  r.caller_name = "X";
  r.date = "";
  const auto bytes = Encode(r);
  EXPECT_EQ(bytes, (Layout<41>({{0, "\x01X"}})));
}

// A record from a file may hold anything: the bytes after a text's length are
// not part of it, and a length byte beyond the field's width is read as the
// width, never taking bytes of the next field (or past the record).
TEST(RecordLayout, DamagedLengthBytesNeverReadPastTheField) {
  struct Row {
    const char* name;
    std::size_t length_offset;
    std::uint8_t length;
  };
  const Row rows[] = {
      {"caller name 31", 0, 31},   {"caller name 255", 0, 255}, {"file name 13", 31, 13},
      {"file name 255", 31, 255},  {"date 6", 47, 6},           {"date 255", 47, 255},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto bytes = Layout<53>({{0, "\x03" "ABC" + std::string(27, 'a')},
                             {31, "\x03" "F.Z" + std::string(9, 'f')},
                             {44, "\x07\x08\x00"},
                             {47, "\x02" "01ddd"}});
    bytes[row.length_offset] = row.length;
    const RequestRecord r = DecodeRequest(bytes);
    EXPECT_EQ(r.caller_name.str(), row.length_offset == 0 ? "ABC" + std::string(27, 'a') : "ABC");
    EXPECT_EQ(r.file_name.str(), row.length_offset == 31 ? "F.Z" + std::string(9, 'f') : "F.Z");
    EXPECT_EQ(r.date.str(), row.length_offset == 47 ? "01ddd" : "01");
    EXPECT_EQ(r.disc, 7);
    EXPECT_EQ(r.area, 8);
  }
}

TEST(RecordLayout, DamagedLengthBytesInFilledAndCallerRecords) {
  auto filled = Layout<50>({{0, "\xC8" "abc"}, {31, "\x0D" "ABCDEFGHIJKLM"}, {44, "\xFF" "12345"}});
  const FilledRecord f = DecodeFilled(filled);
  EXPECT_EQ(f.caller_name.size(), 30u);
  EXPECT_EQ(f.file_name.str(), "ABCDEFGHIJKL");
  EXPECT_EQ(f.date.str(), "12345");

  auto caller = Layout<41>({{0, "\x05" "SMITH"}, {31, "\x03"}, {32, "\x09" "20261222"}});
  const CallerRecord c = DecodeCaller(caller);
  EXPECT_EQ(c.caller_name.str(), "SMITH");
  EXPECT_EQ(c.requests, 3);
  EXPECT_EQ(c.date.str(), "20261222");
}

}  // namespace
}  // namespace door
