// The board's line on a Windows COM port.
#include "platform/com_line.h"

#include <windows.h>

#include <cerrno>
#include <cstdlib>
#include <cwctype>
#include <optional>
#include <string>

#include "console/clock.h"
#include "console/process.h"
#include "console/wait.h"

namespace rb {
namespace {

constexpr std::chrono::milliseconds kRetry{20};
constexpr DWORD kNotSupported = ERROR_NOT_SUPPORTED;  // 50: a port without modem lines

// Sleeps on the core's wait, so that a break ends it at once. False on the break.
bool Nap(std::chrono::milliseconds d) {
  return WaitFor({}, ActiveClock().Now() + d) != WaitEnd::Break;
}

std::string Narrow(const std::wstring& w) {
  std::string s;
  for (const wchar_t c : w) s += c < 0x80 ? static_cast<char>(c) : '?';
  return s;
}

}  // namespace

std::wstring ComDeviceName(const std::string& name) {
  std::string rest = name;
  if (rest.rfind("\\\\.\\", 0) == 0) rest = rest.substr(4);
  if (rest.size() < 4 || rest.size() > 6) return {};
  if ((rest[0] != 'C' && rest[0] != 'c') || (rest[1] != 'O' && rest[1] != 'o') ||
      (rest[2] != 'M' && rest[2] != 'm')) {
    return {};
  }
  unsigned number = 0;
  for (size_t i = 3; i < rest.size(); ++i) {
    if (rest[i] < '0' || rest[i] > '9') return {};
    number = number * 10 + static_cast<unsigned>(rest[i] - '0');
  }
  if (number < 1 || number > 256 || rest[3] == '0') return {};
  return L"\\\\.\\COM" + std::to_wstring(number);
}

namespace {

// The port's variable as UTF-8, read as UTF-16: the program's code page would turn a
// look-alike (a full-width digit "COM\uFF17") into an ASCII name ("COM7") by best fit.
std::optional<std::string> ComVariable(PortIndex port) {
  const std::wstring name = L"RATEBOARD_COM" + std::to_wstring(port + 1);
  const wchar_t* value = _wgetenv(name.c_str());
  if (value == nullptr) return std::nullopt;
  std::string utf8;
  const int n = WideCharToMultiByte(CP_UTF8, 0, value, -1, nullptr, 0, nullptr, nullptr);
  if (n > 1) {
    utf8.resize(static_cast<size_t>(n));
    WideCharToMultiByte(CP_UTF8, 0, value, -1, utf8.data(), n, nullptr, nullptr);
    utf8.pop_back();
  }
  return utf8;
}

}  // namespace

std::string ComPortName(PortIndex port) {
  const std::optional<std::string> value = ComVariable(port);
  return value.has_value() ? *value : PortName(port);
}

std::string EmptyComVariable(PortIndex port) {
  const std::optional<std::string> value = ComVariable(port);
  return value.has_value() && value->empty() ? "RATEBOARD_COM" + std::to_string(port + 1)
                                             : std::string();
}

std::string EmptyComVariableText(const std::string& program, const std::string& variable,
                                 PortIndex port) {
  return program + ": " + variable + " is empty: set it to the board's COM port (" + variable +
         "=COM7) or unset it for " + PortName(port) + "; nothing was sent\n";
}

int ErrnoOfComError(unsigned long error, LinkStep step) {
  switch (error) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_BAD_UNIT:
    case ERROR_DEV_NOT_EXIST:
      return ENOENT;
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
      // A COM port that another program has open refuses every other open.
      return step == LinkStep::Open || step == LinkStep::Lock || step == LinkStep::MessageLock
                 ? EBUSY
                 : EACCES;
    case ERROR_INVALID_FUNCTION:
    case ERROR_NOT_SUPPORTED:
    case ERROR_INVALID_HANDLE:
      return step == LinkStep::LineSettings ? ENOTTY : EIO;
    case ERROR_DEVICE_NOT_CONNECTED:
    case ERROR_DEVICE_REMOVED:
      return ENODEV;
    case ERROR_SEM_TIMEOUT:
    case WAIT_TIMEOUT:
      return ETIMEDOUT;
    default:
      return EIO;
  }
}

ComLine::~ComLine() {
  Close();
  EndMessage();
}

void ComLine::Fail(LinkStep step, unsigned long error, std::string detail) {
  failure_ = LinkFailure{port_, name_, ErrnoOfComError(error, step), step, std::move(detail)};
}

void ComLine::Open(PortIndex port) {
  if (opened_ && port == port_) return;
  Close();
  EndMessage();
  port_ = port;
  opened_ = true;
  name_ = ComPortName(port);
  device_ = ComDeviceName(name_);
}

void ComLine::Close() {
  if (handle_ != nullptr) {
    CloseHandle(handle_);
    handle_ = nullptr;
  }
}

bool ComLine::Configure() {
  DCB dcb{};
  dcb.DCBlength = sizeof dcb;
  if (!GetCommState(handle_, &dcb)) {
    Fail(LinkStep::LineSettings, GetLastError());
    return false;
  }
  dcb.BaudRate = CBR_1200;
  dcb.ByteSize = 8;
  dcb.Parity = NOPARITY;
  dcb.StopBits = ONESTOPBIT;
  dcb.fBinary = TRUE;
  dcb.fParity = FALSE;
  dcb.fOutxCtsFlow = FALSE;
  dcb.fOutxDsrFlow = FALSE;
  dcb.fDtrControl = DTR_CONTROL_ENABLE;
  dcb.fDsrSensitivity = FALSE;
  dcb.fTXContinueOnXoff = TRUE;
  dcb.fOutX = FALSE;
  dcb.fInX = FALSE;
  dcb.fErrorChar = FALSE;
  dcb.fNull = FALSE;
  dcb.fRtsControl = RTS_CONTROL_DISABLE;
  dcb.fAbortOnError = FALSE;
  if (!SetCommState(handle_, &dcb)) {
    Fail(LinkStep::LineSettings, GetLastError());
    return false;
  }
  // A frame takes 92 ms on the line: a write that has not gone in two seconds never will.
  COMMTIMEOUTS timeouts{};
  timeouts.WriteTotalTimeoutMultiplier = 10;
  timeouts.WriteTotalTimeoutConstant = 2000;
  SetCommTimeouts(handle_, &timeouts);
  for (const DWORD function : {static_cast<DWORD>(SETDTR), static_cast<DWORD>(CLRRTS)}) {
    if (!EscapeCommFunction(handle_, function)) {
      const DWORD error = GetLastError();
      if (error == kNotSupported || error == ERROR_INVALID_FUNCTION) continue;
      Fail(LinkStep::ModemControl, error);
      return false;
    }
  }
  return true;
}

LineReady ComLine::SetUp(HoldWait wait) {
  failure_.reset();
  if (device_.empty()) {
    Fail(LinkStep::Name, ERROR_FILE_NOT_FOUND, "no COM port name (COM1, COM7, \\\\.\\COM12)");
    return LineReady::Failed;
  }
  if (handle_ == nullptr) {
    const auto deadline = ActiveClock().Now() + kBusyWait;
    for (;;) {
      // Read access as well: some drivers (wine's among them) take line settings only on
      // a port opened for both.
      HANDLE h = CreateFileW(device_.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                             OPEN_EXISTING, 0, nullptr);
      if (h != INVALID_HANDLE_VALUE) {
        handle_ = h;
        break;
      }
      const DWORD error = GetLastError();
      const bool busy = error == ERROR_ACCESS_DENIED || error == ERROR_SHARING_VIOLATION;
      if (!busy) {
        Fail(LinkStep::Open, error, Narrow(device_));
        return LineReady::Failed;
      }
      if (wait == HoldWait::NoWait) return LineReady::Busy;
      if (ActiveClock().Now() >= deadline || !Nap(kRetry)) {
        Fail(LinkStep::Lock, error, "another program has the port");
        return LineReady::Failed;
      }
    }
  }
  if (!Configure()) {
    Close();
    return LineReady::Failed;
  }
  return LineReady::Ready;
}

std::optional<std::chrono::nanoseconds> ComLine::Send(const LineFrame& frame) {
  if (handle_ == nullptr) {
    Fail(LinkStep::Send, ERROR_INVALID_HANDLE);
    return std::nullopt;
  }
  // The frame before left the line when its Release returned.
  const std::chrono::nanoseconds first = ActiveClock().Now();
  DWORD written = 0;
  if (!WriteFile(handle_, frame.bytes.data(), static_cast<DWORD>(frame.bytes.size()), &written,
                 nullptr)) {
    Fail(LinkStep::Send, GetLastError());
    Close();
    return std::nullopt;
  }
  if (written != frame.bytes.size()) {
    Fail(LinkStep::Send, ERROR_SEM_TIMEOUT, "the line takes no more bytes");
    Close();
    return std::nullopt;
  }
  return first;
}

void ComLine::Release() {
  if (handle_ == nullptr) return;
  // The frame's bytes leave the line before the port goes to the next sender.
  if (!FlushFileBuffers(handle_) && !failure_) Fail(LinkStep::Drain, GetLastError());
  Close();
}

void ComLine::Drain() {
  Release();
}

bool ComLine::BeginMessage(HoldWait wait) {
  failure_.reset();
  if (message_ != nullptr) return true;
  // One mutex per COM number, for every program of this PC's session. Object names are
  // case-sensitive: the prefix as Windows spells it, the port in capitals.
  std::wstring port = device_.empty() ? std::wstring(L"NONE") : device_.substr(4);
  for (wchar_t& c : port) c = static_cast<wchar_t>(std::towupper(c));
  const std::wstring name = L"Local\\rateboard-message-" + port;
  HANDLE mutex = CreateMutexW(nullptr, FALSE, name.c_str());
  if (mutex == nullptr) {
    Fail(LinkStep::MessageLock, GetLastError());
    return false;
  }
  const auto deadline = ActiveClock().Now() + kMessageWait;
  for (;;) {
    const DWORD got = WaitForSingleObject(mutex, 0);
    // An upload that was killed leaves its mutex abandoned: the display is free again.
    if (got == WAIT_OBJECT_0 || got == WAIT_ABANDONED) break;
    if (wait == HoldWait::NoWait || ActiveClock().Now() >= deadline || !Nap(kRetry)) {
      CloseHandle(mutex);
      Fail(LinkStep::MessageLock, ERROR_SHARING_VIOLATION,
           "another upload has the message display");
      return false;
    }
  }
  message_ = mutex;
  return true;
}

void ComLine::EndMessage() {
  if (message_ == nullptr) return;
  ReleaseMutex(message_);
  CloseHandle(message_);
  message_ = nullptr;
}

}  // namespace rb
