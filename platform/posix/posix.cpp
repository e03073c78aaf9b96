/*
 * Picks a UTF-8 locale for the whole process, and fills in a termios for the board's line, which
 * takes effect only when the caller applies it to a device.
 */
#include "platform/posix.h"

#include <langinfo.h>

#include <clocale>
#include <cstring>
#include <initializer_list>

namespace rb {

void ChooseUtf8Locale() {
  std::setlocale(LC_ALL, "");
  const char* codeset = nl_langinfo(CODESET);
  if (codeset != nullptr && std::strcmp(codeset, "UTF-8") == 0) return;
  for (const char* name : {"C.UTF-8", "C.utf8", "en_US.UTF-8"}) {
    if (std::setlocale(LC_ALL, name) != nullptr) return;
  }
}

bool SetBoardLine(termios& t, cc_t min_bytes) {
  cfmakeraw(&t);
  // CSIZE is a mask over several bits, so the old size must be cleared before CS8 is set.
  t.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB | CSTOPB | CRTSCTS | HUPCL);
  t.c_cflag |= CS8 | CLOCAL | CREAD;
  t.c_iflag &= ~static_cast<tcflag_t>(IXON | IXOFF | IXANY);
  t.c_cc[VMIN] = min_bytes;
  t.c_cc[VTIME] = 0;
  return cfsetospeed(&t, B1200) == 0 && cfsetispeed(&t, B1200) == 0;
}

}  // namespace rb
