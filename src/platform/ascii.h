// The ASCII control characters the programs send, read and store.
#pragma once

namespace platform {

namespace Ascii {
constexpr char Nul = '\x00';
constexpr char Bel = '\x07';
constexpr char Bs = '\x08';
constexpr char Tab = '\x09';
constexpr char Lf = '\x0A';
constexpr char Ff = '\x0C';
constexpr char Cr = '\x0D';
constexpr char Dle = '\x10';
constexpr char Xon = '\x11';   // DC1
constexpr char Xoff = '\x13';  // DC3
constexpr char Sub = '\x1A';   // Ctrl+Z, the end of a DOS text file
constexpr char Esc = '\x1B';
constexpr char Del = '\x7F';
}  // namespace Ascii

}  // namespace platform
