// The code page 437 frame and block characters the programs draw with, as the
// bytes they write. Single and double lines, and the corners of a frame that
// is double across its top and bottom and single down its sides.
#pragma once

namespace platform {

namespace Glyph {
// Single lines.
constexpr char Horizontal = '\xC4';        // ─
constexpr char Vertical = '\xB3';          // │
constexpr char BottomLeft = '\xC0';        // └
constexpr char BottomRight = '\xD9';       // ┘
constexpr char VerticalAndRight = '\xC3';  // ├
constexpr char VerticalAndLeft = '\xB4';   // ┤

// Double lines.
constexpr char DoubleHorizontal = '\xCD';        // ═
constexpr char DoubleVertical = '\xBA';          // ║
constexpr char DoubleTopLeft = '\xC9';           // ╔
constexpr char DoubleTopRight = '\xBB';          // ╗
constexpr char DoubleBottomLeft = '\xC8';        // ╚
constexpr char DoubleBottomRight = '\xBC';       // ╝
constexpr char DoubleDownAndHorizontal = '\xCB';  // ╦
constexpr char DoubleUpAndHorizontal = '\xCA';    // ╩
constexpr char DoubleVerticalAndRight = '\xCC';   // ╠
constexpr char DoubleVerticalAndLeft = '\xB9';    // ╣

// Double across, single down.
constexpr char DoubleAcrossTopLeft = '\xD5';      // ╒
constexpr char DoubleAcrossTopRight = '\xB8';     // ╕
constexpr char DoubleAcrossBottomLeft = '\xD4';   // ╘
constexpr char DoubleAcrossBottomRight = '\xBE';  // ╛

// Blocks.
constexpr char FullBlock = '\xDB';       // █
constexpr char UpperHalfBlock = '\xDF';  // ▀
constexpr char LowerHalfBlock = '\xDC';  // ▄
constexpr char DarkShade = '\xB2';       // ▓
constexpr char BlackSquare = '\xFE';     // ■
}  // namespace Glyph

}  // namespace platform
