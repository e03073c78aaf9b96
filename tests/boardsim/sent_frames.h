// The board link's frames as the simulator's decoder takes them.
#pragma once

#include <algorithm>

#include "boardlink/boardlink.h"
#include "boardsim/frame_decoder.h"

namespace rb::sim {

inline Frame AsFrame(const BoardFrame& f) {
  Frame out;
  std::copy(f.begin(), f.end(), out.begin());
  return out;
}

inline DecodedFrame Decode(const BoardFrame& f) {
  return DecodeFrame(AsFrame(f));
}

}  // namespace rb::sim
