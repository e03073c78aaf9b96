// What every program needs of Linux besides its own work: a UTF-8 locale for the terminal
// and the board's raw serial line settings. The editor's terminal, the tty backend and the
// simulator share these.
#pragma once

#include <termios.h>

namespace rb {

// Polish letters need a UTF-8 character set: the user's locale when it is one, else
// C.UTF-8 (a C or POSIX environment).
void ChooseUtf8Locale();

// The board's line in a termios: 1200 baud, 8 data bits, no parity, 1 stop bit, raw, no
// flow control, no hang-up on close, the receiver on. min_bytes is what a read waits for
// (0: the sender, which only writes; 1: a receiver that reads as bytes come). False when
// the speed cannot be set.
bool SetBoardLine(termios& t, cc_t min_bytes);

}  // namespace rb
