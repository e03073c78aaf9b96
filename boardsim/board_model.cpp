// The simulated board's state and its plain-text picture.
#include "boardsim/board_model.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>

#include "console/text.h"

namespace rb::sim {

namespace {

// Days since 1970-01-01 of a proleptic Gregorian date, and back.
int64_t DaysFromCivil(int64_t y, int m, int d) {
  // Years are counted from March, so a leap day is the last day of its year and shifts no month;
  // January and February belong to the year before.
  y -= m <= 2;
  // Division in C++ rounds towards zero; the 399 makes it round down for negative years, which
  // keeps yoe within 0 to 399.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  // With March as month 0, (153 * month + 2) / 5 is the number of days before the month: 0 for
  // March, 31 for April, 61 for May.
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // An era of 400 years has 146097 days. For 1970-01-01, era is 4, yoe 369, doy 306 and doe
  // 135080, so 584388 + 135080 - 719468 gives 0.
  return era * 146097 + doe - 719468;
}

void CivilFromDays(int64_t z, int64_t& y, int& m, int& d) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t doe = z - era * 146097;
  // Takes the leap days out before dividing by 365. On the last day of an era, doe is 146096, and
  // 146096 - 100 + 4 - 1 = 145999 gives year 399, where a plain division would give 400.
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // Undoes the month formula above: day 306 gives month 10, so d is 306 - 306 + 1 = 1 and m is 10
  // - 9, the first of January.
  const int64_t mp = (5 * doy + 2) / 153;
  d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  y = yoe + era * 400 + (m <= 2);
}

DigitCells LitPattern() {
  DigitCells cells;
  for (DigitCell& c : cells) {
    c.glyph = DigitCell::Glyph::Digit;
    c.digit = 8;
    c.point = true;
    c.code = 24;
  }
  return cells;
}

// Formats twice: once to learn the length, once into a string of that size. The first pass uses up
// args, hence the copy. The attribute lets the compiler check the arguments against the format. A
// formatting error gives an empty string.
__attribute__((format(printf, 1, 2))) std::string Printf(const char* format, ...) {
  va_list args;
  va_start(args, format);
  va_list again;
  va_copy(again, args);
  const int n = std::vsnprintf(nullptr, 0, format, args);
  va_end(args);
  std::string out(n > 0 ? static_cast<size_t>(n) : 0, '\0');
  if (n > 0) std::vsnprintf(out.data(), out.size() + 1, format, again);
  va_end(again);
  return out;
}

// The message's characters as code points; every control byte a blank.
std::u32string MessageChars(const std::string& bytes) {
  // One code point for each byte, so that MessageWindow can count columns by index; in UTF-8 an
  // accented letter takes more than one byte.
  std::u32string chars;
  for (unsigned char b : bytes) chars += Cp852Char(b);
  return chars;
}

std::string Utf8(const std::u32string& chars) {
  std::string out;
  for (char32_t c : chars) AppendUtf8(out, c);
  return out;
}

bool AllZero(const std::array<uint8_t, 8>& data) {
  return std::all_of(data.begin(), data.end(), [](uint8_t b) { return b == 0; });
}

}  // namespace

std::string QuotedText(const std::string& bytes) {
  std::string out = "\"";
  for (unsigned char b : bytes) {
    // Code page 852 has letters where Unicode has its C1 controls: only C0 and DEL are
    // control bytes here.
    if ((b < 0x80 && IsControlCharacter(b)) || b == '"' || b == '\\') {
      // The quote and the backslash are escaped too, so the end of the text and the escapes in it
      // cannot be mistaken for characters of the message.
      AppendEscapedByte(out, b);
    } else {
      AppendUtf8(out, Cp852Char(b));
    }
  }
  return out + "\"";
}

std::string HexBytes(const uint8_t* bytes, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    if (i) out += ' ';
    out += Printf("%02X", static_cast<unsigned>(bytes[i]));
  }
  return out;
}

// Keeps the latest five lines, the oldest going first; the totals are in the counters.
void Board::NoteProblem(std::string line) {
  problems_.push_back(std::move(line));
  while (problems_.size() > 5) problems_.pop_front();
}

// Text blocks take a path of their own, as their log line depends on the upload and not on the
// frame alone. Either way the frame is counted and its log line returned.
std::string Board::Apply(const DecodedFrame& f, int64_t now_ms) {
  ++frames_;
  if (f.kind == FrameKind::TextBlock) return ApplyText(f, now_ms);
  Change(f, now_ms);
  std::string line = FrameLine(f);
  if (f.kind == FrameKind::Unknown || f.kind == FrameKind::Malformed) NoteProblem(line);
  return line;
}

// What a frame other than a text block does to the board.
void Board::Change(const DecodedFrame& f, int64_t now_ms) {
  switch (f.kind) {
    case FrameKind::Row: {
      // Rows are numbered from 1 and stored from 0, so f.row must be at least 1 and within the
      // table when it comes here.
      RowState& r = rows_[static_cast<size_t>(f.row - 1)];
      r.received = true;
      r.buy = f.buy;
      r.sell = f.sell;
      break;
    }
    case FrameKind::TestOn:
      // Only a flag: rows that arrive during the test are still stored, and ShownBuy and ShownSell
      // give them back once it is off.
      test_on_ = true;
      break;
    case FrameKind::TestOff:
      test_on_ = false;
      break;
    case FrameKind::Maker:
      maker_at_ms_ = now_ms;
      break;
    case FrameKind::Clock: {
      clock_.set = true;
      clock_.raw = f.bytes;
      clock_.valid = f.clock.valid;
      clock_.set_at_ms = now_ms;
      const ClockValue& c = f.clock;
      if (c.valid) {
        // Seconds since 1970 as the board's own time, with no time zone: 02.01.1970 01:00:05 gives
        // 86400 + 3600 + 5 = 90005. An invalid time leaves the old value, which ClockText does not
        // use while valid is false.
        clock_.base_seconds = DaysFromCivil(c.year, c.month, c.day) * 86400 + c.hour * 3600 +
                              c.minute * 60 + c.second;
      }
      break;
    }
    case FrameKind::CursorRow:
      cursor_.shown = true;
      cursor_.command = f.command;
      cursor_.buy = f.buy;
      cursor_.sell = f.sell;
      break;
    case FrameKind::CursorOff:
      cursor_.shown = false;
      break;
    case FrameKind::DotToggle:
      // The digits under the cursor are not changed here; the switches are only counted, for
      // StatusText.
      ++cursor_.dot_toggles;
      break;
    case FrameKind::BrakToggle:
      ++cursor_.brak_toggles;
      break;
    case FrameKind::Speed:
      // The way covered so far is fixed at the old speed first, so the text does not jump. With
      // speed1_ 4, 1000 ms make 10 steps; a change to 9 goes on from 10, where counting the whole
      // time at the new speed would give 5. So the offset must be taken before the base time and
      // speed1_ change.
      scroll_base_offset_ = ScrollOffset(now_ms);
      scroll_base_ms_ = now_ms;
      speed1_ = f.speed1;
      speed2_ = f.speed2;
      break;
    case FrameKind::TextBlock:
      break;  // ApplyText
    case FrameKind::Unknown:
      ++unknown_;
      break;
    case FrameKind::Malformed:
      ++malformed_;
      break;
  }
}

// The log line of a frame other than a text block: what it said, from the frame alone.
std::string FrameLine(const DecodedFrame& f) {
  // Names are padded to 11 columns, so the log lines stay under each other and under the notes of
  // NetLine.
  const std::string head = Printf("%-11s addr=%-3u ", FrameKindName(f.kind), f.address);
  // Fill that is not zero is only told in the log; Change carries the command out all the same.
  const std::string fill =
      f.nonzero_fill ? "  (fill bytes not zero: " + HexBytes(f.bytes.data(), f.bytes.size()) + ")"
                     : "";
  switch (f.kind) {
    case FrameKind::Row:
      return head + Printf("row=%-2d buy=\"%s\" sell=\"%s\"%s", f.row, GroupText(f.buy).c_str(),
                           GroupText(f.sell).c_str(), NoSale(f.sell) ? " no-sale" : "");
    case FrameKind::TestOn:
      return head + Printf("command=%d board test on", f.command) + fill;
    case FrameKind::TestOff:
      return head + Printf("command=%d board test off", f.command) + fill;
    case FrameKind::Maker:
      return head + "command=40 maker's data" + fill;
    case FrameKind::Clock: {
      const ClockValue& c = f.clock;
      if (c.valid) {
        return head +
               Printf("%02d.%02d.%04d %02d:%02d:%02d", c.day, c.month, c.year, c.hour, c.minute,
                      c.second) +
               fill;
      }
      return head + "invalid time: " + HexBytes(f.bytes.data() + 1, 6) + fill;
    }
    case FrameKind::CursorRow:
      return head + Printf("command=%d buy=\"%s\" sell=\"%s\"", f.command, GroupText(f.buy).c_str(),
                           GroupText(f.sell).c_str());
    case FrameKind::CursorOff:
      return head + "command=90 cursor off" + fill;
    case FrameKind::DotToggle:
      return head + "command=92 point under the cursor switched" + fill;
    case FrameKind::BrakToggle:
      return head + "command=93 \"brak\" under the cursor switched" + fill;
    case FrameKind::Speed:
      return head + Printf("speed=%u,%u", f.speed1, f.speed2) + fill;
    case FrameKind::TextBlock:
      break;  // TextLine: it tells of the upload as well
    case FrameKind::Unknown:
      return head + "unknown frame: " + HexBytes(f.bytes.data(), f.bytes.size());
    case FrameKind::Malformed:
      return head + f.problem + ": " + HexBytes(f.bytes.data(), f.bytes.size());
  }
  return head;
}

// Blocks 128..254 carry eight bytes each; a block of eight zeros after them (or alone, as
// block 128) ends the upload, and so does block 254, after which no end frame can come.
// Zero bytes at the end of the text cannot be told from the fill and are dropped.
std::string Board::ApplyText(const DecodedFrame& f, int64_t now_ms) {
  // The order matters: TakeText may finish the upload, and TextLine then prints the new message_.
  // What that step wipes out, such as the size of an abandoned upload, reaches TextLine through
  // step.
  const TextStep step = TakeText(f, now_ms);
  std::string line = TextLine(f, step);
  if (step.outside) NoteProblem(line);
  return line;
}

Board::TextStep Board::TakeText(const DecodedFrame& f, int64_t now_ms) {
  TextStep step;
  step.end = AllZero(f.data);
  if (f.block == 128) {
    // Block 128 starts afresh at any time. message_ still holds the old text, as it is replaced
    // only when an upload ends.
    if (uploading_) step.abandoned = upload_.size();
    uploading_ = true;
    upload_.clear();
  } else if (!uploading_) {
    // Without a block 128 before it, a block changes nothing but the log and the list of problems.
    step.outside = true;
    return step;
  } else if (f.block != next_block_) {
    // A gap does not end the upload: the block is appended and counting goes on from its number.
    // After 128, 129 and 131, one problem says that 130 was expected, 132 is in order again, and
    // the text lacks eight bytes.
    step.expected = next_block_;
    NoteProblem(Printf("text-block addr=%-3u expected block %d", f.address, next_block_));
  }
  next_block_ = f.block + 1;
  if (!step.end) upload_.append(reinterpret_cast<const char*>(f.data.data()), f.data.size());
  // Blocks 128 to 254 are 127 blocks, so a text has at most 1016 bytes. A lone block 128 of zeros
  // ends here as well and leaves an empty message.
  if (step.end || f.block == 254) FinishUpload(now_ms);
  return step;
}

std::string Board::TextLine(const DecodedFrame& f, const TextStep& step) const {
  if (step.outside) {
    return Printf("%-11s addr=%-3u block=%d outside an upload, ignored: %s",
                  step.end ? "text-end" : "text-block", f.address, f.block,
                  HexBytes(f.bytes.data(), f.bytes.size()).c_str());
  }
  std::string note;
  // The two notes cannot meet: abandoned is set only for block 128, expected only for other
  // blocks.
  if (step.abandoned) note = Printf("  (upload of %zu bytes abandoned)", *step.abandoned);
  if (step.expected) note = Printf("  (expected block %d: frames lost)", *step.expected);
  if (step.end) {
    return Printf("%-11s addr=%-3u block=%d text of %zu bytes: ", "text-end", f.address, f.block,
                  message_.size()) +
           QuotedText(message_) + note;
  }
  std::string line = Printf("%-11s addr=%-3u block=%d data=", "text-block", f.address, f.block) +
                     QuotedText(std::string(reinterpret_cast<const char*>(f.data.data()), 8)) +
                     note;
  if (f.block == 254) line += Printf("  (last block: text of %zu bytes)", message_.size());
  return line;
}

// Zeros within the text stay, only those at its end go. The scroll starts again from 0, so the new
// text enters from the right edge.
void Board::FinishUpload(int64_t now_ms) {
  while (!upload_.empty() && upload_.back() == '\0') upload_.pop_back();
  message_ = upload_;
  upload_.clear();
  uploading_ = false;
  scroll_base_offset_ = 0;
  scroll_base_ms_ = now_ms;
}

// For bytes that never became a frame: they count in cut_ and not in frames_, and leave rows,
// clock and upload as they were.
std::string Board::NoteCut(const std::vector<uint8_t>& bytes, int64_t) {
  ++cut_;
  std::string line = Printf("%-11s addr=%-3u %zu of 11 bytes, then silence: dropped: ", "cut",
                            bytes.empty() ? 0u : bytes[0], bytes.size()) +
                     HexBytes(bytes.data(), bytes.size());
  NoteProblem(line);
  return line;
}

// Milliseconds for one column: 20 at speed 0, 100 at speed 4. The added 1 also keeps ScrollOffset
// from dividing by zero.
int64_t Board::ScrollStepMs() const {
  return (static_cast<int64_t>(speed1_) + 1) * 20;
}

// Columns moved since the text was set. From a base of 10 with 250 ms gone at 100 ms a step, the
// result is 12. A time before the base counts as none gone, so the offset does not run backwards.
int64_t Board::ScrollOffset(int64_t now_ms) const {
  return scroll_base_offset_ + std::max<int64_t>(0, now_ms - scroll_base_ms_) / ScrollStepMs();
}

DigitCells Board::ShownBuy(int row) const {
  return test_on_ ? LitPattern() : rows_[static_cast<size_t>(row - 1)].buy;
}
DigitCells Board::ShownSell(int row) const {
  return test_on_ ? LitPattern() : rows_[static_cast<size_t>(row - 1)].sell;
}

// The editor's rows always show. Beyond them the board reaches to the highest row received, so
// rows skipped on the way are counted too.
int Board::ShownRowCount() const {
  int n = kEditorRows;
  for (int r = kEditorRows + 1; r <= kBoardRows; ++r)
    if (rows_[static_cast<size_t>(r - 1)].received) n = r;
  return n;
}

// Empty means that no clock frame has come, question marks that the last one was invalid.
// Otherwise the board's clock runs on from the time it was set, in whole seconds.
std::string Board::ClockText(int64_t now_ms) const {
  if (!clock_.set) return "";
  if (!clock_.valid) return "??.??.???? ??:??:??";
  const int64_t t = clock_.base_seconds + std::max<int64_t>(0, now_ms - clock_.set_at_ms) / 1000;
  int64_t days = t / 86400, secs = t % 86400;
  // For times before 1970 the division rounds towards zero: -1 gives day 0 and second -1, which
  // become day -1 and second 86399, the last second of 1969.
  if (secs < 0) {
    secs += 86400;
    --days;
  }
  int64_t y;
  int m, d;
  CivilFromDays(days, y, m, d);
  return Printf("%02d.%02d.%04lld %02d:%02d:%02d", d, m, static_cast<long long>(y),
                static_cast<int>(secs / 3600), static_cast<int>(secs / 60 % 60),
                static_cast<int>(secs % 60));
}

// Exactly width characters, though more bytes in UTF-8. The board test hides everything else, and
// the maker's data hide the message for kMakerShowMs. The scroll depends on time alone, so the
// message comes back as far along as if it had been showing.
std::string Board::MessageWindow(int width, int64_t now_ms) const {
  if (width <= 0) return "";
  if (test_on_) {
    std::string lit;
    for (int i = 0; i < width; ++i) lit += "\u2588";
    return lit;
  }
  std::u32string shown;
  if (maker_at_ms_ >= 0 && now_ms - maker_at_ms_ < kMakerShowMs) {
    shown = std::u32string(static_cast<size_t>(width), U' ');
    const std::u32string chars = kMakerText;
    for (size_t i = 0; i < chars.size() && i < shown.size(); ++i) shown[i] = chars[i];
    return Utf8(shown);
  }
  const std::u32string text = MessageChars(message_);
  if (text.empty()) return std::string(static_cast<size_t>(width), ' ');
  // The text runs from right to left on a tape of the text and a gap: the second speed
  // parameter in columns, or the whole width when it is 0.
  const size_t gap = speed2_ > 0 ? speed2_ : static_cast<size_t>(width);
  // At least 1, as the text is not empty here, so the remainder below is defined.
  const size_t cycle = text.size() + gap;
  const size_t offset = static_cast<size_t>(ScrollOffset(now_ms));
  // Position p of the endless tape: the text starts at column `width` (enters from the
  // right), then repeats every `cycle` columns.
  shown.resize(static_cast<size_t>(width));
  for (size_t i = 0; i < shown.size(); ++i) {
    const size_t p = offset + i;  // tape position
    if (p < static_cast<size_t>(width)) {
      shown[i] = U' ';
    } else {
      // With width 10, a text of 3 and a gap of 2, the cycle is 5. At offset 12 the first column
      // has p = 12 and k = 2, the last character; two blanks follow, then k = 0 starts the text
      // again. The test above keeps the unsigned subtraction from wrapping.
      const size_t k = (p - static_cast<size_t>(width)) % cycle;
      shown[i] = k < text.size() ? text[k] : U' ';
    }
  }
  return Utf8(shown);
}

// The test and the cursor are always told, on or off; the other parts appear only when there is
// something to say.
std::string Board::StatusText(int64_t now_ms) const {
  std::string s = test_on_ ? "TEST TABLICY" : "test: wył.";
  if (maker_at_ms_ >= 0 && now_ms - maker_at_ms_ < kMakerShowMs) s += " | dane producenta";
  if (cursor_.shown) {
    s += Printf(" | kursor %d: \"%s\" \"%s\"", cursor_.command, GroupText(cursor_.buy).c_str(),
                GroupText(cursor_.sell).c_str());
  } else {
    s += " | kursor: wył.";
  }
  if (cursor_.dot_toggles || cursor_.brak_toggles)
    s += Printf(" | kropka: %d×, brak: %d×", cursor_.dot_toggles, cursor_.brak_toggles);
  if (uploading_) s += Printf(" | wgrywanie napisu: %zu B", upload_.size());
  if (unknown_ || malformed_ || cut_)
    s += Printf(" | nieznane: %d, błędne: %d, ucięte: %d", unknown_, malformed_, cut_);
  return s;
}

std::string Board::PictureText(int64_t now_ms) const {
  std::string out = "Tablica kursów (boardsim)";
  const std::string clock = ClockText(now_ms);
  out += "   zegar: " + (clock.empty() ? std::string("nie ustawiony") : clock) + "\n";
  out += "wiersz       kupno    sprzedaż\n";
  for (int r = 1; r <= ShownRowCount(); ++r) {
    const RowState& row = rows_[static_cast<size_t>(r - 1)];
    std::string line = Printf("%6d", r);
    // A row that has not been received shows its number alone, except in the board test, which
    // lights every row.
    if (row.received || test_on_) {
      const DigitCells sell = ShownSell(r);
      line += "  " + AlignedGroupText(ShownBuy(r)) + "  " + AlignedGroupText(sell);
      // Left out during the test, when sell is the test pattern and says nothing about the row.
      if (NoSale(sell) && !test_on_) line += "  BRAK SPRZEDAŻY";
    }
    while (!line.empty() && line.back() == ' ') line.pop_back();
    out += line + "\n";
  }
  // The whole message, not the part scrolled into view, so the picture does not depend on the
  // moment it was taken here.
  out += "napis: " + QuotedText(message_) + Printf("  (szybkość %u, %u)\n", speed1_, speed2_);
  out += "stan: " + StatusText(now_ms) + "\n";
  out += Printf("ramek: %d, nieznanych: %d, błędnych: %d, uciętych: %d\n", frames_, unknown_,
                malformed_, cut_);
  return out;
}

}  // namespace rb::sim
