// The command forms of the DSZ program as the door gives them, read into the
// lrzsz run that does the transfer on the same standard input and output.
//
// Accepted: any number of settings — "port N" or a bare number N (the COM
// port, 0-255), "ha VALUE" or "handshake VALUE" (cts, both, slow, on, off,
// none) — then one command with everything after it:
//   sz [-FLAGS] FILE...   Zmodem; flags m and r ("-r", "-rr": crash recovery)
//   sb FILE...            Ymodem
//   sx FILE               Xmodem, exactly one file
// A FILE of the form @LIST names a list file whose non-empty lines are the
// files (host paths, LF or CR LF line ends, a Ctrl+Z ends the list).
// Keywords are read in any case; flags and file names exactly as given.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace dsz {

enum class Protocol { Xmodem, Ymodem, Zmodem };

// The flow-control setting of "ha". The line is a socket with no modem lines,
// so it is read and kept only.
enum class Handshake { NotGiven, Cts, Both, Slow, On, Off, None };

struct LrzszRun {
  Protocol protocol = Protocol::Zmodem;
  std::optional<std::uint8_t> port;  // the COM port named, when one is
  Handshake handshake = Handshake::NotGiven;
  bool resume = false;             // crash recovery asked for
  std::vector<std::string> files;  // after list expansion, in order
  std::string program;             // the lrzsz program to look up along PATH
  std::vector<std::string> argv;   // its argv, argv[0] included
};

struct Interpretation {
  std::string error;  // why the command is not understood; empty when it is
  LrzszRun run;
  bool ok() const { return error.empty(); }
};

// The contents of a list file, or nullopt with `error` set when it cannot be
// read.
using ListReader = std::function<std::optional<std::string>(const std::string& path, std::string& error)>;

// Reads the arguments DSZ was given into the lrzsz run; list files are read
// through `read_list` only.
Interpretation InterpretCommand(const std::vector<std::string>& args, const ListReader& read_list);

// The same for a whole parameter text, split into arguments as the door's
// program runner splits it.
Interpretation InterpretCommandText(std::string_view text, const ListReader& read_list);

// The file paths a list file holds: its lines without their line ends, blank
// lines skipped, up to a Ctrl+Z.
std::vector<std::string> ListFileEntries(std::string_view contents);

// Reads a list file from disk.
std::optional<std::string> ReadListFile(const std::string& path, std::string& error);

}  // namespace dsz
