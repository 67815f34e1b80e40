#include "fill/msgbase/message_base.h"

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <limits>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "dos/console.h"
#include "dos/share.h"
#include "platform/dos_file.h"
#include "platform/dos_path.h"
#include "platform/video.h"
#include "support/bytes.h"
#include "support/temp_dir.h"

namespace {

using testing_support::SameBytes;

using fill::Conference;
using fill::MessageHeader;
using fill::NodeRecord;
using testing_support::TempDir;

namespace fs = std::filesystem;

constexpr std::uint16_t kOk = 0;
constexpr std::uint16_t kFileNotFound = 2;
constexpr std::uint16_t kPathNotFound = 3;
constexpr std::uint16_t kTextLockRefused = 1001;
constexpr std::uint16_t kCannotOpen = 1003;
constexpr std::uint16_t kWriteFailed = 1006;
constexpr std::uint16_t kDiskReadError = 100;
constexpr std::uint16_t kDiskWriteError = 101;
constexpr std::uint8_t kResting = 0x02;  // read/write, compatibility

constexpr std::size_t kTextRecord = 128;
constexpr std::size_t kHeader = 256;
constexpr std::size_t kIndexEntry = 16;

// NameCrc of the names the messages use. "Tolvane", "John Smith" and
// "Mary Jones" are the complements of their common CRC-32 (0x2E71B8B0,
// 0xCF200718, 0xB1368951, as any CRC-32 tool gives them).
constexpr std::uint32_t kTolvaneCrc = 0xD18E474F;
constexpr std::uint32_t kJohnSmithCrc = 0x30DFF8E7;
constexpr std::uint32_t kMaryJonesCrc = 0x4EC976AE;

constexpr std::string_view kFilledBody =
    "Your file requests have been filled.\001You may download the files from the Tolvane door.\001";
constexpr std::string_view kNotFilledBody = "Your file requests could not be filled.\001";

// ---- expected bytes, built from the layouts' offsets ----

std::string Le16(std::uint32_t v) {
  return {static_cast<char>(v & 0xFF), static_cast<char>((v >> 8) & 0xFF)};
}
std::string Le32(std::uint32_t v) {
  return Le16(v & 0xFFFF) + Le16(v >> 16);
}

// A length byte and the characters at `offset`.
void PutText(std::string& record, std::size_t offset, std::string_view text) {
  record[offset] = static_cast<char>(text.size());
  record.replace(offset + 1, text.size(), text);
}

std::string TextRecord(std::string_view piece) {
  std::string r(kTextRecord, '\0');
  PutText(r, 0, piece);
  return r;
}

struct HeaderValues {
  std::string date_time;
  std::string to;
  std::uint32_t first_text_record;
  std::uint32_t text_record_count;
  std::uint32_t conference;
  std::int32_t message_number;
};

std::string Header(const HeaderValues& v) {
  std::string h(kHeader, '\0');
  PutText(h, 0, v.date_time);
  PutText(h, 18, "Tolvane");
  PutText(h, 49, v.to);
  // 80-110: 0
  PutText(h, 111, "Requested Files");
  h[157] = 1;  // status bytes 152-159
  h.replace(160, 2, Le16(v.first_text_record));
  h.replace(162, 2, Le16(v.text_record_count));
  h.replace(164, 2, Le16(v.conference));
  h.replace(166, 4, Le32(static_cast<std::uint32_t>(v.message_number)));
  // 170-173: 0
  h.replace(174, 41, std::string(41, ' '));
  // 215-231: 0
  h.replace(232, 24, std::string(24, ' '));
  return h;
}

std::string IndexEntry(std::uint32_t from_crc, std::uint32_t to_crc, std::int32_t number) {
  return Le32(from_crc) + Le32(to_crc) + Le32(static_cast<std::uint32_t>(number)) + Le32(0);
}

// Text of `length` characters, A to Z over and over, so every piece differs.
std::string Letters(std::size_t length) {
  std::string text;
  for (std::size_t i = 0; i < length; ++i) text += static_cast<char>('A' + i % 26);
  return text;
}

// The handle the next open gets: the same before and after an operation when
// that operation closed everything it opened.
platform::DosHandle NextHandle(const TempDir& dir) {
  dir.Write("PROBE", "");
  const auto probe = platform::DosOpen(dir.File("PROBE"), platform::OpenMode::ReadOnly);
  // Opened only to learn the next handle's number.
  (void)platform::DosClose(probe.value);
  return probe.value;
}

// Every file below `root` with its contents.
std::map<std::string, std::string> Snapshot(const std::string& root) {
  std::map<std::string, std::string> files;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    const std::string name = entry.path().lexically_relative(root).string();
    files[name] = entry.is_regular_file() ? testing_support::ReadFile(entry.path().string()) : "<dir>";
  }
  return files;
}

std::string ScreenRow(int row) {
  std::string text;
  for (int column = 0; column < platform::kScreenColumns; ++column) {
    text += static_cast<char>(platform::Screen().At(row - 1, column).character);
  }
  return text.substr(0, text.find_last_not_of(' ') + 1);
}

// ---- NameCrc, TwoDigits, the file names ----

// The CRC by hand: crc := table[(crc XOR b) AND FFh] XOR (crc >> 8) from
// FFFFFFFFh. A table entry is its index shifted right 8 times, each shift that
// drops a 1 bit followed by XOR EDB88320h:
//   table[9Eh]: 4Fh, EDB88307h, 9B64C2A3h, A00AE271h, BDBDF218h, 5EDEF90Ch,
//               2F6F7C86h, 17B7BE43h
//   table[DEh]: 6Fh, EDB88317h, 9B64C2ABh, A00AE275h, BDBDF21Ah, 5EDEF90Dh,
//               C2D7FFA6h, 616BFFD3h
//   table[F1h]: EDB88358h, 76DC41ACh, 3B6E20D6h, 1DB7106Bh, E3630B15h,
//               9C0906AAh, 4E048355h, CABAC28Ah
// "abc":
//   'a' 61h: index FFh^61h = 9Eh; 17B7BE43h ^ 00FFFFFFh = 174841BCh
//   'b' 62h: index BCh^62h = DEh; 616BFFD3h ^ 00174841h = 617CB792h
//   'c' 63h: index 92h^63h = F1h; CABAC28Ah ^ 00617CB7h = CADBBE3Dh
// The empty name takes no step and stays FFFFFFFFh.
TEST(NameCrcTest, GivesTheHandComputedValues) {
  struct Row {
    const char* name;
    std::string_view text;
    std::uint32_t expected;
  };
  const Row rows[] = {
      {"empty name", "", 0xFFFFFFFF},
      {"a", "a", 0x174841BC},
      {"abc", "abc", 0xCADBBE3D},
      {"ABC, no case change (complement of CRC-32 A3830348h)", "ABC", 0x5C7CFCB7},
      {"Tolvane", "Tolvane", kTolvaneCrc},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(fill::NameCrc(row.text), row.expected);
  }
}

TEST(TwoDigitsTest, PadsOneDigitWithAZero) {
  struct Row {
    int number;
    const char* expected;
  };
  const Row rows[] = {{0, "00"}, {1, "01"}, {9, "09"}, {10, "10"}, {99, "99"}, {123, "123"}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.number);
    EXPECT_EQ(fill::TwoDigits(row.number), row.expected);
  }
}

TEST(ConferenceFileNameTest, AppendsTheNameToTheDirectoryAsGiven) {
  struct Row {
    std::uint16_t conference;
    const char* extension;
    const char* expected;
  };
  const Row rows[] = {
      {1, ".DAT", "C:\\SF\\MSG\\SFMSG01.DAT"},
      {5, ".PTR", "C:\\SF\\MSG\\SFMSG05.PTR"},
      {10, ".IDX", "C:\\SF\\MSG\\SFMSG10.IDX"},
      {123, ".DAT", "C:\\SF\\MSG\\SFMSG123.DAT"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.expected);
    EXPECT_EQ(fill::ConferenceFileName("C:\\SF\\MSG\\", row.conference, row.extension), row.expected);
  }
}

// ---- a home with the board's files ----

class MessageBaseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::Screen().Clear();
    dos::StartConsole();
    fs::create_directories(BaseDir());
  }

  // The message base directory as the node record gives it: it ends in its
  // own separator.
  std::string BaseDir() const { return dir_.path() + "/MSGS/"; }
  std::string Name(std::string_view extension) const {
    return std::string("MSGS/SFMSG07").append(extension);
  }
  std::string Read(std::string_view extension) const { return dir_.Read(Name(extension)); }
  void WriteBase(std::string_view extension, std::string_view bytes) const { dir_.Write(Name(extension), bytes); }

  // Opens conference 7, posts one message and closes, as the messages to
  // callers do for every message.
  std::uint16_t Post(MessageHeader& header, std::string_view text) {
    Conference conference;
    const std::uint16_t opened = conference.OpenConference(BaseDir(), 7);
    if (opened != kOk) return opened;
    const std::uint16_t posted = conference.PostMessage(header, text);
    conference.CloseConference();
    return posted;
  }

  static MessageHeader HeaderTo(std::string_view date_time, std::string_view to) {
    MessageHeader header;
    header.date_time = date_time;
    header.to = to;
    return header;
  }

  TempDir dir_;
};

// ---- SFNODE.DAT and SFMCONF.DAT ----

TEST_F(MessageBaseTest, ReadNodeRecordTakesTheDirectoryAtByte105OfTheFirstRecord) {
  std::string node(2 * NodeRecord::kSize, 'z');  // a second record that is never read
  PutText(node, 105, "C:\\SF\\MSGS\\");
  dir_.Write("SF/SFNODE.DAT", node);

  NodeRecord record;
  EXPECT_EQ(fill::ReadNodeRecord(dir_.path() + "/SF/", record), kOk);
  EXPECT_EQ(record.message_base_dir, "C:\\SF\\MSGS\\");
  EXPECT_EQ(dos::DefaultOpenMode(), kResting);
  EXPECT_EQ(dir_.Read("SF/SFNODE.DAT"), node);
}

TEST_F(MessageBaseTest, ADirectoryLengthBeyondTheRecordReadsWhatTheRecordHolds) {
  std::string node(NodeRecord::kSize, 'd');
  node[105] = static_cast<char>(255);
  dir_.Write("SFNODE.DAT", node);

  NodeRecord record;
  ASSERT_EQ(fill::ReadNodeRecord(dir_.path() + "/", record), kOk);
  EXPECT_EQ(record.message_base_dir.str(), std::string(150, 'd'));
}

// Each failure gives its I/O result, leaves the record as it was, changes no
// file, closes what it opened and puts the open mode back.
TEST_F(MessageBaseTest, ReadNodeRecordFailuresGiveTheirIoResult) {
  struct Row {
    const char* name;
    const char* sf_path;  // below the home
    const char* file;     // nullptr: no SFNODE.DAT
    std::size_t size;
    std::uint16_t expected;
  };
  const Row rows[] = {
      {"SFNODE.DAT missing", "SF/", nullptr, 0, kFileNotFound},
      {"SFPATH directory missing", "NOPE/", nullptr, 0, kPathNotFound},
      {"SFNODE.DAT empty", "SF/", "SF/SFNODE.DAT", 0, kDiskReadError},
      {"SFNODE.DAT of 120 bytes, before the directory field", "SF/", "SF/SFNODE.DAT", 120, kDiskReadError},
      {"SFNODE.DAT of 255 bytes", "SF/", "SF/SFNODE.DAT", 255, kDiskReadError},
  };
  fs::create_directories(dir_.File("SF"));
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    fs::remove(dir_.File("SF/SFNODE.DAT"));
    std::string bytes(row.size, 'n');
    if (row.size > 106) PutText(bytes, 105, "C:\\X\\");
    if (row.file != nullptr) dir_.Write(row.file, bytes);
    const platform::DosHandle next = NextHandle(dir_);
    const auto before = Snapshot(dir_.path());

    NodeRecord record;
    record.message_base_dir = "unchanged";
    EXPECT_EQ(fill::ReadNodeRecord(dir_.path() + "/" + row.sf_path, record), row.expected);
    EXPECT_EQ(record.message_base_dir, "unchanged");
    EXPECT_EQ(Snapshot(dir_.path()), before);
    EXPECT_EQ(NextHandle(dir_), next) << "a handle was left open";
    EXPECT_EQ(dos::DefaultOpenMode(), kResting);
  }
}

TEST_F(MessageBaseTest, CheckConferenceFileOpensAndClosesSfmconfUnread) {
  struct Row {
    const char* name;
    const char* sf_path;
    bool present;
    std::uint16_t expected;
  };
  const Row rows[] = {
      {"present", "SF/", true, kOk},
      {"missing", "SF/", false, kFileNotFound},
      {"SFPATH directory missing", "NOPE/", false, kPathNotFound},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    fs::remove(dir_.File("SF/SFMCONF.DAT"));
    if (row.present) dir_.Write("SF/SFMCONF.DAT", std::string(300, 'c'));
    fs::create_directories(dir_.File("SF"));
    const platform::DosHandle next = NextHandle(dir_);
    const auto before = Snapshot(dir_.path());

    EXPECT_EQ(fill::CheckConferenceFile(dir_.path() + "/" + row.sf_path), row.expected);
    EXPECT_EQ(Snapshot(dir_.path()), before);
    EXPECT_EQ(NextHandle(dir_), next);
    EXPECT_EQ(dos::DefaultOpenMode(), kResting);
  }
}

// ---- opening a conference ----

TEST_F(MessageBaseTest, AMessageBaseDirectoryThatDoesNotExistCreatesNothing) {
  const platform::DosHandle next = NextHandle(dir_);
  const auto before = Snapshot(dir_.path());

  Conference conference;
  EXPECT_EQ(conference.OpenConference(dir_.path() + "/NOSUCH/", 7), kCannotOpen);
  EXPECT_FALSE(conference.IsOpen());
  MessageHeader header = HeaderTo("01-02-25 03:04:05", "John Smith");
  EXPECT_EQ(conference.PostMessage(header, kFilledBody), kCannotOpen);

  EXPECT_FALSE(fs::exists(dir_.File("NOSUCH")));
  EXPECT_EQ(Snapshot(dir_.path()), before);
  EXPECT_EQ(NextHandle(dir_), next);
  EXPECT_EQ(dos::DefaultOpenMode(), kResting);
}

// A failure other than "file not found" is final at once, and what was opened
// before it is closed again.
TEST_F(MessageBaseTest, AConferenceFileThatCannotBeOpenedClosesTheOthers) {
  fs::create_directories(dir_.File(Name(".DAT")));  // a directory in the text file's place
  const platform::DosHandle next = NextHandle(dir_);

  Conference conference;
  EXPECT_EQ(conference.OpenConference(BaseDir(), 7), kCannotOpen);
  EXPECT_FALSE(conference.IsOpen());
  EXPECT_TRUE(dir_.Exists(Name(".PTR"))) << "the header file is opened first";
  EXPECT_FALSE(dir_.Exists(Name(".IDX"))) << "the index file is not reached";
  EXPECT_EQ(NextHandle(dir_), next);
  EXPECT_EQ(dos::DefaultOpenMode(), kResting);
}

// ---- the files after one and after two messages ----

TEST_F(MessageBaseTest, OneAndTwoMessagesInANewAndInAnExistingBase) {
  // An existing base of two messages: texts in records 0-2, numbers 17 and 41.
  const std::string old_dat = TextRecord("old one") + TextRecord(Letters(127)) + TextRecord("x");
  const std::string old_ptr = std::string(166, 'p') + Le32(17) + std::string(86, 'p') + std::string(166, 'q') +
                              Le32(41) + std::string(86, 'q');
  const std::string old_idx = std::string(16, 'i') + std::string(16, 'j');

  struct Row {
    const char* name;
    bool existing;
    std::uint32_t first_record;  // of the first new message
    std::int32_t first_number;
  };
  const Row rows[] = {{"new base", false, 0, 1}, {"existing base", true, 3, 42}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    for (const char* extension : {".DAT", ".PTR", ".IDX"}) fs::remove(dir_.File(Name(extension)));
    const std::string dat = row.existing ? old_dat : "";
    const std::string ptr = row.existing ? old_ptr : "";
    const std::string idx = row.existing ? old_idx : "";
    if (row.existing) {
      WriteBase(".DAT", dat);
      WriteBase(".PTR", ptr);
      WriteBase(".IDX", idx);
    }

    // The body comes NUL-terminated, as the messages build it.
    MessageHeader first = HeaderTo("03-07-25 09:05:01", "John Smith");
    ASSERT_EQ(Post(first, std::string(kFilledBody) + '\0'), kOk);
    EXPECT_EQ(first.first_text_record, row.first_record);
    EXPECT_EQ(first.text_record_count, 1);
    EXPECT_EQ(first.message_number, row.first_number);

    const std::string dat1 = dat + TextRecord(kFilledBody);
    const std::string ptr1 = ptr + Header({"03-07-25 09:05:01", "John Smith", row.first_record, 1, 7, row.first_number});
    const std::string idx1 = idx + IndexEntry(kTolvaneCrc, kJohnSmithCrc, row.first_number);
    {
      SCOPED_TRACE("after one message");
      EXPECT_TRUE(SameBytes(dat1, Read(".DAT")));
      EXPECT_TRUE(SameBytes(ptr1, Read(".PTR")));
      EXPECT_TRUE(SameBytes(idx1, Read(".IDX")));
    }

    MessageHeader second = HeaderTo("03-07-25 09:06:12", "Mary Jones");
    ASSERT_EQ(Post(second, kNotFilledBody), kOk);
    const std::string dat2 = dat1 + TextRecord(kNotFilledBody);
    const std::string ptr2 =
        ptr1 + Header({"03-07-25 09:06:12", "Mary Jones", row.first_record + 1, 1, 7, row.first_number + 1});
    const std::string idx2 = idx1 + IndexEntry(kTolvaneCrc, kMaryJonesCrc, row.first_number + 1);
    {
      SCOPED_TRACE("after two messages");
      EXPECT_TRUE(SameBytes(dat2, Read(".DAT")));
      EXPECT_TRUE(SameBytes(ptr2, Read(".PTR")));
      EXPECT_TRUE(SameBytes(idx2, Read(".IDX")));
    }
    EXPECT_EQ(dos::DefaultOpenMode(), kResting);
  }
}

// The whole way as the utility goes: SFPATH and the message base directory are
// DOS paths through the drive table, and the directory is found whatever its
// case on the host.
TEST_F(MessageBaseTest, PostsWhereTheNodeRecordPointsThroughDosPaths) {
  struct DrivesGuard {
    platform::DriveTable saved = platform::Drives();
    ~DrivesGuard() { platform::SetDrives(saved); }
  } guard;
  platform::SetDrives({{'C', dir_.path()}});
  fs::create_directories(dir_.File("sf/msgs"));
  std::string node(NodeRecord::kSize, '\0');
  PutText(node, 105, "C:\\SF\\MSGS\\");
  dir_.Write("sf/SFNODE.DAT", node);
  dir_.Write("sf/SFMCONF.DAT", std::string(128, '\0'));

  NodeRecord record;
  ASSERT_EQ(fill::ReadNodeRecord("C:\\SF\\", record), kOk);
  ASSERT_EQ(fill::CheckConferenceFile("C:\\SF\\"), kOk);
  Conference conference;
  ASSERT_EQ(conference.OpenConference(record.message_base_dir, 12), kOk);
  MessageHeader header = HeaderTo("12-31-24 23:59:59", "John Smith");
  ASSERT_EQ(conference.PostMessage(header, kNotFilledBody), kOk);
  conference.CloseConference();

  EXPECT_TRUE(SameBytes(TextRecord(kNotFilledBody), dir_.Read("sf/msgs/SFMSG12.DAT")));
  EXPECT_TRUE(SameBytes(Header({"12-31-24 23:59:59", "John Smith", 0, 1, 12, 1}), dir_.Read("sf/msgs/SFMSG12.PTR")));
  EXPECT_TRUE(SameBytes(IndexEntry(kTolvaneCrc, kJohnSmithCrc, 1), dir_.Read("sf/msgs/SFMSG12.IDX")));
}

// Shown for every message, so the SysOp sees how far a post got.
TEST_F(MessageBaseTest, ShowsALineEndAndTheThreeWritingLines) {
  MessageHeader header = HeaderTo("03-07-25 09:05:01", "John Smith");
  ASSERT_EQ(Post(header, kFilledBody), kOk);
  EXPECT_EQ(ScreenRow(1), "");
  EXPECT_EQ(ScreenRow(2), "Writing SFMSG.DAT");
  EXPECT_EQ(ScreenRow(3), "Writing SFMSG.PTR");
  EXPECT_EQ(ScreenRow(4), "Writing SFMSG.IDX");
  EXPECT_EQ(ScreenRow(5), "");
}

// ---- text records ----

TEST_F(MessageBaseTest, TextIsCutInto127CharacterRecords) {
  struct Row {
    const char* name;
    std::size_t length;
    std::vector<std::size_t> pieces;
  };
  const Row rows[] = {
      {"empty text", 0, {}},
      {"1 character", 1, {1}},
      {"127 characters: one record", 127, {127}},
      {"128 characters: two records", 128, {127, 1}},
      {"254 characters", 254, {127, 127}},
      {"255 characters", 255, {127, 127, 1}},
  };
  std::uint32_t records_before = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string dat_before = Read(".DAT");
    const std::string text = Letters(row.length);
    MessageHeader header = HeaderTo("01-01-25 00:00:00", "John Smith");
    ASSERT_EQ(Post(header, text), kOk);

    std::string expected;
    std::size_t at = 0;
    for (const std::size_t piece : row.pieces) {
      expected += TextRecord(std::string_view(text).substr(at, piece));
      at += piece;
    }
    EXPECT_TRUE(SameBytes(dat_before + expected, Read(".DAT")));
    EXPECT_EQ(header.first_text_record, records_before);
    EXPECT_EQ(header.text_record_count, row.pieces.size());
    const std::string ptr = Read(".PTR");
    ASSERT_GE(ptr.size(), kHeader);
    EXPECT_TRUE(SameBytes(Le16(records_before) + Le16(static_cast<std::uint32_t>(row.pieces.size())),
                          ptr.substr(ptr.size() - kHeader + 160, 4)));
    records_before += static_cast<std::uint32_t>(row.pieces.size());
  }
}

// The text ends at its NUL, and at most 63999 characters fit the text buffer.
TEST_F(MessageBaseTest, TextEndsAtItsNulAndAtTheTextBufferSize) {
  struct Row {
    const char* name;
    std::string text;
    std::size_t kept;
  };
  const Row rows[] = {
      {"NUL after 128 characters", Letters(128) + '\0' + Letters(300), 128},
      {"64000 characters", Letters(64000), 63999},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    for (const char* extension : {".DAT", ".PTR", ".IDX"}) fs::remove(dir_.File(Name(extension)));
    MessageHeader header = HeaderTo("01-01-25 00:00:00", "John Smith");
    ASSERT_EQ(Post(header, row.text), kOk);
    std::string expected;
    for (std::size_t at = 0; at < row.kept; at += 127) {
      expected += TextRecord(std::string_view(row.text).substr(at, std::min<std::size_t>(127, row.kept - at)));
    }
    EXPECT_TRUE(SameBytes(expected, Read(".DAT")));
    EXPECT_EQ(header.text_record_count, (row.kept + 126) / 127);
  }
}

// ---- message numbers ----

TEST_F(MessageBaseTest, TheNumberFollowsTheLastHeadersNumber) {
  struct Row {
    const char* name;
    std::int32_t last;
    std::int32_t expected;
  };
  const Row rows[] = {
      {"41", 41, 42},
      {"0", 0, 1},
      {"negative -1", -1, 0},
      {"most negative", std::numeric_limits<std::int32_t>::min(), 0},
      {"largest wraps as the 32-bit field does", std::numeric_limits<std::int32_t>::max(),
       std::numeric_limits<std::int32_t>::min()},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Two headers: only the last one's number counts.
    WriteBase(".PTR", std::string(166, 'a') + Le32(900) + std::string(86, 'a') + std::string(166, 'b') +
                          Le32(static_cast<std::uint32_t>(row.last)) + std::string(86, 'b'));
    WriteBase(".IDX", "");
    WriteBase(".DAT", "");
    MessageHeader header = HeaderTo("01-01-25 00:00:00", "John Smith");
    ASSERT_EQ(Post(header, "x"), kOk);
    EXPECT_EQ(header.message_number, row.expected);
    const std::string ptr = Read(".PTR");
    ASSERT_EQ(ptr.size(), 3 * kHeader);
    EXPECT_TRUE(SameBytes(Le32(static_cast<std::uint32_t>(row.expected)), ptr.substr(2 * kHeader + 166, 4)));
    EXPECT_TRUE(SameBytes(IndexEntry(kTolvaneCrc, kJohnSmithCrc, row.expected), Read(".IDX")));
  }
}

// ---- bad files ----

// A torn write left part of a record at the end of one file: the message is
// written at the record boundary over it, so the records after it stay aligned,
// and the number comes from the last whole header.
TEST_F(MessageBaseTest, APartialLastRecordIsOverwrittenAtTheRecordBoundary) {
  const std::string dat = TextRecord("one") + TextRecord("two");
  const std::string ptr = Header({"01-01-25 00:00:00", "A", 0, 1, 7, 4}) + Header({"01-01-25 00:00:01", "B", 1, 1, 7, 5});
  const std::string idx = IndexEntry(1, 2, 4) + IndexEntry(3, 4, 5);
  struct Row {
    const char* name;
    const char* extension;
    std::size_t partial;
  };
  const Row rows[] = {
      {"text file", ".DAT", 50},
      {"header file", ".PTR", 170},  // a torn header that holds a number of 0x70707070
      {"index file", ".IDX", 7},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    WriteBase(".DAT", dat);
    WriteBase(".PTR", ptr);
    WriteBase(".IDX", idx);
    WriteBase(row.extension, Read(row.extension) + std::string(row.partial, 'p'));

    MessageHeader header = HeaderTo("01-02-25 10:00:00", "John Smith");
    ASSERT_EQ(Post(header, kFilledBody), kOk);
    EXPECT_TRUE(SameBytes(dat + TextRecord(kFilledBody), Read(".DAT")));
    EXPECT_TRUE(SameBytes(ptr + Header({"01-02-25 10:00:00", "John Smith", 2, 1, 7, 6}), Read(".PTR")));
    EXPECT_TRUE(SameBytes(idx + IndexEntry(kTolvaneCrc, kJohnSmithCrc, 6), Read(".IDX")));

    // The next message follows on the boundary too.
    MessageHeader next = HeaderTo("01-02-25 10:00:01", "Mary Jones");
    ASSERT_EQ(Post(next, kNotFilledBody), kOk);
    EXPECT_EQ(Read(".DAT").size(), 4 * kTextRecord);
    EXPECT_EQ(Read(".PTR").size(), 4 * kHeader);
    EXPECT_EQ(Read(".IDX").size(), 4 * kIndexEntry);
    EXPECT_EQ(next.message_number, 7);
    EXPECT_EQ(next.first_text_record, 3);
  }
}

// The header holds the first text record in 16 bits; a text file with more
// records than that would make the header point at another message's text.
TEST_F(MessageBaseTest, AFirstTextRecordBeyond16BitsIsRefusedWithNothingWritten) {
  struct Row {
    const char* name;
    std::uintmax_t records;
    std::uint16_t expected;
  };
  const Row rows[] = {{"record 65535 fits", 65535, kOk}, {"record 65536 does not", 65536, kWriteFailed}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    WriteBase(".DAT", "");
    fs::resize_file(dir_.File(Name(".DAT")), row.records * kTextRecord);  // sparse
    WriteBase(".PTR", "");
    WriteBase(".IDX", "");
    MessageHeader header = HeaderTo("01-01-25 00:00:00", "John Smith");
    EXPECT_EQ(Post(header, "x"), row.expected);
    if (row.expected == kOk) {
      EXPECT_EQ(header.first_text_record, 65535);
      EXPECT_EQ(fs::file_size(dir_.File(Name(".DAT"))), (row.records + 1) * kTextRecord);
      EXPECT_EQ(Read(".PTR").size(), kHeader);
    } else {
      EXPECT_EQ(fs::file_size(dir_.File(Name(".DAT"))), row.records * kTextRecord);
      EXPECT_EQ(Read(".PTR"), "");
      EXPECT_EQ(Read(".IDX"), "");
    }
  }
}

// ---- locks ----

// Another node writing at the text's first record: nothing of the message is
// written, and the writer gives its own locks back.
TEST_F(MessageBaseTest, ARefusedLockOnTheFirstTextRecordWritesNothing) {
  WriteBase(".DAT", TextRecord("one") + TextRecord("two"));
  WriteBase(".PTR", Header({"01-01-25 00:00:00", "A", 0, 2, 7, 9}));
  WriteBase(".IDX", IndexEntry(1, 2, 9));
  const auto before = Snapshot(dir_.path());
  const auto other = platform::DosOpen(dir_.File(Name(".DAT")), platform::OpenMode::ReadWrite);
  ASSERT_TRUE(other.ok());
  ASSERT_EQ(platform::DosLock(other.value, 2 * kTextRecord, kTextRecord), platform::DosError::None);

  MessageHeader header = HeaderTo("01-02-25 10:00:00", "John Smith");
  EXPECT_EQ(Post(header, kFilledBody), kTextLockRefused);
  EXPECT_EQ(Snapshot(dir_.path()), before);
  EXPECT_EQ(ScreenRow(2), "Writing SFMSG.DAT");
  EXPECT_EQ(ScreenRow(3), "");

  ASSERT_EQ(platform::DosUnlock(other.value, 2 * kTextRecord, kTextRecord), platform::DosError::None);
  // Only held to be in the way.
  (void)platform::DosClose(other.value);
  EXPECT_EQ(Post(header, kFilledBody), kOk) << "the conference's append lock was given back";
  EXPECT_EQ(header.message_number, 10);
}

// The header's and the index entry's region locks are tried, but a refused one
// does not stop the message.
TEST_F(MessageBaseTest, RefusedHeaderAndIndexLocksDoNotStopTheMessage) {
  WriteBase(".DAT", "");
  WriteBase(".PTR", "");
  WriteBase(".IDX", "");
  const auto ptr = platform::DosOpen(dir_.File(Name(".PTR")), platform::OpenMode::ReadWrite);
  const auto idx = platform::DosOpen(dir_.File(Name(".IDX")), platform::OpenMode::ReadWrite);
  ASSERT_TRUE(ptr.ok() && idx.ok());
  ASSERT_EQ(platform::DosLock(ptr.value, 0, kHeader), platform::DosError::None);
  ASSERT_EQ(platform::DosLock(idx.value, 0, kIndexEntry), platform::DosError::None);

  MessageHeader header = HeaderTo("01-02-25 10:00:00", "John Smith");
  EXPECT_EQ(Post(header, kFilledBody), kOk);
  // Only held to be in the way.
  (void)platform::DosClose(ptr.value);
  (void)platform::DosClose(idx.value);
  EXPECT_TRUE(SameBytes(Header({"01-02-25 10:00:00", "John Smith", 0, 1, 7, 1}), Read(".PTR")));
  EXPECT_TRUE(SameBytes(IndexEntry(kTolvaneCrc, kJohnSmithCrc, 1), Read(".IDX")));
}

// ---- failed writes ----

// A file that takes no bytes (the full device in its place): the step that
// fails gives its code, the steps after it do not run, and the lines on the
// screen show how far the message got.
TEST_F(MessageBaseTest, AFailedWriteGivesItsCodeAndStopsTheMessage) {
  if (!fs::exists("/dev/full")) GTEST_SKIP() << "no /dev/full on this host";
  struct Row {
    const char* name;
    const char* full;  // the file that cannot take bytes
    std::uint16_t expected;
    bool text_written, header_written;
    int lines;
  };
  const Row rows[] = {
      {"text", ".DAT", kWriteFailed, false, false, 1},
      {"header: the text stays without a header", ".PTR", kDiskWriteError, true, false, 2},
      {"index", ".IDX", kWriteFailed, true, true, 3},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    for (const char* extension : {".DAT", ".PTR", ".IDX"}) {
      fs::remove(dir_.File(Name(extension)));
      WriteBase(extension, "");
    }
    fs::remove(dir_.File(Name(row.full)));
    fs::create_symlink("/dev/full", dir_.File(Name(row.full)));
    platform::Screen().Clear();
    dos::StartConsole();

    MessageHeader header = HeaderTo("01-02-25 10:00:00", "John Smith");
    EXPECT_EQ(Post(header, kFilledBody), row.expected);
    if (std::string_view(row.full) != ".DAT") {
      EXPECT_EQ(Read(".DAT"), row.text_written ? TextRecord(kFilledBody) : "");
    }
    if (std::string_view(row.full) != ".PTR") {
      EXPECT_EQ(Read(".PTR"), row.header_written ? Header({"01-02-25 10:00:00", "John Smith", 0, 1, 7, 1}) : "");
    }
    if (std::string_view(row.full) != ".IDX") {
      EXPECT_EQ(Read(".IDX"), "");
    }
    const char* lines[] = {"Writing SFMSG.DAT", "Writing SFMSG.PTR", "Writing SFMSG.IDX"};
    for (int i = 0; i < 3; ++i) EXPECT_EQ(ScreenRow(2 + i), i < row.lines ? lines[i] : "") << "screen row " << 2 + i;
    fs::remove(dir_.File(Name(row.full)));
  }
}

// ---- several posters at once ----

// The body and the to name of writer w's message s: odd messages take two
// text records, so a text cut by another writer's records is seen.
std::string ConcurrentBody(int writer, int sequence) {
  std::string body = "writer " + std::to_string(writer) + " message " + std::to_string(sequence) + ";";
  if (sequence % 2 == 1) body += Letters(150);
  return body;
}
std::string ConcurrentName(int writer) { return "Writer " + std::to_string(writer); }

std::uint32_t Get32(const std::string& bytes, std::size_t at) {
  std::uint32_t v = 0;
  for (std::size_t i = 0; i < 4; ++i) v |= static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at + i])) << (8 * i);
  return v;
}
std::uint32_t Get16(const std::string& bytes, std::size_t at) {
  return static_cast<unsigned char>(bytes[at]) | static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at + 1])) << 8;
}

// Four processes post into one conference at the same time. Every message
// gets its own number, in the order of the headers, its own text records
// holding its whole text, and an index entry beside its header.
TEST_F(MessageBaseTest, SeveralPostersAtOnceNeverShareANumberOrARecord) {
  constexpr int kWriters = 4;
  constexpr int kMessages = 40;
  std::vector<pid_t> children;
  for (int w = 0; w < kWriters; ++w) {
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      int failures = 0;
      for (int s = 0; s < kMessages; ++s) {
        MessageHeader header = HeaderTo("01-02-25 10:00:00", ConcurrentName(w));
        if (Post(header, ConcurrentBody(w, s)) != kOk) ++failures;
      }
      _exit(failures);
    }
    children.push_back(pid);
  }
  for (const pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "messages that failed in one poster";
  }

  const std::string dat = Read(".DAT");
  const std::string ptr = Read(".PTR");
  const std::string idx = Read(".IDX");
  constexpr std::size_t kTotal = kWriters * kMessages;
  ASSERT_EQ(ptr.size(), kTotal * kHeader);
  ASSERT_EQ(idx.size(), kTotal * kIndexEntry);
  ASSERT_EQ(dat.size() % kTextRecord, 0u);

  std::vector<int> next_sequence(kWriters, 0);
  std::uint32_t next_record = 0;
  for (std::size_t q = 0; q < kTotal; ++q) {
    SCOPED_TRACE("header " + std::to_string(q));
    const std::string header = ptr.substr(q * kHeader, kHeader);
    const std::uint32_t number = Get32(header, 166);
    EXPECT_EQ(number, q + 1);
    const std::uint32_t first = Get16(header, 160);
    const std::uint32_t count = Get16(header, 162);
    EXPECT_EQ(first, next_record) << "texts follow each other without gaps or overlaps";
    next_record = first + count;

    std::string text;
    for (std::uint32_t r = first; r < first + count && (r + 1) * kTextRecord <= dat.size(); ++r) {
      const std::string record = dat.substr(r * kTextRecord, kTextRecord);
      text += record.substr(1, static_cast<unsigned char>(record[0]));
    }
    int writer = -1;
    int sequence = -1;
    ASSERT_EQ(std::sscanf(text.c_str(), "writer %d message %d;", &writer, &sequence), 2) << text;
    ASSERT_TRUE(writer >= 0 && writer < kWriters);
    EXPECT_EQ(text, ConcurrentBody(writer, sequence));
    EXPECT_EQ(sequence, next_sequence[static_cast<std::size_t>(writer)]++) << "each writer's messages in its order";
    const std::string to = ConcurrentName(writer);
    EXPECT_EQ(header.substr(49, 1 + to.size()), static_cast<char>(to.size()) + to);
    EXPECT_TRUE(SameBytes(IndexEntry(kTolvaneCrc, fill::NameCrc(to), static_cast<std::int32_t>(number)),
                          idx.substr(q * kIndexEntry, kIndexEntry)));
  }
  EXPECT_EQ(next_record * kTextRecord, dat.size());
}

}  // namespace
