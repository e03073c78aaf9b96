#include "editor/notice.h"

#include <cerrno>
#include <cstring>

#include "boardlink/boardlink.h"
#include "console/console.h"
#include "console/text.h"
#include "editor/cp852_literal.h"

namespace rb {

namespace {

constexpr int kNoticeLine = 1;
constexpr size_t kNoticeWidth = 79;  // column 80 is never written: the cursor would wrap
constexpr uint8_t kNoticeAttribute = 15;

// The text of each kind in force, and what line 1 shows of them: empty when it shows no
// notice, kOverwritten when something else (the refresh progress) was written over one.
std::optional<std::string> notices[3];
std::string shown;
const std::string kOverwritten(1, '\0');

std::optional<std::string>& Slot(NoticeKind kind) {
  return notices[static_cast<int>(kind)];
}

// Line 1 holds text (cut to the notice width) and blanks after it; the attribute and the
// cursor of the drawing in progress are put back.
void WriteLine1(std::string_view text, uint8_t attribute) {
  if (text.size() > kNoticeWidth) text = text.substr(0, kNoticeWidth);
  const uint8_t saved = CurrentAttribute();
  SetCurrentAttribute(attribute);
  MoveCursor(1, kNoticeLine);
  PutText(text);
  SetCurrentAttribute(7);
  PutText(std::string(kNoticeWidth - text.size(), ' '));
  SetCurrentAttribute(saved);
}

std::string_view CauseOf(int error) {
  static constexpr Cp852Text kNoAccess = Cp852("brak dostępu do portu");
  static constexpr Cp852Text kNoDevice = Cp852("brak urządzenia portu");
  static constexpr Cp852Text kBusy = Cp852("port zajęty przez inny program");
  static constexpr Cp852Text kIo = Cp852("błąd przesyłania do portu");
  static constexpr Cp852Text kOther = Cp852("błąd portu");
  switch (error) {
    case EACCES:
    case EPERM:
      return kNoAccess;
    case ENOENT:
    case ENODEV:
    case ENXIO:
      return kNoDevice;
    case EBUSY:
    case EAGAIN:
      return kBusy;
    case EIO:
      return kIo;
    default:
      return kOther;
  }
}

// Code page 852 bytes as they can stand in a notice: control bytes become "?".
std::string ShowableBytes(std::string_view bytes) {
  std::string out(bytes);
  for (char& c : out) {
    const auto b = static_cast<uint8_t>(c);
    if (b < 32 || b == 127) c = '?';
  }
  return out;
}

}  // namespace

std::string SafeCp852(std::string_view utf8) {
  std::string out;
  for (size_t i = 0; i < utf8.size();) {
    char32_t c = NextUtf8(utf8, i);
    if (c == kBadUtf8 || c < 32 || c == 127 || (c >= 0x80 && c < 0xA0)) {
      out += '?';
    } else if (c < 127) {
      out += static_cast<char>(c);
    } else if (auto b = UnicodeToCp852(c); b.has_value() && *b >= 32) {
      out += static_cast<char>(*b);
    } else {
      out += '?';
    }
  }
  return out;
}

std::string LinkNoticeText(const LinkFailure& failure) {
  std::string text =
      "COM" + std::to_string(failure.port + 1) + " (" + SafeCp852(failure.device) + "): ";
  text += CauseOf(failure.error);
  if (failure.error != 0) {
    text += " - ";
    text += SafeCp852(std::strerror(failure.error));
  } else if (!failure.what.empty()) {
    text += " (" + SafeCp852(failure.what) + ")";
  }
  if (text.size() > kNoticeWidth) text.resize(kNoticeWidth);
  return text;
}

void SetNotice(NoticeKind kind, std::string text) {
  if (text.size() > kNoticeWidth) text.resize(kNoticeWidth);
  Slot(kind) = std::move(text);
}

void ClearNotice(NoticeKind kind) {
  Slot(kind).reset();
}

void ShowNotices() {
  std::string top;
  for (const auto& n : notices) {
    if (n) {
      top = *n;
      break;
    }
  }
  if (top == shown) return;
  WriteLine1(top, top.empty() ? 7 : kNoticeAttribute);
  shown = top;
}

std::string ReadOnlyNoticeText() {
  static constexpr Cp852Text kReadOnly =
      Cp852("kursy.dat tylko do odczytu: zmian nie można zapisać");
  return std::string(kReadOnly.view());
}

std::string BoardViewNoticeText(int board_row, std::string_view typed, std::string_view shown_text) {
  static constexpr Cp852Text kRow = Cp852("Wiersz ");
  static constexpr Cp852Text kShows = Cp852(": tablica pokaże \"");
  static constexpr Cp852Text kInstead = Cp852("\" zamiast \"");
  std::string text(kRow.view());
  text += std::to_string(board_row);
  text += kShows.view();
  text += shown_text;
  text += kInstead.view();
  text += ShowableBytes(typed);
  text += '"';
  return text;
}

std::optional<std::string> BoardViewOf(std::string_view value) {
  auto trim = [](std::string s) {
    const size_t first = s.find_first_not_of(' ');
    if (first == std::string::npos) return std::string();
    return s.substr(first, s.find_last_not_of(' ') - first + 1);
  };
  std::string typed(value);
  for (char& c : typed) {
    if (c == ',') c = '.';
  }
  std::string board = trim(DigitGroupText(DigitGroupOf(value)));
  if (board == trim(typed)) return std::nullopt;
  return board;
}

void ShowRefreshProgress(int current, int total) {
  static constexpr Cp852Text kSending = Cp852("Wysyłanie kursów na tablicę: wiersz ");
  std::string text(kSending.view());
  text += std::to_string(current) + " z " + std::to_string(total);
  WriteLine1(text, 7);
  if (!shown.empty()) shown = kOverwritten;
  ActiveConsole().Present();
}

void ShowLinkState() {
  std::optional<LinkFailure> failure = LastFrameFailure();
  if (failure) {
    SetNotice(NoticeKind::Link, LinkNoticeText(*failure));
  } else {
    ClearNotice(NoticeKind::Link);
  }
  ShowNotices();
}

void RedrawLinkNotice() {
  // The screen was cleared: line 1 shows nothing now.
  shown.clear();
  ShowNotices();
}

void ClearLinkNotice() {
  for (auto& n : notices) n.reset();
  shown.clear();
}

}  // namespace rb
