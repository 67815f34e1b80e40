// A generated home directory for the door with many discs and large
// listings: TOLVN.CFG (the demo's, with the number of discs and one daily
// limit changed), DISC<n>.CFG, the disc and area menus, the demo's welcome and
// goodbye screens, and one listing per area with realistic lines — the file
// name in columns 1-12, size and date in 13-33 with the marker "," in column
// 18, the description from column 34, some descriptions broken by control-B,
// some followed by "|" continuation lines. The same settings always give the
// same bytes.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace bench {

struct FixtureSettings {
  int discs = 50;
  int areas = 20;
  std::uint64_t listing_bytes = 200 * 1024;  // each listing ends at the first line that reaches this
  std::uint64_t seed = 0x70'1A'2E'5E'ED'00'00'05ULL;
  std::string security_level = "20";  // the callers' level, whose daily limit is set
  int daily_limit = 100;
  // File names kept per listing (from its first file line on), for checking
  // what a caller saw and tagged.
  std::size_t names_kept = 0;
};

struct Listing {
  int disc = 0;
  int area = 0;
  std::string path;  // relative to the home directory, as grep is given it
  std::uint64_t bytes = 0;
  std::uint64_t file_lines = 0;
  std::vector<std::string> first_names;  // 12 characters each, padded with spaces
};

struct Fixture {
  std::string home;
  std::vector<Listing> listings;  // disc by disc, area by area
  std::uint64_t total_bytes = 0;
  std::uint64_t total_file_lines = 0;
};

// Writes the home directory `home` (created; it must not hold an earlier
// fixture) from `settings`, taking TOLVN.CFG and the screen files from `demo`.
// False with `error` set when a file cannot be read or written.
bool WriteFixture(const FixtureSettings& settings, const std::string& demo, const std::string& home, Fixture& fixture,
                  std::string& error);

// The per-listing size that makes `total_megabytes` over discs × areas.
std::uint64_t ListingBytesFor(double total_megabytes, int discs, int areas);

}  // namespace bench
