// What a signal that ends the program puts back first: every terminal a
// module changed, and every work file that was not yet renamed into place.
//
// The display (the SysOp's screen), the transport (a caller's tty, a serial
// line) and the listing formatter hold the terminals they change here;
// programs hold each work file while it exists. A signal that ends the
// program without its exit chain (a fault, SIGABRT, SIGINT, SIGQUIT; after
// InstallEndingSignals also SIGTERM and SIGHUP) writes each held terminal's
// leave sequence and puts back its mode and file status flags, the latest
// slot first, removes every held work file, and then ends the program by the
// same signal. A signal the program was started to ignore stays ignored.
//
// At a normal end each owner puts its terminal back itself, through
// RestoreTerminal or on its own after ReleaseTerminal.
#pragma once

#include <termios.h>

#include <cstddef>
#include <string_view>

namespace platform {

constexpr std::size_t kMostLeaveBytes = 32;

struct HeldTerminal {
  int fd = -1;                    // whose mode and flags are put back; -1: neither
  const termios* mode = nullptr;  // the mode to put back, or none
  const int* flags = nullptr;     // the file status flags to put back, or none
  int output_fd = -1;             // where `leave` is written; -1: nowhere
  std::string_view leave;         // at most kMostLeaveBytes, written before the mode is put back
};

// Records a terminal to put back; its slot, or -1 when every slot is taken.
int HoldTerminal(const HeldTerminal& terminal);
// Puts the terminal of `slot` back now (leave, mode, flags) and forgets it.
void RestoreTerminal(int slot);
// Forgets the terminal of `slot` without touching it.
void ReleaseTerminal(int slot);

// While it is held, a signal that ends the program removes the work file at
// `path` (a DOS or host path, resolved as the file calls resolve it, against
// the current directory of the moment it is held). Held before the file is
// created; released once it has been renamed into place or erased.
class WorkFileHold {
 public:
  explicit WorkFileHold(std::string_view path);
  ~WorkFileHold() { Release(); }
  WorkFileHold(const WorkFileHold&) = delete;
  WorkFileHold& operator=(const WorkFileHold&) = delete;

  // Forgets the file; the file itself is left as it is.
  void Release();

 private:
  int slot_ = -1;
};

// For programs that SIGTERM and SIGHUP end (the door takes them as the loss of
// the carrier instead): they end the program as SIGINT does. SIGXFSZ is
// ignored, so a write beyond the file-size limit fails as a short write and
// the program's own error path runs.
void InstallEndingSignals();

}  // namespace platform
