// The board's line on a chain's broker: RATEBOARD_COMn=mqtt://HOST[:PORT]/PREFIX (or
// mqtts://). Each whole frame becomes one QoS 1 message under PREFIX (docs/CHAIN.md): a row
// its retained row topic with its two rate texts, a command, the speed or the clock a plain
// message, and the blocks of a text upload together one retained message at its end. A
// frame counts as sent when the broker has acknowledged it within kBrokerAckLimit; the
// boards' pauses are kept by the agents, not here. The editor claims PREFIX/editor, retained
// with "offline" as its last will, and is refused while another editor holds it.
//
// The broker's client runs inside the line's verbs and, between frames, in the program's
// key wait (Source, SourceWants, ServiceAt, Service): libmosquitto's socket is watched
// there, and its read, write and misc calls are made from there, so an idle editor's
// connection lives on its keep-alive and its claim stays. A connection lost meanwhile is
// made again from the same wait (0.5 s growing to 5 s), and the claim this editor held is
// made again on it unless another editor has taken the prefix meanwhile: then the next
// frame is refused as on a held line.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "boardlink/line.h"
#include "boardlink/line_choice.h"
#include "chain/broker.h"
#include "platform/mqtt_client.h"
#include "platform/port_line.h"

namespace rb {

inline constexpr std::chrono::seconds kBrokerAckLimit{2};

class MqttLine : public Line {
 public:
  // claim_editor: this program is the rate editor, one per PREFIX; who names it in the
  // claim ("host rateedit1 pid 123").
  MqttLine(bool claim_editor, std::string who);
  ~MqttLine() override;
  MqttLine(const MqttLine&) = delete;
  MqttLine& operator=(const MqttLine&) = delete;

  void Open(PortIndex port) override;
  LineReady SetUp(HoldWait wait) override;
  std::optional<std::chrono::nanoseconds> Send(const LineFrame& frame) override;
  void Release() override {}
  bool BeginMessage(HoldWait wait) override;
  void EndMessage() override;
  void Drain() override;
  bool KeepsPauses() const override { return false; }
  std::optional<LinkFailure> Failure() const override { return failure_; }
  // The broker's URL as shown: host, port and prefix only.
  std::string DeviceName() const override { return name_; }
  WaitSource Source() const override;
  SourceEvents SourceWants() const override;
  std::optional<std::chrono::nanoseconds> ServiceAt() const override;
  void Service() override;
  // The socket's end or error is the connection's: served as any other input.
  void LetGo() override { Service(); }

  // Publishes the editor's "offline" claim and leaves the broker (the program's end).
  void Close();

 private:
  bool Fail(LinkStep step, int error, std::string detail);
  bool Connect(std::chrono::nanoseconds until);
  bool Claim(std::chrono::nanoseconds until);
  // A claim held on an earlier connection is to be made again on this one (from the wait).
  bool ReclaimDue() const;
  bool PublishAcknowledged(const std::string& topic, const std::string& payload, bool retain);
  std::string EditorTopic() const { return url_ ? url_->prefix + "/editor" : std::string(); }

  bool claim_editor_;
  std::string who_;
  PortIndex port_ = 0;
  std::string given_;  // the URL as RATEBOARD_COMn gave it
  std::string name_;   // the URL as shown: host, port and prefix, never a password
  std::optional<BrokerUrl> url_;
  std::string url_error_;
  std::unique_ptr<MqttClient> client_;
  int claimed_on_ = -1;  // the connection on which the claim was made
  std::optional<std::string> other_editor_;
  bool subscribed_ = false;
  std::chrono::nanoseconds subscribed_at_{0};
  // The claim made again from the wait: its message and the connection it was tried on.
  std::optional<int> reclaim_id_;
  int reclaim_on_ = -1;
  // The held claim was cleared by another's message: it is put back from the wait.
  bool restore_due_ = false;
  bool own_claim_seen_ = false;  // this editor's claim came back on its subscription
  std::string message_;
  bool in_message_ = false;
  bool message_sent_ = false;
  std::optional<LinkFailure> failure_;
};

// The editor's name in its claim: this host, the program and its process id.
std::string EditorClaimName(std::string_view program);

// The line of a COM port as its name asks, a broker's URL included: the programs install
// this one (PortLine for a tty or a serial server, MqttLine for mqtt:// and mqtts://).
class ChainPortLine : public LineChoice {
 public:
  ChainPortLine(bool claim_editor, std::string who)
      : LineChoice(&port_), mqtt_(claim_editor, std::move(who)) {}
  void Open(PortIndex port) override;

  PortLine& Port() { return port_; }
  MqttLine& Broker() { return mqtt_; }

 private:
  PortLine port_;
  MqttLine mqtt_;
};

}  // namespace rb
