// The editor's two file formats as values: the names file's reading rules, the rates
// record and its cells. No file is opened here (editor/startup.cpp reads and saves them).
#include "editor/tables.h"

namespace rb {

uint8_t* RatesBytes(RateTable& rates) {
  return reinterpret_cast<uint8_t*>(&rates);
}

const uint8_t* RatesBytes(const RateTable& rates) {
  return reinterpret_cast<const uint8_t*>(&rates);
}

// An odd column selects the buy value and an even one the sell value. The reference points into
// the table itself, so writing through it changes what SaveRates stores.
RateText& CellSlot(RateTable& rates, int column, int row) {
  RateRow& r = rates[BoardRowOf(column, row)];
  return column % 2 == 1 ? r.buy : r.sell;
}

const RateText& CellSlot(const RateTable& rates, int column, int row) {
  const RateRow& r = rates[BoardRowOf(column, row)];
  return column % 2 == 1 ? r.buy : r.sell;
}

std::string GetCell(const RateTable& rates, uint8_t column, uint8_t row) {
  std::string text = CellSlot(rates, column, row).Text();
  if (text.size() > 6) text.resize(6);
  return text;
}

// The slot's mark is fetched before Store replaces the contents, so a new value keeps it. It
// returns to its own position only when the text fills every position before it.
void SetCell(RateTable& rates, std::string text, uint8_t column, uint8_t row) {
  RateText& slot = CellSlot(rates, column, row);
  text += static_cast<char>(slot.At(kMarkPosition));
  slot.Store(text);
}

namespace {

constexpr int kCr = 13;
constexpr int kLf = 10;
constexpr int kCtrlZ = 26;

bool AtTextEnd(NameReader& in) {
  int b = in.Peek();
  return b < 0 || b == kCtrlZ;
}

}  // namespace

// An empty file still stores an empty name in row 1, and rows after the last line keep what they
// held. "USD", CR LF, CR LF, "EUR" gives rows 1 to 3 "USD", empty, "EUR".
void ReadNames(NameReader& in, NameTable& names) {
  int row = 0;
  do {
    ++row;
    char line[kNameLength];
    size_t n = 0;
    for (;;) {
      int b = in.Peek();
      if (b < 0 || b == kCtrlZ) break;
      in.Skip();
      if (b == kCr) {
        if (in.Peek() == kLf) in.Skip();
        break;
      }
      if (b == kLf) break;
      // Bytes beyond kNameLength are consumed but dropped, so an overlong line cannot spill into
      // the next row.
      if (n < kNameLength) line[n++] = static_cast<char>(b);
    }
    names[row].Store(std::string_view(line, n));
  } while (!AtTextEnd(in) && row < kBoardRows);
}

void CutLengthsToSlots(RateTable& rates) {
  for (RateRow& r : rates.rows) {
    for (RateText* t : {&r.buy, &r.sell}) {
      if (t->length > kRateLength) t->length = kRateLength;
    }
  }
}

}  // namespace rb
