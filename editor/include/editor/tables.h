// The rate editor's two tables and their files: the currency names of the 24 board rows
// ("kursy.txt", read once at start-up) and their buy and sell rates ("kursy.dat", one
// 384-byte record, read at start-up and rewritten after every change).
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace rb {

// A text of at most N code page 852 characters in a fixed slot: one length byte, then N
// character bytes. Storing writes the length and that many characters; the slot's
// remaining bytes keep what they held (the slot rule).
template <size_t N>
struct BoundedString {
  uint8_t length = 0;
  std::array<uint8_t, N> chars{};

  // The text, never read beyond the slot whatever the length byte says.
  std::string Text() const {
    size_t n = std::min<size_t>(length, N);
    return std::string(reinterpret_cast<const char*>(chars.data()), n);
  }
  void Store(std::string_view text) {
    size_t n = std::min(text.size(), N);
    length = static_cast<uint8_t>(n);
    std::copy_n(reinterpret_cast<const uint8_t*>(text.data()), n, chars.begin());
  }
  // The byte at character position pos (1-based) of the slot, whatever the length.
  uint8_t At(int pos) const { return chars[static_cast<size_t>(pos - 1)]; }
};

inline constexpr int kBoardRows = 24;
inline constexpr size_t kNameLength = 16;
inline constexpr size_t kRateLength = 7;
inline constexpr int kMarkPosition = 7;  // slot position of a rate's mark character
inline constexpr uint8_t kMarkSet = '.';
inline constexpr uint8_t kMarkClear = ' ';

using CurrencyName = BoundedString<kNameLength>;
using RateText = BoundedString<kRateLength>;

struct RateRow {
  RateText buy;
  RateText sell;
};

// A table indexed by board row 1..24.
template <typename Row>
struct RowTable {
  std::array<Row, kBoardRows> rows{};
  Row& operator[](int row) { return rows[static_cast<size_t>(row - 1)]; }
  const Row& operator[](int row) const { return rows[static_cast<size_t>(row - 1)]; }
};

using NameTable = RowTable<CurrencyName>;
using RateTable = RowTable<RateRow>;

inline constexpr size_t kRatesFileSize = 384;
static_assert(sizeof(CurrencyName) == 17);
static_assert(sizeof(RateText) == 8);
static_assert(sizeof(RateRow) == 16);
static_assert(sizeof(RateTable) == kRatesFileSize, "Rates is the file's record byte for byte");

inline constexpr const char* kNamesFile = "kursy.txt";
inline constexpr const char* kRatesFile = "kursy.dat";

// Screen columns of the four grid columns' values (buy and sell of the left half, buy and
// sell of the right half), indexed 1..4 through ColumnX().
inline constexpr std::array<uint8_t, 4> kColumnX{25, 32, 63, 70};
constexpr int ColumnX(int column) {
  return kColumnX[static_cast<size_t>(column - 1)];
}

// The rates as the 384 bytes of "kursy.dat".
uint8_t* RatesBytes(RateTable& rates);
const uint8_t* RatesBytes(const RateTable& rates);

// The board row of grid column 1..4 on screen row 1..12, and that cell's slot.
constexpr int BoardRowOf(int column, int row) {
  return row + 12 * ((column - 1) / 2);
}
RateText& CellSlot(RateTable& rates, int column, int row);
const RateText& CellSlot(const RateTable& rates, int column, int row);

// Characters 1..6 of the cell's text (all of it when shorter).
std::string GetCell(const RateTable& rates, uint8_t column, uint8_t row);
// Stores the text followed by the slot's mark character, cut to 7 characters.
void SetCell(RateTable& rates, std::string text, uint8_t column, uint8_t row);

// Names from the bytes of a names file by the file's reading rules: lines end at CR (with
// one LF after it) or at a lone LF, a Ctrl-Z ends the text, a name is the first 16 bytes
// of its line, and at most 24 lines are read. Rows not reached keep what they hold.
class NameReader {
 public:
  virtual ~NameReader() = default;
  // The next byte, or -1 at the physical end.
  virtual int Peek() = 0;
  virtual void Skip() = 0;
};
void ReadNames(NameReader& in, NameTable& names);

// A rates record as read from "kursy.dat": a length byte that something else wrote above 7
// is cut to the slot.
void CutLengthsToSlots(RateTable& rates);

struct EditorState;
// Start-up (editor/startup.cpp): the names and the rates; when the rates were read, every
// named row is owed to the board (editor/owed_rows.h), and the key loop sends them once the
// grid shows.
void LoadTables(EditorState& state);
// Rewrites "kursy.dat" with the 384 bytes of the rates (the previous file stays whole until
// the new one is complete).
void SaveRates(const RateTable& rates);

}  // namespace rb
