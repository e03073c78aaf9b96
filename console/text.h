// Command-line arguments, number conversion and the code page 852 table.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace rb {

struct IntegerResult {
  int32_t value = 0;
  int error_position = 0;  // 0: success; else the 1-based position where conversion stopped
};
// Leading blanks, an optional + or -, then decimal digits within the signed 32-bit range,
// or $ and up to 8 significant hex digits (the 32-bit pattern, negated after -). Nothing may
// follow.
IntegerResult TextToInteger(std::string_view text);

// The command tail: the program's arguments joined by one blank each. Arguments are the
// maximal runs of bytes above code 32; no quoting.
void SetCommandLine(int argc, const char* const* argv);
void SetCommandTail(std::string_view tail);  // tests
int ArgumentCount();
std::string Argument(int n);  // 1-based; a missing one is empty

// Code page 852.
char32_t Cp852ToUnicode(uint8_t byte);  // PC glyphs for 1..31 and 127; U+0020 for 0
std::optional<uint8_t> UnicodeToCp852(char32_t c);  // for 32..255 only; none if CP852 lacks it
std::string Cp852ToUtf8(std::string_view bytes);    // every byte through the table
void AppendUtf8(std::string& out, char32_t c);      // one code point as UTF-8
// Typed or read UTF-8 to code page 852: characters code page 852 lacks, control characters
// other than tab and bytes that are not valid UTF-8 are dropped.
std::string Utf8ToCp852(std::string_view utf8);
// Bytes safe to print in a message on a terminal: code page 852 to UTF-8, control bytes as
// their glyphs. Used for file names and arguments in error lines.
std::string PrintableUtf8(std::string_view bytes);

}  // namespace rb
