// The drop file the end-to-end tests hand the door, as the board writes it:
// JOHN SMITH on COM1 of node 1, 60 minutes left, 3600 seconds of time credit,
// security level 20, colour, no RIP.
#pragma once

#include <string>
#include <vector>

namespace e2e {

inline std::vector<std::string> BoardDropFileLines() {
  std::vector<std::string> lines(34, "0");
  lines[1 - 1] = "1";
  lines[2 - 1] = "JOHN SMITH";
  lines[5 - 1] = "2400";
  lines[6 - 1] = "1";
  lines[7 - 1] = "60";
  lines[9 - 1] = "C:\\SF\\";
  lines[10 - 1] = "TRUE";
  lines[11 - 1] = "20";
  lines[16 - 1] = "3600";
  lines[24 - 1] = "1";
  lines[31 - 1] = "Test caller";
  lines[34 - 1] = "FALSE";
  return lines;
}

inline std::string JoinDropFileLines(const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& line : lines) text += line + "\r\n";
  return text;
}

}  // namespace e2e
