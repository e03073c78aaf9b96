// The service frames built from arbitrary input: a text upload reassembles to the file's
// first 1016 bytes in numbered blocks 128..254 with the end frame when there is room for
// it; the speed frame carries the low 8 bits of both converted texts; ToBcd and the clock.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "boardlink/boardlink.h"
#include "check.h"
#include "console/text.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 2100) return 0;
  const std::string_view file(reinterpret_cast<const char*>(data), size);

  const auto frames = rb::TextUploadFrames(file);
  const size_t blocks = (size + 7) / 8 > 127 ? 127 : (size + 7) / 8;
  const bool end_frame = size <= 1008;
  FUZZ_CHECK(frames.size() == blocks + (end_frame ? 1 : 0), "%zu frames for %zu bytes",
             frames.size(), size);
  for (size_t f = 0; f < frames.size(); f++) {
    const rb::BoardFrame& fr = frames[f];
    FUZZ_CHECK(fr[0] == 128 + f && fr[0] != 255, "frame %zu has block number %u", f, fr[0]);
    FUZZ_CHECK(fr[1] == 130 && fr[10] == 131, "frame %zu not framed by 130/131", f);
    for (size_t b = 0; b < 8; b++) {
      const size_t at = f * 8 + b;
      const uint8_t want = (f < blocks && at < size) ? data[at] : 0;
      FUZZ_CHECK(fr[2 + b] == want, "frame %zu byte %zu is %u, expected %u", f, b, fr[2 + b], want);
    }
  }

  // The same input as two speed texts, split at its first NUL or in the middle.
  size_t cut = file.find('\0');
  if (cut == std::string_view::npos) cut = size / 2;
  const std::string_view first = file.substr(0, cut).substr(0, 255);
  const std::string_view second = file.substr(cut < size ? cut + 1 : cut).substr(0, 255);
  const rb::BoardFrame speed = rb::SpeedFrameOf(first, second);
  const uint8_t a = static_cast<uint8_t>(static_cast<uint32_t>(rb::TextToInteger(first).value));
  const uint8_t b = static_cast<uint8_t>(static_cast<uint32_t>(rb::TextToInteger(second).value));
  const rb::BoardFrame want_speed{127, 130, a, b, 0, 0, 0, 0, 0, 0, 131};
  FUZZ_CHECK(speed == want_speed, "speed frame %u %u, expected %u %u", speed[2], speed[3], a, b);

  if (size >= 7) {
    const uint16_t year = static_cast<uint16_t>(data[0] | data[1] << 8);
    const uint16_t v = static_cast<uint16_t>(data[2] | data[3] << 8);
    FUZZ_CHECK(rb::ToBcd(v) == static_cast<uint8_t>((v / 10) * 16 + v % 10), "ToBcd(%u)", v);
    const rb::BoardFrame clock = rb::ClockFrameOf(year, data[4] % 13, data[5] % 32, data[6] % 24,
                                                  data[4] % 60, data[5] % 60);
    FUZZ_CHECK(clock[0] == 40 && clock[7] == 0 && clock[8] == 0 && clock[9] == 0 && clock[10] == 0,
               "clock frame framing");
    FUZZ_CHECK(clock[6] == rb::ToBcd(static_cast<uint16_t>(year - 2000)), "clock year byte");
  }
  return 0;
}
