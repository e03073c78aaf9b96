// Number conversion, the command tail and the code page 852 table.
#include "console/text.h"

#include <gtest/gtest.h>
#include <iconv.h>

#include <cstdint>
#include <string>
#include <vector>

namespace rb {
namespace {

TEST(TextToInteger, Cases) {
  struct Case {
    std::string text;
    int32_t value;
    int position;
  };
  const std::vector<Case> cases = {
      // decimal and signs
      {"0", 0, 0},
      {"7", 7, 0},
      {"+12", 12, 0},
      {"-12", -12, 0},
      {"-0", 0, 0},
      {"000123", 123, 0},
      {"2147483647", 2147483647, 0},
      {"-2147483648", INT32_MIN, 0},
      {"2147483648", 0, 10},  // stops at the digit that leaves the range
      {"-2147483649", 0, 11},
      {"99999999999", 0, 10},
      {"00000000002147483647", 2147483647, 0},
      // leading blanks only; tabs are no blanks
      {"   42", 42, 0},
      {"  -5", -5, 0},
      {"\t5", 0, 1},
      {"- 5", 0, 2},
      // nothing may follow
      {"12a", 0, 3},
      {"12 ", 0, 3},
      {"1.5", 0, 2},
      {"1e3", 0, 2},
      {"++1", 0, 2},
      {"+-1", 0, 2},
      // stopping at the end: length + 1
      {"", 0, 1},
      {"   ", 0, 4},
      {"+", 0, 2},
      {"-", 0, 2},
      {"$", 0, 2},
      {"-$", 0, 3},
      // hexadecimal: the 32-bit pattern, negated after a minus
      {"$0", 0, 0},
      {"$1f", 31, 0},
      {"$AbCdEf", 0xABCDEF, 0},
      {"$7FFFFFFF", 2147483647, 0},
      {"$80000000", INT32_MIN, 0},
      {"$FFFFFFFF", -1, 0},
      {"-$10", -16, 0},
      {"-$FFFFFFFF", 1, 0},
      {"+$10", 16, 0},
      {"  $10", 16, 0},
      {"$000000001", 1, 0},  // leading zeros are not significant
      {"$0000000000FFFFFFFF", -1, 0},
      {"$123456789", 0, 10},  // the ninth significant digit
      {"$100000000", 0, 10},
      {"$1G", 0, 3},
      {"$ 1", 0, 2},
      {"$-1", 0, 2},
      {"1$", 0, 2},
      {"$10 ", 0, 4},
  };
  for (const Case& c : cases) {
    const IntegerResult r = TextToInteger(c.text);
    EXPECT_EQ(r.value, c.value) << '"' << c.text << '"';
    EXPECT_EQ(r.error_position, c.position) << '"' << c.text << '"';
  }
}

TEST(Arguments, RunsOfBytesAboveBlankNoQuoting) {
  struct Case {
    std::string tail;
    std::vector<std::string> args;
  };
  const std::vector<Case> cases = {
      {"", {}},
      {"   ", {}},
      {"1 2 3", {"1", "2", "3"}},
      {"  1   20  ", {"1", "20"}},
      {"a\tb", {"a", "b"}},
      {std::string("a\x01") + "b\x1f" + "c", {"a", "b", "c"}},
      {"\"two words\"", {"\"two", "words\""}},
      {"plik.txt \xA5\xA9", {"plik.txt", "\xA5\xA9"}},  // bytes above 127 belong to a run
      {"x\x7fy", {"x\x7fy"}},
  };
  for (const Case& c : cases) {
    SetCommandTail(c.tail);
    ASSERT_EQ(ArgumentCount(), static_cast<int>(c.args.size())) << c.tail;
    for (size_t i = 0; i < c.args.size(); ++i)
      EXPECT_EQ(Argument(static_cast<int>(i) + 1), c.args[i]);
    EXPECT_EQ(Argument(static_cast<int>(c.args.size()) + 1), "");
    EXPECT_EQ(Argument(0), "");
  }
}

TEST(Arguments, CommandLineIsJoinedWithBlanks) {
  const char* argv[] = {"/usr/bin/boardcmd", "1", "", "a b", "c"};
  SetCommandLine(5, argv);
  ASSERT_EQ(ArgumentCount(), 4);
  EXPECT_EQ(Argument(1), "1");
  EXPECT_EQ(Argument(2), "a");
  EXPECT_EQ(Argument(3), "b");
  EXPECT_EQ(Argument(4), "c");
  SetCommandTail("");
}

// The table against the C library's own CP852 converter.
TEST(Cp852, TableAgreesWithIconv) {
  iconv_t cd = iconv_open("UTF-32LE", "CP852");
  ASSERT_NE(cd, reinterpret_cast<iconv_t>(-1)) << "iconv lacks CP852";
  int checked = 0;
  for (int b = 0x20; b <= 0xFF; ++b) {
    if (b == 0x7F) continue;
    char in = static_cast<char>(b);
    char* inp = &in;
    size_t inleft = 1;
    unsigned char out[8] = {};
    char* outp = reinterpret_cast<char*>(out);
    size_t outleft = sizeof out;
    ASSERT_NE(iconv(cd, &inp, &inleft, &outp, &outleft), static_cast<size_t>(-1)) << b;
    ASSERT_EQ(sizeof out - outleft, 4u) << b;
    const char32_t expected = out[0] | (out[1] << 8) | (out[2] << 16) | (char32_t{out[3]} << 24);
    EXPECT_EQ(Cp852ToUnicode(static_cast<uint8_t>(b)), expected) << "byte " << b;
    EXPECT_EQ(UnicodeToCp852(expected), static_cast<uint8_t>(b)) << "byte " << b;
    ++checked;
  }
  iconv_close(cd);
  EXPECT_EQ(checked, 95 + 128);
}

TEST(Cp852, ControlBytesShowAsPcGlyphs) {
  EXPECT_EQ(Cp852ToUnicode(0), U' ');
  EXPECT_EQ(Cp852ToUnicode(1), U'\u263A');
  EXPECT_EQ(Cp852ToUnicode(7), U'\u2022');
  EXPECT_EQ(Cp852ToUnicode(27), U'\u2190');
  EXPECT_EQ(Cp852ToUnicode(31), U'\u25BC');
  EXPECT_EQ(Cp852ToUnicode(127), U'\u2302');
  for (int b = 1; b < 32; ++b) {
    EXPECT_GE(Cp852ToUnicode(static_cast<uint8_t>(b)), 0xA0u) << b;
    EXPECT_FALSE(UnicodeToCp852(Cp852ToUnicode(static_cast<uint8_t>(b))).has_value() &&
                 *UnicodeToCp852(Cp852ToUnicode(static_cast<uint8_t>(b))) < 32)
        << b;
  }
  EXPECT_FALSE(UnicodeToCp852(U'\u2302').has_value());  // never types DEL
}

TEST(Cp852, Utf8ConversionBothWays) {
  // "Złoty ąęśćżźńół ĄĘŚĆŻŹŃÓŁ" in code page 852
  const std::string polish =
      "Z\x88oty \xA5\xA9\x98\x86\xBE\xAB\xE4\xA2\x88 \xA4\xA8\x97\x8F\xBD\x8D\xE3\xE0\x9D";
  const std::string utf8 = "Złoty ąęśćżźńół ĄĘŚĆŻŹŃÓŁ";
  EXPECT_EQ(Cp852ToUtf8(polish), utf8);
  EXPECT_EQ(Utf8ToCp852(utf8), polish);
  // Escape and control bytes never come out raw.
  const std::string hostile = "\x1b]0;title\x07\x1b[2J\r\n\b";
  for (char c : Cp852ToUtf8(hostile)) EXPECT_FALSE(static_cast<uint8_t>(c) < 32 || c == 0x7F);
  for (char c : PrintableUtf8(hostile + std::string(1, '\0') + "\x7f")) {
    EXPECT_FALSE(static_cast<uint8_t>(c) < 32 || c == 0x7F);
  }
  // Characters code page 852 lacks, control characters and broken sequences are dropped.
  EXPECT_EQ(Utf8ToCp852("a€b"), "ab");
  EXPECT_EQ(Utf8ToCp852("a\x1b[Ab\tc"), "a[Ab\tc");
  EXPECT_EQ(Utf8ToCp852("a\xC5"), "a");
  EXPECT_EQ(Utf8ToCp852("a\xC5z"), "az");
  EXPECT_EQ(Utf8ToCp852("\x80\xBF"
                        "a\xFF"),
            "a");
  EXPECT_EQ(Utf8ToCp852("\xF0\x9F\x98\x80!"), "!");
}

TEST(PrintableUtf8, NamesShowAsTypedWithOnlyControlsAndBrokenBytesEscaped) {
  struct Case {
    std::string typed;
    std::string shown;
  } cases[] = {
      {"kursy.txt", "kursy.txt"},
      {"zażółć gęślą.txt", "zażółć gęślą.txt"},      // UTF-8 as typed, not code page 852
      {"/dev/ttyUSB0 € ✓ 😀", "/dev/ttyUSB0 € ✓ 😀"},  // any well-formed character
      {"a\x1b[2Jb", "a\\x1B[2Jb"},                   // escape sequence made harmless
      {"tab\there\r\n", "tab\\x09here\\x0D\\x0A"},
      {std::string("nul\0x", 5), "nul\\x00x"},
      {"del\x7f", "del\\x7F"},
      {"c1\xC2\x9B", "c1\\xC2\\x9B"},                     // U+009B, the 8-bit CSI
      {"cp852 \xBE\xA2\x88w", "cp852 \\xBE\\xA2\\x88w"},  // not UTF-8: bytes escaped
      {"cut\xC5", "cut\\xC5"},                            // sequence cut at the end
      {"\xC0\xAF", "\\xC0\\xAF"},                         // overlong "/"
      {"\xED\xA0\x80", "\\xED\\xA0\\x80"},                // a surrogate
      {"\xF4\x90\x80\x80", "\\xF4\\x90\\x80\\x80"},       // above U+10FFFF
      {"back\\slash", "back\\slash"},
  };
  for (const Case& c : cases) {
    const std::string shown = PrintableUtf8(c.typed);
    EXPECT_EQ(shown, c.shown) << c.typed;
    EXPECT_EQ(PrintableUtf8(shown), shown) << "escaping twice changes " << c.typed;
  }
}

// The same names on the 80x25 screen: code page 852 bytes, escaped alike, "?" only for a
// character the code page lacks.
TEST(SafeCp852, NamesOnTheScreenAsTypedInCodePage852) {
  struct Case {
    std::string typed;
    std::string shown;
  } cases[] = {
      {"/dev/ttyUSB0", "/dev/ttyUSB0"},
      {"/srv/kantor/żółw", "/srv/kantor/\xBE\xA2\x88w"},
      {"a€b", "a?b"},
      {"a\x1b[2Jb\x07", "a\\x1B[2Jb\\x07"},
      {"c1\xC2\x9B", "c1\\xC2\\x9B"},
      {"cp852 \xBE", "cp852 \\xBE"},
      {"\xED\xA0\x80", "\\xED\\xA0\\x80"},
  };
  for (const Case& c : cases) EXPECT_EQ(SafeCp852(c.typed), c.shown) << c.typed;
}

}  // namespace
}  // namespace rb

namespace rb {
namespace {

// The one UTF-8 decoder: every malformed form is refused and decoding goes on at the byte
// that broke the sequence.
TEST(DecodeUtf8Test, WellFormedAndMalformedSequences) {
  struct Case {
    std::string_view bytes;
    char32_t first;
    size_t next;  // where decoding goes on
  };
  const Case cases[] = {
      {"A", U'A', 1},
      {"\xC4\x85", U'ą', 2},
      {"\xE2\x95\x90", U'═', 3},
      {"\xF0\x9F\x98\x80", U'\U0001F600', 4},
      {"\x85", kBadUtf8, 1},  // a stray continuation byte
      {"\xFF", kBadUtf8, 1},  // an invalid lead
      {"\xC4", kBadUtf8, 1},  // cut short at the end
      {"\xC4"
       "A",
       kBadUtf8, 1},  // broken by a byte that is not a continuation
      {"\xE2\x95"
       "A",
       kBadUtf8, 2},
      {"\xC0\xAF", kBadUtf8, 2},          // overlong '/'
      {"\xE0\x80\xAF", kBadUtf8, 3},      // overlong '/'
      {"\xED\xA0\x80", kBadUtf8, 3},      // a surrogate
      {"\xF4\x90\x80\x80", kBadUtf8, 4},  // beyond U+10FFFF
  };
  for (const Case& c : cases) {
    size_t i = 0;
    EXPECT_EQ(DecodeUtf8(c.bytes, i), c.first) << testing::PrintToString(c.bytes);
    EXPECT_EQ(i, c.next) << testing::PrintToString(c.bytes);
  }
  EXPECT_EQ(Utf8ToCp852("\xC4"
                        "A\xC0\xAFz\xC4\x85"),
            "Az\xA5");
}

}  // namespace
}  // namespace rb
