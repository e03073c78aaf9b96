// The board's digit group of a rate text: DigitGroupOf against an independent reading of
// the right-to-left scan, only the codes the board knows, the same five bytes from
// EncodeDigits into a frame on the line, and the row frame built around two groups.
#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "boardlink/boardlink.h"
#include "boardlink/line.h"
#include "check.h"
#include "fixtures.h"

namespace {

using fuzz::RecordingLine;

bool KnownCode(uint8_t c) {
  return c <= 9 || c == 14 || c == 15 || (c >= 16 && c <= 25) || c == 30;
}

rb::DigitGroup Reference(std::string_view text) {
  rb::DigitGroup g{15, 15, 15, 15, 15};
  int at = 4;  // 0-based position written next
  uint8_t point = 0;
  for (size_t k = text.size(); k-- > 0;) {
    const char c = text[k];
    const bool last = k + 1 == text.size();
    if (c == '.' || c == ',') {
      point = 16;
    } else if ((c >= '0' && c <= '9') || c == '-') {
      g[at] = static_cast<uint8_t>((c == '-' ? 14 : c - '0') + point);
      point = 0;
      if (at > 0) at--;
    } else if (c == ' ' && !last) {
      if (at > 0) at--;
      point = 0;
    }
  }
  return g;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 600) return 0;
  // Two rate texts: the first byte gives the row and where the input splits.
  const uint8_t row = size ? data[0] : 1;
  const std::string_view rest(reinterpret_cast<const char*>(data) + (size ? 1 : 0),
                              size ? size - 1 : 0);
  const size_t cut = rest.empty() ? 0 : (row % (rest.size() + 1));
  const std::string_view buy = rest.substr(0, cut).substr(0, 255);
  const std::string_view sell = rest.substr(cut).substr(0, 255);

  const rb::DigitGroup group = rb::DigitGroupOf(buy);
  const rb::DigitGroup want = Reference(buy);
  for (int i = 0; i < 5; i++) {
    FUZZ_CHECK(KnownCode(group[i]), "position %d holds code %u", i + 1, group[i]);
    FUZZ_CHECK(group[i] == want[i], "position %d holds %u, expected %u", i + 1, group[i], want[i]);
  }

  static RecordingLine line;
  const rb::LineInstaller line_in(line);
  rb::ComPort = static_cast<rb::PortIndex>(row & 3);
  line.sent.clear();
  // The digit codes go into the frame in hand: the address, then the two groups.
  rb::InitLine();
  rb::SendByte(static_cast<uint8_t>(row - 1));
  rb::EncodeDigits(buy);
  rb::EncodeDigits(sell);
  FUZZ_CHECK(line.sent.size() == 11, "one frame of %zu bytes", line.sent.size());
  for (int i = 0; i < 5; i++)
    FUZZ_CHECK(line.sent[1 + i] == group[i], "EncodeDigits byte %d is %u, group has %u", i + 1,
               line.sent[1 + i], group[i]);

  const rb::BoardFrame frame = rb::RowFrameOf(row, buy, sell);
  const rb::DigitGroup sell_group = Reference(sell);
  FUZZ_CHECK(frame[0] == static_cast<uint8_t>(row - 1), "address %u for row %u", frame[0], row);
  for (int i = 0; i < 5; i++) {
    FUZZ_CHECK(frame[1 + i] == want[i], "buy byte %d", i + 1);
    FUZZ_CHECK(frame[6 + i] == sell_group[i], "sell byte %d", i + 1);
  }
  return 0;
}
