// Where a chain's broker is and how to reach it: the port name mqtt://HOST[:PORT]/PREFIX
// (mqtts:// over TLS), and the configuration file that holds the credentials and the TLS
// files. Credentials never come from a command line or a URL, and are never logged.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace rb {

inline constexpr uint16_t kMqttPort = 1883;
inline constexpr uint16_t kMqttsPort = 8883;

struct BrokerUrl {
  bool tls = false;
  std::string host;  // a name, an IPv4 address or an IPv6 address (without its brackets)
  uint16_t port = kMqttPort;
  std::string prefix;  // the chain's topics are under it
};

// Whether a port name is a broker's (mqtt:// or mqtts://), whatever follows.
bool IsBrokerName(std::string_view name);
// The URL read strictly, or empty with `why` set. A user or password part is refused: the
// credentials come from the configuration file alone.
std::optional<BrokerUrl> ParseBrokerUrl(std::string_view url, std::string& why);
// The URL as it may be shown (it never holds a secret): mqtt://HOST:PORT/PREFIX.
std::string BrokerUrlText(const BrokerUrl& url);
// A port name or URL as it may be shown in a message or a log when it could not be read:
// a user or password part (everything between "://" and the last "@") becomes "***".
std::string BrokerNameShown(std::string_view name);
// localhost, 127.0.0.0/8 and ::1, by their text (names are not looked up).
bool IsLoopbackHost(std::string_view host);

struct BrokerConfig {
  std::string path;  // the file read, empty when there was none
  std::string username;
  std::string password;
  std::string cafile;    // the CA that signed the broker's certificate (mqtts://)
  std::string capath;    // or a folder of CAs; with neither, the system's own
  std::string certfile;  // a client certificate and its key, when the broker asks for one
  std::string keyfile;
  int keepalive = 60;  // seconds
};

// The configuration file: $RATEBOARD_MQTT_CONFIG when set (it must then exist), else
// ~/.config/rateboard/mqtt.conf, else /etc/rateboard/mqtt.conf; none of them: no
// credentials. Lines "key = value", "#" comments. Refused (empty, `why` set) when other
// users may read or change it, when it is owned by another user than the program's or
// root, or when a line is not understood.
std::optional<BrokerConfig> ReadBrokerConfig(std::string& why);
// The same for one file by its path.
std::optional<BrokerConfig> ReadBrokerConfigFile(const std::string& path, std::string& why);

// What refuses a connection before it is tried: a password over plain mqtt:// to a host
// other than loopback. Empty when it may go.
std::optional<std::string> RefusalOf(const BrokerUrl& url, const BrokerConfig& config);

}  // namespace rb
