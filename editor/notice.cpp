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

bool notice_shown = false;
bool last_frame_failed = false;
LinkFailure last_failure;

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

void ShowRefreshProgress(int current, int total) {
  static constexpr Cp852Text kSending = Cp852("Wysyłanie kursów na tablicę: wiersz ");
  std::string text(kSending.view());
  text += std::to_string(current) + " z " + std::to_string(total);
  WriteLine1(text, 7);
  ActiveConsole().Present();
}

void ShowLinkState() {
  std::optional<LinkFailure> failure = LastFrameFailure();
  last_frame_failed = failure.has_value();
  if (failure) {
    last_failure = *failure;
    WriteLine1(LinkNoticeText(*failure), kNoticeAttribute);
    notice_shown = true;
  } else if (notice_shown) {
    WriteLine1("", 7);
    notice_shown = false;
  }
}

void RedrawLinkNotice() {
  notice_shown = false;
  if (last_frame_failed) {
    WriteLine1(LinkNoticeText(last_failure), kNoticeAttribute);
    notice_shown = true;
  }
}

void ClearLinkNotice() {
  notice_shown = false;
  last_frame_failed = false;
  last_failure = {};
}

}  // namespace rb
