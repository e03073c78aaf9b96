// File sizes at the edges of a text upload, with the frames each gives: none, one block,
// one byte past a block, the last sizes that keep the end frame, the board's 1016 bytes and
// beyond. The frame values and the upload on the line go through the same sizes.
#pragma once

#include <cstddef>
#include <string>

namespace rb {

struct UploadSize {
  size_t size;
  size_t blocks;   // block frames, numbered from 128
  bool end_frame;  // an end frame follows while its number stays below 255
};

inline constexpr UploadSize kUploadSizes[] = {
    {0, 0, true},       {8, 1, true},       {9, 2, true},       {1000, 125, true},
    {1007, 126, true},  {1008, 126, true},  {1009, 127, false}, {1015, 127, false},
    {1016, 127, false}, {1017, 127, false}, {2000, 127, false},
};

// n bytes of every value, in an order that no block repeats.
inline std::string UploadContent(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 37 + 11) % 256);
  return s;
}

}  // namespace rb
