// A client of the chain's MQTT broker on libmosquitto, run inside the program's one wait:
// the library's socket is polled together with the break, and its read, write and misc
// calls are made from there; the library starts no thread. The connection is made again
// after it is lost (waits of 0.5 s growing to 5 s), and the subscriptions with it.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "chain/broker.h"

struct mosquitto;
struct mosquitto_message;
struct mqtt5__property;  // the library's mosquitto_property

namespace rb {

// The board agent, which always speaks to a broker, links libmosquitto and calls this once
// at its start; the other programs load the library at their first broker port, so that a
// board on a tty starts without it.
void UseLinkedMosquitto();

struct MqttWill {
  std::string topic;
  std::string payload;  // retained, QoS 1
};

class MqttClient {
 public:
  MqttClient(BrokerUrl url, BrokerConfig config, std::string client_id,
             std::optional<MqttWill> will);
  ~MqttClient();
  MqttClient(const MqttClient&) = delete;
  MqttClient& operator=(const MqttClient&) = delete;

  // Sets the library up (credentials, TLS with the server's certificate and host name
  // verified, the will) and makes the first attempt to connect. False, with `why`, when the
  // set-up itself failed; a broker that cannot be reached yet is tried again by Run.
  bool Start(std::string& why);
  // Topics subscribed (QoS 1) at every connection.
  void Subscribe(std::vector<std::string> topics);
  // A QoS 1 message; its id, or empty when the library would not take it (not connected).
  std::optional<int> Publish(const std::string& topic, std::string_view payload, bool retain);
  // Runs the connection until `until` (on the active clock); with `return_on_event`, also
  // returns as soon as a message, an acknowledgement or a change of the connection came.
  // A pending break ends the wait at once.
  void Run(std::chrono::nanoseconds until, bool return_on_event);
  // For a wait of the program's own (the editor's key wait): the connection's socket (-1
  // while there is none), whether the library has bytes queued for it, the moment by which
  // the connection must be served (its keep-alive, the next attempt to connect; empty: none),
  // and one turn of the connection that never waits: what came is read, what is queued
  // written, the keep-alive sent when due, a connection due tried again.
  int Socket() const;
  bool WantsWrite() const;
  std::optional<std::chrono::nanoseconds> NextDue() const;
  void Serve();
  // Ends the connection cleanly (the will is then not published), after what is queued
  // has been written, for at most `limit`.
  void Disconnect(std::chrono::nanoseconds limit);
  bool Connected() const { return connected_; }
  // Neither connected nor trying: the last attempt failed (LastFailure says why).
  bool Failing() const { return !connected_ && !connecting_; }
  const std::string& LastFailure() const { return last_failure_; }
  // The last attempt's failure was the broker's refusal (user, password, rights), or TLS
  // (the broker's certificate, the CA files).
  bool Refused() const { return refused_; }
  bool TlsFailed() const { return tls_failed_; }
  // The next attempt to connect at once, not after the wait that grows with each failure.
  void RetryNow() { retry_at_ = std::chrono::nanoseconds::min(); }
  // How many times a connection was made: a message published before the last one was
  // not acknowledged on it.
  int Connections() const { return connections_; }
  // Whether the broker has acknowledged the message with this id.
  bool Acknowledged(int id) const;
  // Whether the broker answered a publication with a refusal (its ACL does not let this
  // user publish there): acknowledged, but dropped.
  bool Denied(int id) const;
  // Messages still waiting for the broker's acknowledgement.
  bool Unacknowledged() const { return !unacknowledged_.empty(); }
  // The broker's URL as it may be shown.
  std::string UrlText() const { return BrokerUrlText(url_); }

  std::function<void(std::string_view topic, std::string_view payload, bool retained)> on_message;
  std::function<void()> on_connect;     // connected, subscriptions asked for
  std::function<void()> on_subscribed;  // the broker answered the subscriptions
  // Whether the broker refused one of them on this connection (its ACL bars reading it).
  bool SubscriptionRefused() const { return subscription_refused_; }
  std::function<void(int id)> on_acknowledged;
  std::function<void(const std::string&)> log;

 private:
  static void ConnectCallback(mosquitto* m, void* self, int rc);
  static void DisconnectCallback(mosquitto* m, void* self, int rc);
  static void MessageCallback(mosquitto* m, void* self, const mosquitto_message* message);
  static void PublishCallback(mosquitto* m, void* self, int id, int reason,
                              const mqtt5__property* properties);
  static void SubscribeCallback(mosquitto* m, void* self, int id, int count, const int* granted);
  static void LogCallback(mosquitto* m, void* self, int level, const char* text);
  // The library's error in words; for a TLS error, why (the certificate not verified and
  // the verifier's reason, its host name not the broker's, a CA file with no certificate).
  std::string Why(int rc) const;
  void Lost(const std::string& why);
  void LostOn(int rc);  // Lost with the library's error, told in words
  bool Live() const { return connected_ || connecting_; }
  bool RetryDue(std::chrono::nanoseconds now) const { return !Live() && now >= retry_at_; }
  // One poll of the socket (at most timeout_ms, ended by the break unless closing) and the
  // library's read, write and misc calls; false when the poll itself failed.
  bool Turn(int timeout_ms);
  void TryConnect();
  void Log(const std::string& line) {
    if (log) log(line);
  }

  BrokerUrl url_;
  BrokerConfig config_;
  std::string client_id_;
  std::optional<MqttWill> will_;
  mosquitto* mosq_ = nullptr;
  std::vector<std::string> topics_;
  std::vector<int> unacknowledged_;
  std::vector<int> denied_;
  bool subscription_refused_ = false;  // the latest refused publications of this connection
  bool connected_ = false;
  bool connecting_ = false;
  bool event_ = false;
  bool ever_tried_ = false;
  bool closing_ = false;
  bool refused_ = false;
  bool tls_failed_ = false;
  int connections_ = 0;
  std::chrono::nanoseconds last_out_{0};
  std::string last_failure_;
  // The library's own error lines since the last attempt to connect (it names the TLS
  // step that failed there).
  std::vector<std::string> library_errors_;
  std::chrono::nanoseconds retry_at_{0};
  std::chrono::milliseconds backoff_{500};
};

}  // namespace rb
