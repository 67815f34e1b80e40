#include "listing_fixture.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string_view>

namespace bench {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kLineEnd = "\r\n";
constexpr char kBreak = '\x02';       // control-B: the description goes on in a new screen line
constexpr char kDoubleBar = '\xCD';   // code page 437 frame characters
constexpr char kDoubleSide = '\xBA';
constexpr char kTopLeft = '\xC9', kTopRight = '\xBB', kBottomLeft = '\xC8', kBottomRight = '\xBC';
constexpr std::size_t kNameColumns = 12;
constexpr std::size_t kMarkerColumn = 18;     // the default LINECHAR column, holding ","
constexpr std::size_t kPieceLimit = 44;       // what one screen line of a description holds
constexpr std::size_t kContinuationIndent = 33;
constexpr int kMenuWidth = 76;                // inside the frame

// SplitMix64: small, fast and the same on every platform (the standard
// library's distributions are not).
class Random {
 public:
  explicit Random(std::uint64_t seed) : state_(seed) {}
  std::uint64_t Next() {
    std::uint64_t z = (state_ += 0x9E3779B97F4A7C15ULL);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return z ^ (z >> 31);
  }
  // 0 .. n-1
  std::size_t Below(std::size_t n) { return static_cast<std::size_t>(Next() % n); }
  // lo .. hi
  std::size_t Between(std::size_t lo, std::size_t hi) { return lo + Below(hi - lo + 1); }
  bool Percent(std::size_t p) { return Below(100) < p; }

 private:
  std::uint64_t state_;
};

constexpr std::array<std::string_view, 120> kWords = {
    "archive",   "utility",  "program",   "shareware", "freeware",  "version",  "update",    "upgrade",
    "terminal",  "modem",    "protocol",  "driver",    "serial",    "printer",  "screen",    "editor",
    "viewer",    "graphics", "sound",     "music",     "player",    "game",     "adventure", "arcade",
    "puzzle",    "strategy", "simulator", "flight",    "chess",     "cards",    "board",     "doors",
    "offline",   "mail",     "reader",    "message",   "packer",    "tosser",   "nodelist",  "fidonet",
    "network",   "library",  "source",    "code",      "pascal",    "assembler", "compiler", "debugger",
    "linker",    "macro",    "tutorial",  "manual",    "documents", "text",     "files",     "directory",
    "manager",   "shell",    "menu",      "system",    "memory",    "disk",     "cache",     "backup",
    "restore",   "compress", "encrypt",   "security",  "virus",     "scanner",  "cleaner",   "checker",
    "database",  "spreadsheet", "accounting", "finance", "calendar", "address", "phone",     "book",
    "fonts",     "icons",    "images",    "pictures",  "scenery",   "weather",  "maps",      "atlas",
    "science",   "physics",  "chemistry", "astronomy", "biology",   "medical",  "health",    "recipes",
    "cooking",   "garden",   "hobby",     "radio",     "amateur",   "satellite", "tracking", "logging",
    "for",       "with",     "and",       "the",       "of",        "all",      "new",       "fast",
    "small",     "complete", "improved",  "registered", "demo",     "beta",     "release",   "support"};

constexpr std::array<std::string_view, 9> kExtensions = {"ZIP", "ZIP", "ZIP", "ARJ", "LZH", "EXE", "TXT", "DOC", "GIF"};

constexpr std::array<std::string_view, 20> kAreaTitles = {
    "Communications", "BBS utilities", "Doors",        "Offline mail",   "Arcade games",
    "Adventures",     "Board games",   "Pascal",       "C and C++",      "Assembler",
    "Graphics",       "Sound and music", "Disk utilities", "Virus scanners", "Databases",
    "Finance",        "Science",       "Hobbies",      "Amateur radio",  "Text files"};

std::string Upper(std::string_view text) {
  std::string upper(text);
  for (char& c : upper) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return upper;
}

std::string Capitalised(std::string_view word) {
  std::string text(word);
  if (!text.empty() && text[0] >= 'a' && text[0] <= 'z') text[0] = static_cast<char>(text[0] - 'a' + 'A');
  return text;
}

std::string TwoDigits(std::size_t value) {
  char text[32];
  std::snprintf(text, sizeof text, "%02zu", value);
  return text;
}

// Base 36, `width` digits: a part of the name that is different for every
// file line of a listing.
std::string Base36(std::uint64_t value, std::size_t width) {
  constexpr std::string_view kDigits = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ";
  std::string text(width, '0');
  for (std::size_t i = width; i-- > 0;) {
    text[i] = kDigits[value % 36];
    value /= 36;
  }
  return text;
}

// Words from the vocabulary, at least `least` and at most `most` characters
// in all (a longer first word is cut).
std::string Words(Random& random, std::size_t least, std::size_t most) {
  const std::size_t wanted = random.Between(least, most);
  std::string text;
  while (text.size() < wanted) {
    std::string word(kWords[random.Below(kWords.size())]);
    if (text.empty()) word = Capitalised(word);
    if (!text.empty() && text.size() + 1 + word.size() > most) break;
    if (!text.empty()) text += random.Percent(8) ? ", " : " ";
    text += word;
  }
  if (text.size() > most) text.resize(most);
  while (!text.empty() && (text.back() == ' ' || text.back() == ',')) text.pop_back();
  return text;
}

// Columns 1-33: name (stem and a per-listing serial, so names never repeat
// within a listing), size with its thousands comma in column 18, date.
std::string FileColumns(Random& random, std::uint64_t serial, std::string& name) {
  std::string stem = Upper(kWords[random.Below(kWords.size())]);
  stem.resize(std::min<std::size_t>(stem.size(), random.Between(2, 5)));
  name = stem + Base36(serial, 3) + "." + std::string(kExtensions[random.Below(kExtensions.size())]);
  name.resize(kNameColumns, ' ');
  // Sizes spread over orders of magnitude, from 1,000 bytes to just under 10 MB.
  std::size_t low = 1'000;
  for (std::size_t digits = random.Between(4, 7); digits > 4; --digits) low *= 10;
  const std::size_t size = random.Between(low, low * 10 - 1);
  char fields[40];
  std::snprintf(fields, sizeof fields, " %4zu,%03zu  %s-%s-%s  ", size / 1000, size % 1000,
                TwoDigits(random.Between(1, 12)).c_str(), TwoDigits(random.Between(1, 28)).c_str(),
                TwoDigits(random.Between(88, 96)).c_str());
  std::string line = name + fields;
  return line;
}

// One file line and the continuation lines that belong to it.
void AppendEntry(Random& random, std::uint64_t serial, std::string& out, std::string& name) {
  std::string line = FileColumns(random, serial, name);
  const std::size_t kind = random.Below(100);
  std::vector<std::string> continuations;
  if (kind < 55) {
    line += Words(random, 18, kPieceLimit);  // fits on one screen line
  } else if (kind < 65) {
    line += Words(random, kPieceLimit + 1, 78);  // cut at column 77 on the screen
  } else if (kind < 87) {
    const std::size_t pieces = random.Between(2, 3);  // control-B breaks
    for (std::size_t i = 0; i < pieces; ++i) {
      if (i > 0) line += kBreak;
      line += Words(random, 14, kPieceLimit);
    }
  } else {
    line += Words(random, 18, kPieceLimit);
    const std::size_t count = random.Between(1, 3);
    for (std::size_t i = 0; i < count; ++i) {
      continuations.push_back(std::string(kContinuationIndent, ' ') + "|" + Words(random, 16, kPieceLimit));
    }
  }
  out += line;
  out += kLineEnd;
  for (const std::string& more : continuations) {
    out += more;
    out += kLineEnd;
  }
}

// A heading or other line that must never read as a file line.
void AppendPlainLine(std::string line, std::string& out) {
  if (line.size() >= kMarkerColumn && line[kMarkerColumn - 1] == ',') line[kMarkerColumn - 1] = ' ';
  out += line;
  out += kLineEnd;
}

Listing MakeListing(const FixtureSettings& settings, int disc, int area, std::string& out) {
  Listing listing;
  listing.disc = disc;
  listing.area = area;
  Random random(settings.seed ^ (static_cast<std::uint64_t>(disc) << 32) ^
                static_cast<std::uint64_t>(area) * 0x9E37ULL);
  const std::string title(kAreaTitles[static_cast<std::size_t>(area - 1) % kAreaTitles.size()]);
  out.clear();
  AppendPlainLine(" Disc " + std::to_string(disc) + " - Area " + std::to_string(area) + ": " + title, out);
  AppendPlainLine(std::string(78, kDoubleBar), out);
  AppendPlainLine("", out);
  std::string name;
  while (out.size() < settings.listing_bytes) {
    if (listing.file_lines > 0 && random.Percent(2)) {  // now and then a section heading
      AppendPlainLine("", out);
      AppendPlainLine("  --- " + Capitalised(kWords[random.Below(kWords.size())]) + " uploads, 19" +
                          TwoDigits(random.Between(88, 96)) + " ---",
                      out);
    }
    AppendEntry(random, listing.file_lines, out, name);
    if (listing.first_names.size() < settings.names_kept) listing.first_names.push_back(name);
    ++listing.file_lines;
  }
  AppendPlainLine("", out);
  AppendPlainLine(" " + std::to_string(listing.file_lines) + " files listed", out);
  listing.bytes = out.size();
  return listing;
}

bool WriteBytes(const fs::path& path, std::string_view bytes, std::string& error) {
  std::FILE* file = std::fopen(path.c_str(), "wb");
  if (file == nullptr) {
    error = "cannot create " + path.string();
    return false;
  }
  const bool written = std::fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size();
  const bool closed = std::fclose(file) == 0;
  if (!written || !closed) {
    error = "cannot write " + path.string();
    return false;
  }
  return true;
}

bool ReadBytes(const fs::path& path, std::string& bytes, std::string& error) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    error = "cannot read " + path.string();
    return false;
  }
  bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return true;
}

// The demo's TOLVN.CFG with NUMBEROFDISCS and the level's daily limit set.
bool WriteConfig(const FixtureSettings& settings, const fs::path& demo, const fs::path& home, std::string& error) {
  std::string text;
  if (!ReadBytes(demo / "TOLVN.CFG", text, error)) return false;
  std::istringstream lines(text);
  std::string line, out;
  bool discs_set = false, limit_set = false, in_limits = false;
  const std::string limit_key = "SEC " + settings.security_level + ",";
  const std::string limit_line = limit_key + std::to_string(settings.daily_limit);
  while (std::getline(lines, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const std::string upper = Upper(line);
    if (upper.rfind("NUMBEROFDISCS ", 0) == 0) {
      line = "NUMBEROFDISCS " + std::to_string(settings.discs);
      discs_set = true;
    } else if (upper.rfind(limit_key, 0) == 0) {
      line = limit_line;
      limit_set = true;
    } else if (upper.rfind("SEC ", 0) == 0) {
      in_limits = true;
    } else if (in_limits && !limit_set) {  // the entries end here: the level's entry goes last
      out += limit_line;
      out += kLineEnd;
      limit_set = true;
    }
    out += line;
    out += kLineEnd;
  }
  if (!limit_set) {
    if (!in_limits) {
      out += "SEC LIMITS";
      out += kLineEnd;
    }
    out += limit_line;
    out += kLineEnd;
  }
  if (!discs_set) {
    error = "the demo's TOLVN.CFG has no NUMBEROFDISCS line";
    return false;
  }
  return WriteBytes(home / "TOLVN.CFG", out, error);
}

std::string FrameLine(char left, char fill, char right) { return left + std::string(kMenuWidth, fill) + right; }

std::string FramedText(std::string text) {
  text.resize(kMenuWidth, ' ');
  return kDoubleSide + text + kDoubleSide;
}

// A framed menu: a title, then the items in `columns` columns.
std::string Menu(const std::string& title, const std::vector<std::string>& items, std::size_t columns,
                 std::string_view colour) {
  std::string out(colour);
  out += FrameLine(kTopLeft, kDoubleBar, kTopRight);
  out += kLineEnd;
  out += FramedText("    " + title);
  out += kLineEnd;
  const std::size_t rows = (items.size() + columns - 1) / columns;
  const std::size_t width = (kMenuWidth - 4) / columns;
  for (std::size_t row = 0; row < rows; ++row) {
    std::string line = "    ";
    for (std::size_t column = 0; column < columns; ++column) {
      const std::size_t index = column * rows + row;
      if (index >= items.size()) break;
      std::string item = items[index];
      item.resize(width, ' ');
      line += item;
    }
    out += FramedText(line);
    out += kLineEnd;
  }
  out += FrameLine(kBottomLeft, kDoubleBar, kBottomRight);
  out += kLineEnd;
  return out;
}

bool WriteMenus(const FixtureSettings& settings, const fs::path& home, std::string& error) {
  constexpr std::string_view kColour = "\033[1;36m";
  std::vector<std::string> discs;
  for (int disc = 1; disc <= settings.discs; ++disc) {
    discs.push_back((disc < 10 ? " " : "") + std::to_string(disc) + "  Disc " + std::to_string(disc));
  }
  const std::string disc_title = "Benchmark library: " + std::to_string(settings.discs) + " discs";
  const std::size_t disc_columns = settings.discs > 20 ? 5 : 2;
  if (!WriteBytes(home / "DISCMENU.BBS", Menu(disc_title, discs, disc_columns, ""), error) ||
      !WriteBytes(home / "DISCMENU.CLR", Menu(disc_title, discs, disc_columns, kColour), error)) {
    return false;
  }
  std::vector<std::string> areas;
  for (int area = 1; area <= settings.areas; ++area) {
    areas.push_back((area < 10 ? " " : "") + std::to_string(area) + "  " +
                    std::string(kAreaTitles[static_cast<std::size_t>(area - 1) % kAreaTitles.size()]));
  }
  for (int disc = 1; disc <= settings.discs; ++disc) {
    const std::string title = "Disc " + std::to_string(disc) + ": type an area number, or a command below";
    const std::string base = "MENU" + std::to_string(disc);
    if (!WriteBytes(home / (base + ".BBS"), Menu(title, areas, 2, ""), error) ||
        !WriteBytes(home / (base + ".CLR"), Menu(title, areas, 2, kColour), error)) {
      return false;
    }
  }
  return true;
}

}  // namespace

std::uint64_t ListingBytesFor(double total_megabytes, int discs, int areas) {
  const double bytes = total_megabytes * 1024.0 * 1024.0 / static_cast<double>(discs * areas);
  return static_cast<std::uint64_t>(std::max(bytes, 1024.0));
}

bool WriteFixture(const FixtureSettings& settings, const std::string& demo, const std::string& home, Fixture& fixture,
                  std::string& error) {
  const fs::path demo_dir(demo);
  const fs::path home_dir(home);
  std::error_code code;
  fs::create_directories(home_dir / "listings", code);
  fs::create_directories(home_dir / "filled", code);
  if (code) {
    error = "cannot create " + home + ": " + code.message();
    return false;
  }
  fixture = Fixture{};
  fixture.home = home;
  for (const char* screen : {"WELCOME.BBS", "WELCOME.CLR", "GOODBYE.BBS", "GOODBYE.CLR"}) {
    fs::copy_file(demo_dir / screen, home_dir / screen, fs::copy_options::overwrite_existing, code);
    if (code) {
      error = "cannot copy " + (demo_dir / screen).string() + ": " + code.message();
      return false;
    }
  }
  if (!WriteConfig(settings, demo_dir, home_dir, error) || !WriteMenus(settings, home_dir, error)) return false;

  std::string listing_text;
  for (int disc = 1; disc <= settings.discs; ++disc) {
    std::string config = "Benchmark disc " + std::to_string(disc) + std::string(kLineEnd) + "0" +
                         std::string(kLineEnd) + std::to_string(settings.areas) + std::string(kLineEnd);
    for (int area = 1; area <= settings.areas; ++area) {
      const std::string file = "D" + TwoDigits(static_cast<std::size_t>(disc)) + "A" +
                               TwoDigits(static_cast<std::size_t>(area)) + ".LST";
      Listing listing = MakeListing(settings, disc, area, listing_text);
      listing.path = "listings/" + file;
      if (!WriteBytes(home_dir / listing.path, listing_text, error)) return false;
      config += "cdrom\\disc" + std::to_string(disc) + "\\area" + std::to_string(area) + " listings\\" + file +
                std::string(kLineEnd);
      fixture.total_bytes += listing.bytes;
      fixture.total_file_lines += listing.file_lines;
      fixture.listings.push_back(std::move(listing));
    }
    if (!WriteBytes(home_dir / ("DISC" + std::to_string(disc) + ".CFG"), config, error)) return false;
  }
  return true;
}

}  // namespace bench
