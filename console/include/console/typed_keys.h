// The keys a full-screen console has read ahead of the program while it sends or saves,
// handed out once each and in order (the terminal on Linux, the console on Windows).
#pragma once

#include <cstddef>
#include <deque>

#include "console/keys.h"

namespace rb {

// Keys read ahead of the program while it sends or saves: this many wait at most; a key
// past them is refused with a beep (a paste of thousands of keys).
inline constexpr size_t kTypedKeyLimit = 4096;

// The keys read ahead, oldest first, each handed out once and in order.
class TypedKeys {
 public:
  // False, and the key not taken, when kTypedKeyLimit keys already wait.
  bool Push(KeyCode key) {
    if (keys_.size() >= kTypedKeyLimit) return false;
    keys_.push_back(key);
    return true;
  }
  bool Empty() const { return keys_.empty(); }
  size_t Size() const { return keys_.size(); }
  KeyCode Pop() {
    const KeyCode key = keys_.front();
    keys_.pop_front();
    return key;
  }
  void Clear() { keys_.clear(); }

 private:
  std::deque<KeyCode> keys_;
};

}  // namespace rb
