#include "notice.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "boardlink/boardlink.h"
#include "console/console.h"
#include "console/cp852_literal.h"
#include "console/os.h"
#include "console/process.h"
#include "console/text.h"

namespace rb {

namespace {

constexpr int kNoticeLine = 1;
constexpr size_t kNoticeWidth = 79;  // column 80 is never written: the cursor would wrap
constexpr uint8_t kNoticeAttribute = 15;

std::optional<std::string>& Slot(NoticeLine& line, NoticeKind kind) {
  return line.notices[static_cast<size_t>(kind)];
}

// Line 1 holds text (cut to the notice width) and blanks after it; the attribute and the
// cursor of the drawing in progress (an open field) are put back.
void WriteLine1(std::string_view text, uint8_t attribute) {
  if (text.size() > kNoticeWidth) text = text.substr(0, kNoticeWidth);
  const uint8_t saved = CurrentAttribute();
  const int column = CursorColumn();
  const int line = CursorLine();
  SetCurrentAttribute(attribute);
  MoveCursor(1, kNoticeLine);
  PutText(text);
  SetCurrentAttribute(7);
  PutText(std::string(kNoticeWidth - text.size(), ' '));
  SetCurrentAttribute(saved);
  MoveCursor(column, line);
}

// A device or URL in at most `room` characters: its start and its end stay, its middle
// goes. A URL keeps more of its start (the scheme and the server), a device path more of
// its end (the device's own name), and in little room only its end.
std::string ShortenMiddle(const std::string& text, size_t room) {
  if (text.size() <= room) return text;
  // A device under /dev is known by the rest of its path ("pts/120", as ps shows it): that,
  // when it fits, rather than a cut inside the device's own name.
  constexpr std::string_view kDevices = "/dev/";
  if (text.starts_with(kDevices) && text.size() - kDevices.size() <= room) {
    return text.substr(kDevices.size());
  }
  if (room <= 3) return std::string();
  const size_t keep = room - 3;
  size_t head = keep / 3;
  if (text.find("://") != std::string::npos) {
    head = keep - keep / 3;
  } else if (keep < 20) {
    head = 0;
  }
  return text.substr(0, head) + "..." + text.substr(text.size() - (keep - head));
}

// A chain's broker is the port's device: mqtt:// or mqtts://.
bool OnBroker(const LinkFailure& failure) {
  const std::string_view device = failure.device;
  return device.starts_with("mqtt://") || device.starts_with("mqtts://");
}

// What failed on a broker's port, in the clerk's words: the step and the error the broker's
// line gives (a broker not reached, its refusal of the user, TLS, another editor on the
// chain, a message it did not acknowledge).
std::string_view BrokerCauseWords(const LinkFailure& failure) {
  static constexpr Cp852Text kNoBroker = Cp852("brak połączenia z brokerem");
  static constexpr Cp852Text kNoAnswer = Cp852("brak odpowiedzi brokera");
  static constexpr Cp852Text kRefused = Cp852("broker odrzucił użytkownika/hasło");
  static constexpr Cp852Text kPlain = Cp852("hasło tylko przez mqtts://");
  static constexpr Cp852Text kTls = Cp852("błąd TLS połączenia z brokerem");
  static constexpr Cp852Text kSettings = Cp852("błąd ustawień w mqtt.conf");
  static constexpr Cp852Text kConfig = Cp852("błąd pliku mqtt.conf");
  static constexpr Cp852Text kOtherEditor = Cp852("kursy sieci edytuje inny program");
  static constexpr Cp852Text kNotAcknowledged = Cp852("broker nie potwierdził odbioru");
  static constexpr Cp852Text kNotAllowed = Cp852("brak uprawnień do publikowania");
  static constexpr Cp852Text kNoReading = Cp852("brak uprawnień do odczytu");
  static constexpr Cp852Text kName = Cp852("błędny adres brokera MQTT");
  static constexpr Cp852Text kOther = Cp852("błąd brokera MQTT");
  static constexpr Cp852Text kNoLibrary = Cp852("brak biblioteki libmosquitto");
  static constexpr Cp852Text kBadLibrary = Cp852("błędna biblioteka libmosquitto");
  switch (failure.step) {
    case LinkStep::Name:
      return kName;
    case LinkStep::Open:
      return kConfig;
    case LinkStep::Lock:
      return failure.error == EACCES ? kNoReading : kOtherEditor;
    case LinkStep::Connect:
      switch (failure.error) {
        case EACCES:
          return kRefused;
        case EPERM:
          return kPlain;
        case EPROTO:
          return kTls;
        case EINVAL:
          return kSettings;
        // The broker library this program loads at its first broker port.
        case ENOENT:
          return kNoLibrary;
        case ENOEXEC:
          return kBadLibrary;
        default:
          return kNoBroker;
      }
    case LinkStep::Connection:
      return failure.error == ETIMEDOUT ? kNoAnswer : kNoBroker;
    case LinkStep::Send:
      return failure.error == ETIMEDOUT ? kNotAcknowledged
             : failure.error == EACCES  ? kNotAllowed
                                        : kOther;
    default:
      return kOther;
  }
}

// What failed, in the clerk's words.
std::string_view CauseWords(const LinkFailure& failure) {
  if (OnBroker(failure)) return BrokerCauseWords(failure);
  static constexpr Cp852Text kOwnTerminal = Cp852("to terminal tego programu, nie linia tablicy");
  static constexpr Cp852Text kNotSerial = Cp852("to nie jest port szeregowy");
  static constexpr Cp852Text kSetUp = Cp852("nie można ustawić portu");
  static constexpr Cp852Text kNoAccess = Cp852("brak dostępu do portu");
  static constexpr Cp852Text kNoDevice = Cp852("brak urządzenia portu");
  static constexpr Cp852Text kBusy = Cp852("port zajęty przez inny program");
  static constexpr Cp852Text kIo = Cp852("błąd przesyłania do portu");
  static constexpr Cp852Text kStuck = Cp852("port nie przyjmuje danych");
  static constexpr Cp852Text kOther = Cp852("błąd portu");
  static constexpr Cp852Text kNoServer = Cp852("brak połączenia z serwerem portu");
  switch (CauseOf(failure)) {
    case LinkCause::OwnTerminal:
      return kOwnTerminal;
    case LinkCause::NotSerial:
      return kNotSerial;
    case LinkCause::SetUp:
      return kSetUp;
    case LinkCause::NoAccess:
      return kNoAccess;
    case LinkCause::NoDevice:
      return kNoDevice;
    case LinkCause::Busy:
      return kBusy;
    case LinkCause::Io:
      return kIo;
    case LinkCause::Stuck:
      return kStuck;
    case LinkCause::NoServer:
      return kNoServer;
    case LinkCause::LockFile:  // named on its own (LockFileNoticeText)
    case LinkCause::Other:
      break;
  }
  return kOther;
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

std::string ErrorName(int error) {
  if (error == 0) return {};
  const std::string name = OsErrorName(error);
  return !name.empty() ? name : "errno " + std::to_string(error);
}

std::string MissingNamesText(std::string_view folder, int error) {
  static constexpr Cp852Text kMissing = Cp852("Brak zbioru nazw walut kursy.txt");
  static constexpr Cp852Text kInFolder = Cp852(" w folderze ");
  std::string text(kMissing.view());
  const std::string cause = error != 0 && error != ENOENT ? " (" + ErrorName(error) + ")" : "";
  if (!folder.empty()) {
    std::string where = SafeCp852(folder);
    const size_t room = kNoticeWidth - text.size() - kInFolder.size - cause.size();
    if (where.size() > room) where = "..." + where.substr(where.size() - (room - 3));
    text += kInFolder.view();
    text += where;
  }
  text += cause;
  if (text.size() > kNoticeWidth) text.resize(kNoticeWidth);
  return text;
}

// A lock file that cannot be used: named (its beginning left out when it is long), with
// why, in the clerk's words.
std::string LockFileNoticeText(const std::string& before, const LinkFailure& failure,
                               const std::string& path) {
  static constexpr Cp852Text kLockFile = Cp852("blokada ");
  static constexpr Cp852Text kLink = Cp852("dowiązanie");
  static constexpr Cp852Text kFolder = Cp852("folder");
  static constexpr Cp852Text kNotFile = Cp852("nie zwykły plik");
  static constexpr Cp852Text kNoFolder = Cp852("brak folderu blokad");
  static constexpr Cp852Text kOthers = Cp852("dostępny dla innych użytkowników");
  static constexpr Cp852Text kNoAccess = Cp852("brak dostępu");
  static constexpr Cp852Text kOther = Cp852("błąd pliku blokady");
  std::string_view cause = kOther.view();
  switch (failure.error) {
    case ELOOP:
      cause = kLink.view();
      break;
    case EISDIR:
      cause = kFolder.view();
      break;
    case ENXIO:
      cause = kNotFile.view();
      break;
    case ENOENT:
    case ENOTDIR:
      cause = kNoFolder.view();
      break;
    case EPERM:
      cause = kOthers.view();
      break;
    case EACCES:
      cause = kNoAccess.view();
      break;
    default:
      break;
  }
  const std::string head = before + PortName(failure.port) + ": " + std::string(kLockFile.view());
  std::string tail = ": " + std::string(cause);
  if (failure.error != 0) tail += " (" + ErrorName(failure.error) + ")";
  std::string where = SafeCp852(path);
  const size_t fixed = head.size() + tail.size();
  // Too long: the folder goes first, the file's own name stays as long as it can.
  if (const size_t slash = where.rfind('/');
      fixed + where.size() > kNoticeWidth && slash != std::string::npos && slash > 0) {
    where = ".../" + where.substr(slash + 1);
  }
  if (fixed + where.size() > kNoticeWidth) {
    const size_t room = kNoticeWidth > fixed ? kNoticeWidth - fixed : 0;
    where = room > 3 ? "..." + where.substr(where.size() - (room - 3)) : std::string();
  }
  std::string text = head + where + tail;
  if (text.size() > kNoticeWidth) text.resize(kNoticeWidth);
  return text;
}

std::string LinkNoticeText(const LinkFailure& failure) {
  if (failure.step == LinkStep::LockFile) return LockFileNoticeText("", failure, failure.detail);
  const std::string head = PortName(failure.port) + " (";
  std::string tail = "): " + std::string(CauseWords(failure));
  if (failure.error != 0) tail += " (" + ErrorName(failure.error) + ")";
  std::string device = SafeCp852(failure.device);
  const size_t fixed = head.size() + tail.size();
  if (fixed + device.size() > kNoticeWidth) {
    device = ShortenMiddle(device, kNoticeWidth > fixed ? kNoticeWidth - fixed : 0);
  }
  std::string text = head + device + tail;
  if (text.size() > kNoticeWidth) text.resize(kNoticeWidth);
  return text;
}

std::string LineNoticeText(const LinkFailure& failure, int missing_rows) {
  const std::string count =
      "Brak " + std::to_string(missing_rows) + (missing_rows == 1 ? " wiersza: " : " wierszy: ");
  if (failure.step == LinkStep::LockFile) return LockFileNoticeText(count, failure, failure.detail);
  std::string text = count + LinkNoticeText(failure);
  if (text.size() <= kNoticeWidth) return text;
  // Too long: the count, the port and the cause stay whole; the error's name goes, then the
  // beginning of the device's path.
  const std::string head = count + PortName(failure.port) + " (";
  const std::string tail = "): " + std::string(CauseWords(failure));
  std::string device = SafeCp852(failure.device);
  const size_t fixed = head.size() + tail.size();
  if (fixed + device.size() > kNoticeWidth) {
    device = ShortenMiddle(device, kNoticeWidth > fixed ? kNoticeWidth - fixed : 0);
  }
  text = head + device + tail;
  if (text.size() > kNoticeWidth) text.resize(kNoticeWidth);
  return text;
}

void SetNotice(NoticeLine& line, NoticeKind kind, std::string text) {
  if (text.size() > kNoticeWidth) text.resize(kNoticeWidth);
  Slot(line, kind) = std::move(text);
}

void ClearNotice(NoticeLine& line, NoticeKind kind) {
  Slot(line, kind).reset();
}

void ShowNotices(NoticeLine& line) {
  std::string top;
  for (const auto& n : line.notices) {
    if (n) {
      top = *n;
      break;
    }
  }
  if (top == line.shown) return;
  WriteLine1(top, top.empty() ? 7 : kNoticeAttribute);
  line.shown = top;
}

std::string ReadOnlyNoticeText() {
  static constexpr Cp852Text kReadOnly =
      Cp852("kursy.dat tylko do odczytu: zmian nie można zapisać");
  return std::string(kReadOnly.view());
}

std::string BoardViewNoticeText(int board_row, std::string_view typed,
                                std::string_view shown_text) {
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

void ShowRefreshProgress(NoticeLine& line, int current, int total) {
  static constexpr Cp852Text kSending = Cp852("Wysyłanie kursów na tablicę: wiersz ");
  std::string text(kSending.view());
  text += std::to_string(current) + " z " + std::to_string(total);
  WriteLine1(text, 7);
  // The grid shows meanwhile: once the refresh ends, line 1 goes back to the notices.
  line.shown = NoticeLine::kOverwritten;
  ActiveConsole().Present();
}

void RedrawLinkNotice(NoticeLine& line) {
  // The screen was cleared: line 1 shows nothing now.
  line.shown.clear();
  ShowNotices(line);
}

void ShowUnsavedRow(int row, bool sent) {
  static constexpr Cp852Text kSent = Cp852(" wysłany na tablicę, ale nie zapisany w kursy.dat");
  static constexpr Cp852Text kNotSent = Cp852(" nie zapisany w kursy.dat");
  const std::string text =
      "Wiersz " + std::to_string(row) + std::string(sent ? kSent.view() : kNotSent.view());
  try {
    MoveCursor(1, 23);
    PutText(text + std::string(79 - std::min<size_t>(79, text.size()), ' '));
  } catch (const ProgramExit&) {
    // A break waiting at this screen write gives way to the stop being reported.
  }
}

}  // namespace rb
