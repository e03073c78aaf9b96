// The "kursy.txt" reader over arbitrary bytes, against an independent reading of the
// file's rules: a line ends at CR (one LF right after it belongs to the line end), a
// Ctrl-Z ends the text, a name is the first 16 bytes of its line, reading ends after a line
// when the file is at its end or at a Ctrl-Z, and no line after the 24th is stored.
// Names are stored by the slot rule, so the whole table is compared byte for byte.
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "check.h"
#include "editor/tables.h"

namespace {

class BytesReader : public rb::NameReader {
 public:
  BytesReader(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  int Peek() override { return pos_ < size_ ? data_[pos_] : -1; }
  void Skip() override {
    FUZZ_CHECK(pos_ < size_, "Skip past the end of the file");
    pos_++;
  }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t pos_ = 0;
};

using Slots = std::array<std::array<uint8_t, 17>, 24>;

void Reference(const uint8_t* d, size_t n, Slots& slots) {
  size_t p = 0;
  int row = 0;
  for (;;) {
    row++;
    uint8_t line[16];
    size_t len = 0;
    while (p < n && d[p] != 13 && d[p] != 10 && d[p] != 26) {
      if (len < 16) line[len++] = d[p];
      p++;
    }
    if (p < n && d[p] == 13) {
      p++;
      if (p < n && d[p] == 10) p++;
    } else if (p < n && d[p] == 10) {
      p++;
    }
    slots[row - 1][0] = static_cast<uint8_t>(len);
    std::memcpy(&slots[row - 1][1], line, len);
    if (p >= n || d[p] == 26 || row == 24) return;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 4096) return 0;
  // The table as start-up leaves it before reading: rows 1..20 sixteen blanks, 21..24
  // empty; row 21..24 slots carry a pattern so that a wrong slot rule shows.
  rb::NameTable names{};
  Slots want{};
  for (int r = 1; r <= 24; r++) {
    uint8_t fill = r <= 20 ? ' ' : static_cast<uint8_t>(0xA0 + r);
    names[r].length = r <= 20 ? 16 : 0;
    names[r].chars.fill(fill);
    want[r - 1][0] = names[r].length;
    std::memset(&want[r - 1][1], fill, 16);
  }
  BytesReader in(data, size);
  rb::ReadNames(in, names);
  Reference(data, size, want);
  for (int r = 1; r <= 24; r++) {
    FUZZ_CHECK(names[r].length <= 16, "row %d name length %u", r, names[r].length);
    FUZZ_CHECK(names[r].length == want[r - 1][0], "row %d name length %u, expected %u", r,
               names[r].length, want[r - 1][0]);
    FUZZ_CHECK(std::memcmp(names[r].chars.data(), &want[r - 1][1], 16) == 0,
               "row %d name bytes differ", r);
  }
  return 0;
}
