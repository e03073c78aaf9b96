// The broker's URL and the configuration file with the credentials.
#include "chain/broker.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "chain/payload.h"

namespace rb {

namespace {

// ReadAll compares the size after each chunk, so a file of exactly 16384 bytes passes and one of
// 16385 is refused.
constexpr size_t kMaxConfigBytes = 16384;
constexpr size_t kMaxHostBytes = 253;

// The carriage return counts as blank, so a file with CRLF line ends reads the same as one with
// LF. A text of blanks alone gives an empty string.
std::string Trimmed(std::string_view s) {
  const size_t first = s.find_first_not_of(" \t\r");
  if (first == std::string_view::npos) return {};
  const size_t last = s.find_last_not_of(" \t\r");
  return std::string(s.substr(first, last - first + 1));
}

bool IsHostNameChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.';
}

bool IsIpv6Char(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == ':' ||
         c == '.';
}

// Reads the whole of a file already checked, at most kMaxConfigBytes.
bool ReadAll(int fd, std::string& out) {
  char chunk[4096];
  for (;;) {
    const ssize_t r = read(fd, chunk, sizeof chunk);
    if (r == 0) return true;
    // A read interrupted by a signal is tried again; other errors end the reading, and the caller
    // then discards what was gathered.
    if (r < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    out.append(chunk, static_cast<size_t>(r));
    if (out.size() > kMaxConfigBytes) return false;
  }
}

// A folder of that name counts as existing too: ReadBrokerConfig then passes it on and gets a
// refusal, instead of moving to the next place.
bool FileExists(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0;
}

}  // namespace

bool IsBrokerName(std::string_view name) {
  return name.substr(0, 7) == "mqtt://" || name.substr(0, 8) == "mqtts://";
}

// RefusalOf relies on this to let a password go unencrypted, so the whole text must fit:
// 127.example.com starts right but fails at the "e".
bool IsLoopbackHost(std::string_view host) {
  if (host == "localhost" || host == "::1") return true;
  if (host.substr(0, 4) != "127.") return false;
  // 127.a.b.c with three numbers of 0..255
  int parts = 1;
  int value = 0;
  int digits = 0;
  for (const char c : host.substr(4)) {
    if (c == '.') {
      if (digits == 0) return false;
      ++parts;
      value = 0;
      digits = 0;
    } else if (c >= '0' && c <= '9') {
      value = value * 10 + (c - '0');
      if (++digits > 3 || value > 255) return false;
    } else {
      return false;
    }
  }
  // A number is checked for being empty at the dot after it; the last one has no dot, so
  // "127.0.0." is caught here by digits being 0.
  return parts == 3 && digits > 0;
}

std::optional<BrokerUrl> ParseBrokerUrl(std::string_view url, std::string& why) {
  BrokerUrl out;
  std::string_view rest;
  if (url.substr(0, 7) == "mqtt://") {
    rest = url.substr(7);
  } else if (url.substr(0, 8) == "mqtts://") {
    out.tls = true;
    out.port = kMqttsPort;
    rest = url.substr(8);
  } else {
    why = "not an mqtt:// or mqtts:// URL";
    return std::nullopt;
  }
  const size_t slash = rest.find('/');
  if (slash == std::string_view::npos) {
    why = "no /PREFIX after the host";
    return std::nullopt;
  }
  std::string_view authority = rest.substr(0, slash);
  const std::string_view prefix = rest.substr(slash + 1);
  if (authority.find('@') != std::string_view::npos) {
    why = "a user or password in the URL (they belong in the configuration file)";
    return std::nullopt;
  }
  std::string_view port_text;
  // The brackets keep the address's own colons apart from the one before the port: "[::1]:8884"
  // gives host "::1" and port text "8884".
  if (!authority.empty() && authority.front() == '[') {
    const size_t close = authority.find(']');
    if (close == std::string_view::npos) {
      why = "an IPv6 address without its closing ]";
      return std::nullopt;
    }
    // Stored without brackets, the form IsLoopbackHost compares with; BrokerUrlText puts them
    // back.
    out.host = std::string(authority.substr(1, close - 1));
    for (const char c : out.host) {
      if (!IsIpv6Char(c)) {
        why = "not an IPv6 address";
        return std::nullopt;
      }
    }
    const std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') {
        why = "more after the IPv6 address";
        return std::nullopt;
      }
      port_text = after.substr(1);
      if (port_text.empty()) {
        why = "an empty port";
        return std::nullopt;
      }
    }
  } else {
    // An IPv6 address without brackets is cut at its first colon: "::1" leaves an empty host,
    // which is refused below.
    const size_t colon = authority.find(':');
    out.host = std::string(authority.substr(0, colon));
    if (colon != std::string_view::npos) {
      port_text = authority.substr(colon + 1);
      if (port_text.empty()) {
        why = "an empty port";
        return std::nullopt;
      }
    }
    for (const char c : out.host) {
      if (!IsHostNameChar(c)) {
        why = "not a host name or address";
        return std::nullopt;
      }
    }
  }
  // Both forms of host meet here, so "[]" and ":1883" are refused alike.
  if (out.host.empty() || out.host.size() > kMaxHostBytes) {
    why = "no host";
    return std::nullopt;
  }
  // Without port text the port stays at the default of the scheme, since an empty text after a
  // colon was already refused.
  if (!port_text.empty()) {
    unsigned port = 0;
    for (const char c : port_text) {
      // The limit of five characters keeps the sum at 99999 or less, so it can't overflow before
      // the range check.
      if (c < '0' || c > '9' || port_text.size() > 5) {
        why = "the port is no number";
        return std::nullopt;
      }
      port = port * 10 + static_cast<unsigned>(c - '0');
    }
    if (port == 0 || port > 65535) {
      why = "the port is out of range";
      return std::nullopt;
    }
    out.port = static_cast<uint16_t>(port);
  }
  if (!IsValidPrefix(prefix)) {
    why = "no usable PREFIX (levels of printable characters, no + or #)";
    return std::nullopt;
  }
  out.prefix = std::string(prefix);
  return out;
}

std::string BrokerUrlText(const BrokerUrl& url) {
  std::string text = url.tls ? "mqtts://" : "mqtt://";
  // A host name or IPv4 address never holds a colon, as ParseBrokerUrl cuts there, so a colon
  // marks an address that needs its brackets.
  const bool v6 = url.host.find(':') != std::string::npos;
  text += v6 ? "[" + url.host + "]" : url.host;
  text += ":" + std::to_string(url.port) + "/" + url.prefix;
  return text;
}

std::string BrokerNameShown(std::string_view name) {
  const size_t scheme = name.find("://");
  const size_t at = name.rfind('@');
  if (scheme == std::string_view::npos || at == std::string_view::npos || at < scheme + 3) {
    return std::string(name);
  }
  return std::string(name.substr(0, scheme + 3)) + "***" + std::string(name.substr(at));
}

std::optional<BrokerConfig> ReadBrokerConfigFile(const std::string& path, std::string& why) {
  // Looked at before it is opened: the open of a device (a serial port raises its modem
  // lines) or a FIFO has effects of its own.
  struct stat before {};
  if (stat(path.c_str(), &before) != 0) {
    why = path + ": " + std::strerror(errno);
    return std::nullopt;
  }
  if (!S_ISREG(before.st_mode)) {
    why = path + ": not a plain file";
    return std::nullopt;
  }
  // The path may have changed since the stat, so the flags cover that case: O_NONBLOCK keeps the
  // open of a FIFO from waiting for a writer, and O_NOCTTY keeps a terminal from becoming the
  // controlling one.
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) {
    why = path + ": " + std::strerror(errno);
    return std::nullopt;
  }
  struct stat st {};
  std::string text;
  // Owner, mode and identity are taken from the open descriptor, so they hold for the very file
  // that ReadAll reads. Device and inode must match the earlier stat.
  bool ok = fstat(fd, &st) == 0;
  if (!ok) {
    why = path + ": " + std::strerror(errno);
  } else if (!S_ISREG(st.st_mode) || st.st_dev != before.st_dev || st.st_ino != before.st_ino) {
    why = path + ": not a plain file (or replaced while it was read)";
    ok = false;
  } else if ((st.st_mode & (S_IRGRP | S_IWGRP | S_IROTH | S_IWOTH)) != 0) {
    why = path + ": other users may read or change it (chmod 600 it)";
    ok = false;
  } else if (st.st_uid != geteuid() && st.st_uid != 0) {
    why = path + ": owned by another user";
    ok = false;
  } else if (!ReadAll(fd, text)) {
    why = path + ": cannot be read, or longer than " + std::to_string(kMaxConfigBytes) + " bytes";
    ok = false;
  }
  // The descriptor is closed on success and refusal alike, so the checks above set ok instead of
  // returning.
  close(fd);
  if (!ok) return std::nullopt;

  BrokerConfig config;
  config.path = path;
  size_t line_number = 0;
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    const std::string line = Trimmed(std::string_view(text).substr(at, end - at));
    // Without a final newline, end is the size of the text, and this step past it ends the loop.
    at = end + 1;
    ++line_number;
    // A "#" starts a comment only as the first character after blanks; later in a line it is part
    // of the value, as a password may need.
    if (line.empty() || line[0] == '#') continue;
    // Only the first "=" divides the line, so "password = a=b" gives the value "a=b". A key given
    // twice keeps its last value.
    const size_t eq = line.find('=');
    const std::string where = path + ": line " + std::to_string(line_number);
    if (eq == std::string::npos) {
      why = where + ": no \"key = value\"";
      return std::nullopt;
    }
    const std::string key = Trimmed(std::string_view(line).substr(0, eq));
    const std::string value = Trimmed(std::string_view(line).substr(eq + 1));
    for (const char c : value) {
      // Without the cast, bytes from 0x80 up would be negative where char is signed, and UTF-8
      // values would be refused.
      if (static_cast<uint8_t>(c) < 0x20) {
        why = where + ": a control character in the value";
        return std::nullopt;
      }
    }
    if (key == "username") {
      config.username = value;
    } else if (key == "password") {
      config.password = value;
    } else if (key == "cafile") {
      config.cafile = value;
    } else if (key == "capath") {
      config.capath = value;
    } else if (key == "certfile") {
      config.certfile = value;
    } else if (key == "keyfile") {
      config.keyfile = value;
    } else if (key == "keepalive") {
      int k = 0;
      for (const char c : value) {
        // The bound stops the number long before an int could overflow. A bad character sets -1,
        // and an empty value leaves 0; the range check refuses both.
        if (c < '0' || c > '9' || k > 100000) {
          k = -1;
          break;
        }
        k = k * 10 + (c - '0');
      }
      if (k < 5 || k > 3600) {
        why = where + ": keepalive is 5..3600 seconds";
        return std::nullopt;
      }
      config.keepalive = k;
    } else {
      // Only the line is named: what stands before its "=" may be part of a secret (a
      // password written on a line of its own).
      why = where +
            ": unknown key (the keys are username, password, cafile, capath, "
            "certfile, keyfile and keepalive)";
      return std::nullopt;
    }
  }
  // The pairs are checked once all lines are read, so the order of the keys in the file doesn't
  // matter.
  if (!config.password.empty() && config.username.empty()) {
    why = path + ": a password without a username";
    return std::nullopt;
  }
  if (config.certfile.empty() != config.keyfile.empty()) {
    why = path + ": certfile and keyfile go together";
    return std::nullopt;
  }
  return config;
}

// The first place that applies decides alone: a file that is refused there gives an error, and the
// next place is not tried.
std::optional<BrokerConfig> ReadBrokerConfig(std::string& why) {
  const char* env = std::getenv("RATEBOARD_MQTT_CONFIG");
  // There is no FileExists check here, so a wrong path in the variable is reported instead of
  // passed over. An empty variable counts as unset.
  if (env != nullptr && *env != '\0') return ReadBrokerConfigFile(env, why);
  const char* home = std::getenv("HOME");
  if (home != nullptr && *home != '\0') {
    const std::string user_file = std::string(home) + "/.config/rateboard/mqtt.conf";
    if (FileExists(user_file)) return ReadBrokerConfigFile(user_file, why);
  }
  const std::string system_file = "/etc/rateboard/mqtt.conf";
  if (FileExists(system_file)) return ReadBrokerConfigFile(system_file, why);
  // No file is a success with the defaults: an empty path, no credentials and a keepalive of 60.
  // An empty optional would mean a refusal.
  return BrokerConfig{};
}

std::optional<std::string> RefusalOf(const BrokerUrl& url, const BrokerConfig& config) {
  if (!url.tls && !config.password.empty() && !IsLoopbackHost(url.host)) {
    return "a password is sent over plain mqtt:// only to this machine (use mqtts://)";
  }
  return std::nullopt;
}

}  // namespace rb
