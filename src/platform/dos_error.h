// DOS error codes, as the handle calls report them.
#pragma once

#include <cstdint>

namespace platform {

enum class DosError : std::uint16_t {
  None = 0,
  InvalidFunction = 1,
  FileNotFound = 2,
  PathNotFound = 3,
  TooManyOpenFiles = 4,
  AccessDenied = 5,
  InvalidHandle = 6,
  InvalidAccessCode = 12,
  InvalidDrive = 15,
  CurrentDirectory = 16,  // removing the current directory
  NotSameDevice = 17,
  NoMoreFiles = 18,
  WriteFault = 29,
  ReadFault = 30,
  SharingViolation = 32,
  LockViolation = 33,
  DiskFull = 39,
  FileExists = 80,
};

constexpr std::uint16_t Code(DosError e) { return static_cast<std::uint16_t>(e); }

}  // namespace platform
