// Command-line arguments, number conversion and code page 852 texts.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "console/cp852.h"

namespace rb {

struct IntegerResult {
  int32_t value = 0;
  int error_position = 0;  // 0: success; else the 1-based position where conversion stopped
};
// Leading blanks, an optional + or -, then decimal digits within the signed 32-bit range,
// or $ and up to 8 significant hex digits (the 32-bit pattern, negated after -). Nothing may
// follow.
IntegerResult TextToInteger(std::string_view text);

// The command tail of the program in force: its arguments joined by one blank each.
// Arguments are the maximal runs of bytes above code 32; no quoting.
void SetCommandLine(int argc, const char* const* argv);
void SetCommandTail(std::string_view tail);  // tests
int ArgumentCount();
std::string Argument(int n);  // 1-based; a missing one is empty

// Code page 852 (the table and the lookups both ways: console/cp852.h).
std::string Cp852ToUtf8(std::string_view bytes);  // every byte through the table
void AppendUtf8(std::string& out, char32_t c);    // one code point as UTF-8
// Typed or read UTF-8 to code page 852: characters code page 852 lacks, control characters
// other than tab and bytes that are not valid UTF-8 are dropped.
std::string Utf8ToCp852(std::string_view utf8);
// The one rule for text that reaches a terminal: a control character (C0, DEL, C1) never
// goes out as it is, but as the escape of its bytes.
constexpr bool IsControlCharacter(char32_t c) {
  return c < 32 || c == 127 || (c >= 0x80 && c < 0xA0);
}
// The escape that stands for one byte in messages and logs: \xNN, upper-case hex.
void AppendEscapedByte(std::string& out, uint8_t byte);
// A file or device name (or any text) as the user typed it, safe to print in a message:
// well-formed UTF-8 goes out as it is; control characters (C0, DEL, C1) and bytes that are
// not UTF-8 are escaped as \xNN, one per byte ("a\x1B[2J", "za\xBF.txt").
std::string PrintableUtf8(std::string_view bytes);
// The same name for the 80x25 screen, in code page 852 bytes: escaped as PrintableUtf8
// does, and a character the code page lacks shown as "?".
std::string SafeCp852(std::string_view utf8);

}  // namespace rb
