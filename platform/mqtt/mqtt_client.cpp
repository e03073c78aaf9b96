// The broker's client on libmosquitto, driven from the program's one wait: the library's
// socket is polled with the break; mosquitto_loop_read, _write and _misc do the rest.
#include "platform/mqtt_client.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <span>
#include <utility>

#include "chain/payload.h"
#include "console/clock.h"
#include "console/process.h"
#include "mosquitto_calls.h"
#include "platform/poll_wait.h"

namespace rb {

namespace {

constexpr std::chrono::milliseconds kFirstBackoff{500};
constexpr std::chrono::milliseconds kLongestBackoff{5000};
// The system's CAs, when the configuration names none.
constexpr const char* kSystemCaPath = "/etc/ssl/certs";

// The library loaded (at the first broker port) and set up, once.
bool InitLibraryOnce(std::string& why) {
  static bool done = false;
  if (done) return true;
  if (LoadMosquitto(why) != 0) return false;
  Mosquitto().mosquitto_lib_init();
  done = true;
  return true;
}

std::string ErrorText(int rc) {
  if (rc == MOSQ_ERR_ERRNO) return std::strerror(errno);
  return Mosquitto().mosquitto_strerror(rc);
}

bool Holds(const std::vector<std::string>& lines, std::string_view text) {
  return std::any_of(lines.begin(), lines.end(), [text](const std::string& line) {
    return line.find(text) != std::string::npos;
  });
}

// OpenSSL's reason in an error line of the library ("OpenSSL Error[0]: error:0A00010B:SSL
// routines::wrong version number"): the words after the last colon.
std::string OpenSslReason(const std::vector<std::string>& lines) {
  for (const std::string& line : lines) {
    if (line.rfind("OpenSSL Error", 0) != 0) continue;
    const size_t colon = line.rfind(':');
    if (colon != std::string::npos && colon + 1 < line.size()) return line.substr(colon + 1);
  }
  return {};
}

int CeilMs(std::chrono::nanoseconds d) {
  if (d <= std::chrono::nanoseconds::zero()) return 0;
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(d).count();
  return static_cast<int>(std::min<long long>(ms, 24LL * 3600 * 1000));
}

}  // namespace

MqttClient::MqttClient(BrokerUrl url, BrokerConfig config, std::string client_id,
                       std::optional<MqttWill> will)
    : url_(std::move(url)),
      config_(std::move(config)),
      client_id_(std::move(client_id)),
      will_(std::move(will)) {}

MqttClient::~MqttClient() {
  if (mosq_ != nullptr) Mosquitto().mosquitto_destroy(mosq_);
}

bool MqttClient::Start(std::string& why) {
  if (!InitLibraryOnce(why)) return false;
  if (const std::optional<std::string> refusal = RefusalOf(url_, config_)) {
    why = *refusal;
    return false;
  }
  // No id: the library makes one (a client that holds no status of its own).
  mosq_ = Mosquitto().mosquitto_new(client_id_.empty() ? nullptr : client_id_.c_str(), true, this);
  if (mosq_ == nullptr) {
    why = std::string("cannot make a client: ") + std::strerror(errno);
    return false;
  }
  // MQTT 5: the broker's acknowledgement says whether it took a publication or refused it
  // by its ACL (MQTT 3.1.1 acknowledges a refused one as taken).
  Mosquitto().mosquitto_int_option(mosq_, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V5);
  int rc = MOSQ_ERR_SUCCESS;
  if (!config_.username.empty()) {
    rc = Mosquitto().mosquitto_username_pw_set(
        mosq_, config_.username.c_str(),
        config_.password.empty() ? nullptr : config_.password.c_str());
    if (rc != MOSQ_ERR_SUCCESS) {
      why = "the username is not taken: " + ErrorText(rc);
      return false;
    }
  }
  if (url_.tls) {
    // A file the library cannot read is named with the reason (the library's own error
    // says only that its arguments are invalid).
    const std::pair<const char*, const std::string*> files[] = {{"cafile", &config_.cafile},
                                                                {"capath", &config_.capath},
                                                                {"certfile", &config_.certfile},
                                                                {"keyfile", &config_.keyfile}};
    for (const auto& [key, file] : files) {
      if (!file->empty() && access(file->c_str(), R_OK) != 0) {
        why = config_.path + ": " + key + " " + LoggableText(*file) + ": " + std::strerror(errno);
        return false;
      }
    }
    const bool named = !config_.cafile.empty() || !config_.capath.empty();
    const char* cafile = config_.cafile.empty() ? nullptr : config_.cafile.c_str();
    const char* capath =
        named ? (config_.capath.empty() ? nullptr : config_.capath.c_str()) : kSystemCaPath;
    rc = Mosquitto().mosquitto_tls_set(
        mosq_, cafile, capath, config_.certfile.empty() ? nullptr : config_.certfile.c_str(),
        config_.keyfile.empty() ? nullptr : config_.keyfile.c_str(), nullptr);
    if (rc == MOSQ_ERR_SUCCESS) rc = Mosquitto().mosquitto_tls_opts_set(mosq_, 1, nullptr, nullptr);
    // The broker's host name is checked against its certificate: never switched off.
    if (rc == MOSQ_ERR_SUCCESS) rc = Mosquitto().mosquitto_tls_insecure_set(mosq_, false);
    if (rc != MOSQ_ERR_SUCCESS) {
      why = "the TLS files are not taken (" + ErrorText(rc) + ")";
      return false;
    }
  }
  if (will_) {
    rc = Mosquitto().mosquitto_will_set(mosq_, will_->topic.c_str(),
                                        static_cast<int>(will_->payload.size()),
                                        will_->payload.data(), 1, true);
    if (rc != MOSQ_ERR_SUCCESS) {
      why = "the last will is not taken: " + ErrorText(rc);
      return false;
    }
  }
  Mosquitto().mosquitto_connect_callback_set(mosq_, ConnectCallback);
  Mosquitto().mosquitto_disconnect_callback_set(mosq_, DisconnectCallback);
  Mosquitto().mosquitto_message_callback_set(mosq_, MessageCallback);
  Mosquitto().mosquitto_publish_v5_callback_set(mosq_, PublishCallback);
  Mosquitto().mosquitto_subscribe_callback_set(mosq_, SubscribeCallback);
  Mosquitto().mosquitto_log_callback_set(mosq_, LogCallback);
  TryConnect();
  return true;
}

void MqttClient::Subscribe(std::vector<std::string> topics) {
  topics_ = std::move(topics);
}

void MqttClient::TryConnect() {
  last_out_ = ActiveClock().Now();
  library_errors_.clear();
  refused_ = false;
  tls_failed_ = false;
  const int rc = ever_tried_ ? Mosquitto().mosquitto_reconnect_async(mosq_)
                             : Mosquitto().mosquitto_connect_async(mosq_, url_.host.c_str(),
                                                                   url_.port, config_.keepalive);
  ever_tried_ = true;
  if (rc == MOSQ_ERR_SUCCESS) {
    connecting_ = true;
    return;
  }
  connecting_ = true;  // so that Lost counts it
  LostOn(rc);
}

void MqttClient::LostOn(int rc) {
  tls_failed_ = rc == MOSQ_ERR_TLS;
  Lost(Why(rc));
}

void MqttClient::Lost(const std::string& why) {
  if (!connected_ && !connecting_) return;
  const bool was_connected = connected_;
  connected_ = false;
  connecting_ = false;
  event_ = true;
  const std::string text = why;
  if (was_connected || text != last_failure_) {
    Log((was_connected ? "lost the broker " : "cannot reach the broker ") + UrlText() + ": " + why +
        "; trying again");
  }
  last_failure_ = text;
  retry_at_ = ActiveClock().Now() + backoff_;
  backoff_ = std::min(backoff_ * 2, kLongestBackoff);
}

void MqttClient::LogCallback(mosquitto* /*m*/, void* self, int level, const char* text) {
  auto* c = static_cast<MqttClient*>(self);
  if (text == nullptr) return;
  // Every packet the library sends (a keep-alive, an acknowledgement of a message that
  // came) moves its next keep-alive on: the same moment is kept here.
  if (level == MOSQ_LOG_DEBUG && std::strstr(text, " sending ") != nullptr) {
    c->last_out_ = ActiveClock().Now();
    return;
  }
  if (level != MOSQ_LOG_ERR || c->library_errors_.size() >= 8) return;
  c->library_errors_.emplace_back(text);
}

std::string MqttClient::Why(int rc) const {
  if (rc != MOSQ_ERR_TLS) return ErrorText(rc);
  const std::string against =
      !config_.cafile.empty()   ? "the CA file " + LoggableText(config_.cafile)
      : !config_.capath.empty() ? "the CA folder " + LoggableText(config_.capath)
                                : std::string("the system's CAs (") + kSystemCaPath + ")";
  if (Holds(library_errors_, "Unable to load CA certificates")) {
    return "TLS: no CA certificate could be read from " + against;
  }
  if (Holds(library_errors_, "host name verification failed")) {
    return "TLS: the broker's certificate does not name " + LoggableText(url_.host) +
           " (host name mismatch)";
  }
  // The verifier's own reason, while the failed session is still there.
  if (SSL* ssl = static_cast<SSL*>(Mosquitto().mosquitto_ssl_get(mosq_))) {
    const long result = Mosquitto().SSL_get_verify_result(ssl);
    if (result != X509_V_OK) {
      return "TLS: the broker's certificate is not verified by " + against + ": " +
             Mosquitto().X509_verify_cert_error_string(result);
    }
  }
  if (Holds(library_errors_, "certificate verify failed")) {
    return "TLS: the broker's certificate is not verified by " + against;
  }
  if (const std::string reason = OpenSslReason(library_errors_); !reason.empty()) {
    return "TLS: " + LoggableText(reason);
  }
  return ErrorText(rc);
}

void MqttClient::ConnectCallback(mosquitto* /*m*/, void* self, int rc) {
  auto* c = static_cast<MqttClient*>(self);
  c->event_ = true;
  if (rc != 0) {
    // Refused by the broker (credentials, rights): tried again, but at the longest wait.
    c->backoff_ = kLongestBackoff;
    c->refused_ = true;
    c->Lost(std::string("refused: ") + Mosquitto().mosquitto_reason_string(rc));
    return;
  }
  c->connecting_ = false;
  c->connected_ = true;
  ++c->connections_;
  c->backoff_ = kFirstBackoff;
  c->unacknowledged_.clear();
  c->denied_.clear();
  c->subscription_refused_ = false;
  c->Log("connected to the broker " + c->UrlText());
  c->last_failure_.clear();
  if (!c->topics_.empty()) {
    std::vector<char*> names;
    for (std::string& t : c->topics_) names.push_back(t.data());
    Mosquitto().mosquitto_subscribe_multiple(c->mosq_, nullptr, static_cast<int>(names.size()),
                                             names.data(), 1, 0, nullptr);
  }
  if (c->on_connect) c->on_connect();
}

void MqttClient::DisconnectCallback(mosquitto* /*m*/, void* self, int rc) {
  auto* c = static_cast<MqttClient*>(self);
  if (c->closing_) return;
  if (rc == 0) {
    c->Lost("disconnected");
  } else {
    c->LostOn(rc);
  }
}

void MqttClient::MessageCallback(mosquitto* /*m*/, void* self, const mosquitto_message* message) {
  auto* c = static_cast<MqttClient*>(self);
  c->event_ = true;
  if (!c->on_message || message->topic == nullptr) return;
  const std::string_view payload(
      static_cast<const char*>(message->payload),
      message->payloadlen > 0 ? static_cast<size_t>(message->payloadlen) : 0);
  c->on_message(message->topic, payload, message->retain);
}

void MqttClient::PublishCallback(mosquitto* /*m*/, void* self, int id, int reason,
                                 const mosquitto_property* /*properties*/) {
  auto* c = static_cast<MqttClient*>(self);
  c->event_ = true;
  // Reason codes from 0x80 on are refusals ("not authorized" for a topic the ACL bars).
  if (reason >= 0x80) {
    if (c->denied_.size() >= 64) c->denied_.erase(c->denied_.begin());
    c->denied_.push_back(id);
  }
  const auto it = std::find(c->unacknowledged_.begin(), c->unacknowledged_.end(), id);
  if (it != c->unacknowledged_.end()) c->unacknowledged_.erase(it);
  if (c->on_acknowledged) c->on_acknowledged(id);
}

void MqttClient::SubscribeCallback(mosquitto* /*m*/, void* self, int /*id*/, int count,
                                   const int* granted) {
  auto* c = static_cast<MqttClient*>(self);
  c->event_ = true;
  for (int i = 0; i < count; ++i) {
    if (granted[i] >= 0x80) c->subscription_refused_ = true;
    if (granted[i] >= 0x80) c->Log("the broker refused a subscription (check its ACL)");
  }
  if (c->on_subscribed) c->on_subscribed();
}

bool MqttClient::Acknowledged(int id) const {
  return std::find(unacknowledged_.begin(), unacknowledged_.end(), id) == unacknowledged_.end();
}

bool MqttClient::Denied(int id) const {
  return std::find(denied_.begin(), denied_.end(), id) != denied_.end();
}

std::optional<int> MqttClient::Publish(const std::string& topic, std::string_view payload,
                                       bool retain) {
  if (!connected_) return std::nullopt;
  int id = 0;
  const int rc = Mosquitto().mosquitto_publish(
      mosq_, &id, topic.c_str(), static_cast<int>(payload.size()), payload.data(), 1, retain);
  if (rc != MOSQ_ERR_SUCCESS) return std::nullopt;
  last_out_ = ActiveClock().Now();
  unacknowledged_.push_back(id);
  return id;
}

void MqttClient::Run(std::chrono::nanoseconds until, bool return_on_event) {
  if (mosq_ == nullptr) return;
  if (return_on_event) event_ = false;
  for (;;) {
    const std::chrono::nanoseconds now = ActiveClock().Now();
    if (PendingBreak() != 0 && !closing_) return;
    if (return_on_event && event_) return;
    if (now >= until) return;
    if (RetryDue(now)) {
      TryConnect();
      continue;
    }
    std::chrono::nanoseconds wait = until - now;
    if (const std::optional<std::chrono::nanoseconds> due = NextDue()) {
      wait = std::min(wait, *due - now);
    }
    if (!Turn(CeilMs(wait))) return;
  }
}

int MqttClient::Socket() const {
  return mosq_ != nullptr && Live() ? Mosquitto().mosquitto_socket(mosq_) : -1;
}

bool MqttClient::WantsWrite() const {
  return mosq_ != nullptr && Live() && Mosquitto().mosquitto_want_write(mosq_);
}

std::optional<std::chrono::nanoseconds> MqttClient::NextDue() const {
  if (mosq_ == nullptr) return std::nullopt;
  if (!Live()) {
    if (retry_at_ == std::chrono::nanoseconds::max()) return std::nullopt;  // ended
    return retry_at_;
  }
  // The next keep-alive is due a keep-alive after the last thing sent; the library counts
  // in whole seconds, so its misc call finds the time has come within a second more. The
  // same call ends an attempt to connect that got no answer in a keep-alive.
  return last_out_ + std::chrono::seconds(config_.keepalive) + std::chrono::milliseconds(1100);
}

void MqttClient::Serve() {
  if (mosq_ == nullptr || closing_) return;
  if (RetryDue(ActiveClock().Now())) TryConnect();
  Turn(0);
}

bool MqttClient::Turn(int timeout_ms) {
  const auto keepalive = std::chrono::seconds(config_.keepalive);
  const int fd = Socket();
  PolledFd watched{};
  watched.fd = fd;
  watched.events = static_cast<short>(POLLIN | (WantsWrite() ? POLLOUT : 0));
  int r = 0;
  if (closing_) {
    // The last acknowledgements at the end: a pending break does not cut them short.
    pollfd p{watched.fd, watched.events, 0};
    r = poll(&p, watched.fd >= 0 ? 1 : 0, timeout_ms);
    watched.revents = p.revents;
  } else {
    r = PollWithBreak(std::span<PolledFd>(&watched, 1), timeout_ms);
  }
  if (r < 0 && errno != EINTR) return false;
  if (fd < 0) return true;
  if ((watched.revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
    const int rc = Mosquitto().mosquitto_loop_read(mosq_, 1);
    if (rc != MOSQ_ERR_SUCCESS) {
      LostOn(rc);
      return true;
    }
  }
  if (!Live()) return true;
  if (Mosquitto().mosquitto_want_write(mosq_)) {
    const int rc = Mosquitto().mosquitto_loop_write(mosq_, 1);
    last_out_ = ActiveClock().Now();
    if (rc != MOSQ_ERR_SUCCESS) {
      LostOn(rc);
      return true;
    }
  }
  const int rc = Mosquitto().mosquitto_loop_misc(mosq_);
  if (rc != MOSQ_ERR_SUCCESS && rc != MOSQ_ERR_NO_CONN) {
    LostOn(rc);
    return true;
  }
  // The keep-alive looked due and the library sent nothing (it counts in whole seconds
  // from its own last packet): asked again in a second rather than at once.
  if (Live() && ActiveClock().Now() >= *NextDue()) last_out_ = ActiveClock().Now() - keepalive;
  return true;
}

void MqttClient::Disconnect(std::chrono::nanoseconds limit) {
  if (mosq_ == nullptr) return;
  const std::chrono::nanoseconds until = ActiveClock().Now() + limit;
  closing_ = true;
  while (connected_ && !unacknowledged_.empty() && ActiveClock().Now() < until) {
    Run(until, true);
  }
  if (connected_) {
    Mosquitto().mosquitto_disconnect(mosq_);
    // The DISCONNECT packet is written at once when the socket takes it.
    if (Mosquitto().mosquitto_want_write(mosq_)) Mosquitto().mosquitto_loop_write(mosq_, 1);
  }
  connected_ = false;
  connecting_ = false;
  retry_at_ = std::chrono::nanoseconds::max();  // no new connection after the end
}

}  // namespace rb
