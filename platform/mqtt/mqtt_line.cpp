// The board's line on a chain's broker: whole frames as messages, counted as sent at the
// broker's acknowledgement.
#include "platform/mqtt_line.h"

#include <unistd.h>

#include <cerrno>
#include <chrono>

#include "chain/payload.h"
#include "console/clock.h"
#include "console/process.h"
#include "mosquitto_calls.h"
#include "platform/poll_wait.h"
#include "platform/tty_line.h"

namespace rb {

namespace {

// How long a set-up waits for the broker: the command tool as long as a line allows, the
// editor (which asks again from its own wait) a short while.
constexpr std::chrono::seconds kConnectWait{5};
constexpr std::chrono::milliseconds kConnectNoWait{1500};
// After the broker took the subscription to the editor's claim, its retained claim (if
// any) follows at once; this long is waited for it.
constexpr std::chrono::milliseconds kClaimGrace{200};
// The claim comes back on the editor's own subscription at once; without it in this long the
// broker does not let the editor read the claims (its ACL drops them at delivery).
constexpr std::chrono::milliseconds kEchoWait{1000};

int64_t WallMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

void LogLine(const std::string& line) {
  // The editor's screen is the notice line's; the broker's own words go to standard error
  // only in the tool, where standard error is the user's.
  (void)line;
}

}  // namespace

MqttLine::MqttLine(bool claim_editor, std::string who)
    : claim_editor_(claim_editor), who_(std::move(who)) {}

MqttLine::~MqttLine() {
  Close();
}

void MqttLine::Close() {
  if (!client_) return;
  if (claim_editor_ && claimed_on_ >= 0 && client_->Connected()) {
    // Given up first, so that the echo of "offline" is not taken for another's clearing.
    claimed_on_ = -1;
    client_->Publish(EditorTopic(), EncodeEditor(EditorPayload{}), true);
  }
  client_->Disconnect(kBrokerAckLimit);
  client_.reset();
  claimed_on_ = -1;
  reclaim_id_.reset();
  reclaim_on_ = -1;
  restore_due_ = false;
}

WaitSource MqttLine::Source() const {
  return client_ ? SourceOfFd(client_->Socket()) : WaitSource();
}

SourceEvents MqttLine::SourceWants() const {
  if (!client_) return kGone;
  return static_cast<SourceEvents>(kGone | kInput | (client_->WantsWrite() ? kOutput : 0));
}

bool MqttLine::ReclaimDue() const {
  // Only a claim this editor held on an earlier connection, and not while another editor
  // holds the prefix: that one refuses the next frame instead.
  return claim_editor_ && client_ && claimed_on_ >= 0 && client_->Connected() &&
         claimed_on_ != client_->Connections() && subscribed_ && !other_editor_ &&
         reclaim_on_ != client_->Connections();
}

std::optional<std::chrono::nanoseconds> MqttLine::ServiceAt() const {
  if (!client_) return std::nullopt;
  std::optional<std::chrono::nanoseconds> at = client_->NextDue();
  if (restore_due_) return ActiveClock().Now();
  if (ReclaimDue()) {
    // The retained claim of another editor, if any, comes at once after the subscription.
    const std::chrono::nanoseconds grace = subscribed_at_ + kClaimGrace;
    at = at ? std::min(*at, grace) : grace;
  }
  return at;
}

void MqttLine::Service() {
  if (!client_) return;
  client_->Serve();
  if (restore_due_) {
    // The claim held was cleared ("offline", or what no editor wrote) while this editor
    // holds it: the last will of a refused editor that died, or a hostile message.
    restore_due_ = false;
    if (claimed_on_ == client_->Connections() && client_->Connected()) {
      client_->Publish(EditorTopic(), EncodeEditor(EditorPayload{true, who_}), true);
    }
  }
  if (reclaim_id_ && reclaim_on_ == client_->Connections() && client_->Connected() &&
      !other_editor_ && client_->Acknowledged(*reclaim_id_)) {
    claimed_on_ = reclaim_on_;
    reclaim_id_.reset();
  }
  if (ReclaimDue() && ActiveClock().Now() >= subscribed_at_ + kClaimGrace) {
    reclaim_id_ = client_->Publish(EditorTopic(), EncodeEditor(EditorPayload{true, who_}), true);
    reclaim_on_ = client_->Connections();
  }
}

bool MqttLine::Fail(LinkStep step, int error, std::string detail) {
  failure_ = LinkFailure{port_, name_, error, step, std::move(detail)};
  return false;
}

void MqttLine::Open(PortIndex port) {
  const std::string name = TtyLine::DevicePath(port);
  if (port == port_ && name == given_ && (url_ || !url_error_.empty())) return;
  Close();
  port_ = port;
  given_ = name;
  url_error_.clear();
  url_ = ParseBrokerUrl(name, url_error_);
  // shown without anything but host, port, prefix; a refused name without its password
  name_ = url_ ? BrokerUrlText(*url_) : BrokerNameShown(name);
}

bool MqttLine::Connect(std::chrono::nanoseconds until) {
  if (!client_) {
    std::string why;
    // The broker library first: without it nothing else of the port can be used.
    if (const int error = LoadMosquitto(why); error != 0) {
      return Fail(LinkStep::Connect, error, why);
    }
    const std::optional<BrokerConfig> config = ReadBrokerConfig(why);
    if (!config) return Fail(LinkStep::Open, EACCES, "the broker's credentials file: " + why);
    if (const std::optional<std::string> refusal = RefusalOf(*url_, *config)) {
      return Fail(LinkStep::Connect, EPERM, *refusal);
    }
    std::optional<MqttWill> will;
    if (claim_editor_) will = MqttWill{EditorTopic(), EncodeEditor(EditorPayload{})};
    auto client = std::make_unique<MqttClient>(*url_, *config, "", will);
    client->log = LogLine;
    if (claim_editor_) {
      client->Subscribe({EditorTopic()});
      client->on_connect = [this] {
        subscribed_ = false;
        other_editor_.reset();
      };
      client->on_subscribed = [this] {
        subscribed_ = true;
        subscribed_at_ = ActiveClock().Now();
      };
      client->on_message = [this](std::string_view topic, std::string_view payload, bool) {
        if (topic != EditorTopic()) return;
        std::string unread;
        const std::optional<EditorPayload> claim = DecodeEditor(payload, unread);
        if (claim && claim->online && claim->who != who_) {
          // A later claim of another editor (two that found the prefix free at once): the
          // broker keeps the later one, so this editor gives its claim up and refuses its
          // next frame as a second editor.
          other_editor_ = claim->who;
          claimed_on_ = -1;
          reclaim_id_.reset();
          restore_due_ = false;
          return;
        }
        other_editor_.reset();
        if (claim && claim->online) own_claim_seen_ = true;
        if (!(claim && claim->online) && client_ && claimed_on_ >= 0 &&
            claimed_on_ == client_->Connections()) {
          restore_due_ = true;
        }
      };
    }
    if (!client->Start(why)) return Fail(LinkStep::Connect, EINVAL, why);
    client_ = std::move(client);
  }
  if (!client_->Connected()) client_->RetryNow();
  while (!client_->Connected() && ActiveClock().Now() < until && PendingBreak() == 0) {
    client_->Run(until, true);
    if (client_->Failing()) break;
  }
  if (!client_->Connected()) {
    const std::string why = client_->LastFailure();
    // The broker's refusal of the user and TLS are told apart from a broker not reached.
    const int error = client_->Refused() ? EACCES : client_->TlsFailed() ? EPROTO : ECONNREFUSED;
    return Fail(LinkStep::Connect, error,
                "the broker " + BrokerUrlText(*url_) + (why.empty() ? "" : ": " + why));
  }
  return true;
}

bool MqttLine::Claim(std::chrono::nanoseconds until) {
  if (!claim_editor_ || claimed_on_ == client_->Connections()) return true;
  while (!subscribed_ && client_->Connected() && ActiveClock().Now() < until &&
         PendingBreak() == 0) {
    client_->Run(until, true);
  }
  if (!subscribed_) return Fail(LinkStep::Connection, ETIMEDOUT, "no answer from the broker");
  // An editor that cannot read the claims cannot see another editor's: it claims nothing.
  if (client_->SubscriptionRefused()) {
    return Fail(LinkStep::Lock, EACCES,
                "the broker's ACL does not let this user read " + EditorTopic() +
                    ", where another editor's claim would be seen");
  }
  const std::chrono::nanoseconds grace = std::min(until, ActiveClock().Now() + kClaimGrace);
  while (!other_editor_ && client_->Connected() && ActiveClock().Now() < grace) {
    client_->Run(grace, true);
  }
  if (other_editor_) {
    return Fail(LinkStep::Lock, EBUSY,
                "another editor holds " + EditorTopic() + " (" + *other_editor_ + ")");
  }
  own_claim_seen_ = false;
  if (!PublishAcknowledged(EditorTopic(), EncodeEditor(EditorPayload{true, who_}), true)) {
    return false;
  }
  const std::chrono::nanoseconds echo_until = ActiveClock().Now() + kEchoWait;
  while (!own_claim_seen_ && !other_editor_ && client_->Connected() &&
         ActiveClock().Now() < echo_until && PendingBreak() == 0) {
    client_->Run(echo_until, true);
  }
  if (!own_claim_seen_ && !other_editor_ && client_->Connected()) {
    // The claim that nobody can be refused by is taken back.
    client_->Publish(EditorTopic(), EncodeEditor(EditorPayload{}), true);
    return Fail(LinkStep::Lock, EACCES,
                "the broker does not let this user read " + EditorTopic() +
                    ", where another editor's claim would be seen");
  }
  // Another editor's claim that the broker took after this one: that editor holds it.
  if (other_editor_) {
    return Fail(LinkStep::Lock, EBUSY,
                "another editor holds " + EditorTopic() + " (" + *other_editor_ + ")");
  }
  claimed_on_ = client_->Connections();
  return true;
}

LineReady MqttLine::SetUp(HoldWait wait) {
  failure_.reset();
  if (!url_) {
    Fail(LinkStep::Name, EINVAL, url_error_);
    return LineReady::Failed;
  }
  const std::chrono::nanoseconds until =
      ActiveClock().Now() + (wait == HoldWait::Wait ? std::chrono::nanoseconds(kConnectWait)
                                                    : std::chrono::nanoseconds(kConnectNoWait));
  if (!Connect(until) || !Claim(until)) return LineReady::Failed;
  return LineReady::Ready;
}

bool MqttLine::PublishAcknowledged(const std::string& topic, const std::string& payload,
                                   bool retain) {
  const int connection = client_->Connections();
  const std::optional<int> id = client_->Publish(topic, payload, retain);
  if (!id) return Fail(LinkStep::Connection, ENOTCONN, "the broker took no message");
  const std::chrono::nanoseconds until = ActiveClock().Now() + kBrokerAckLimit;
  while (!client_->Acknowledged(*id) && client_->Connected() && ActiveClock().Now() < until) {
    client_->Run(until, true);
  }
  if (client_->Connections() != connection || !client_->Connected()) {
    return Fail(LinkStep::Connection, ECONNRESET, "the broker went away");
  }
  if (!client_->Acknowledged(*id)) {
    return Fail(LinkStep::Send, ETIMEDOUT, "the broker did not acknowledge the frame in time");
  }
  if (client_->Denied(*id)) {
    return Fail(
        LinkStep::Send, EACCES,
        "the broker refused the message: its ACL does not let this user publish on " + topic);
  }
  return true;
}

std::optional<std::chrono::nanoseconds> MqttLine::Send(const LineFrame& frame) {
  failure_.reset();
  const std::chrono::nanoseconds now = ActiveClock().Now();
  if (!client_ || !url_) {
    Fail(LinkStep::Send, ENOTCONN, "not set up");
    return std::nullopt;
  }
  std::string topic;
  std::string payload;
  bool retain = false;
  const std::string& prefix = url_->prefix;
  switch (frame.kind) {
    case FrameKind::Row: {
      if (frame.number < kFirstChainRow || frame.number > kLastChainRow) {
        Fail(LinkStep::Send, EINVAL,
             "row command " + std::to_string(frame.number) + " has no topic on a broker");
        return std::nullopt;
      }
      Topic t;
      t.row = static_cast<uint8_t>(frame.number);
      topic = TopicName(prefix, t);
      payload = EncodeRow(RowPayload{t.row, frame.buy, frame.sell});
      std::string why;
      if (!DecodeRow(payload, t.row, why)) {
        Fail(LinkStep::Send, EINVAL, "the rate texts do not fit a row message: " + why);
        return std::nullopt;
      }
      retain = true;
      break;
    }
    case FrameKind::Command:
      if (!IsChainCommand(frame.number)) {
        Fail(LinkStep::Send, EINVAL,
             "command " + std::to_string(frame.number) + " has no topic on a broker");
        return std::nullopt;
      }
      topic = prefix + "/command";
      payload = EncodeCommand(CommandPayload{static_cast<uint8_t>(frame.number), WallMs()});
      break;
    case FrameKind::Speed:
      // The speed frame's two parameter bytes stand at their places: 127 130 first second.
      topic = prefix + "/speed";
      payload = EncodeSpeed(SpeedPayload{frame.bytes[2], frame.bytes[3], WallMs()});
      break;
    case FrameKind::Clock:
      // The agents build the clock frame from their own clocks when they send it.
      topic = prefix + "/clock";
      payload = EncodeClock(ClockPayload{WallMs()});
      break;
    case FrameKind::TextBlock:
      // The block's eight file bytes stand between DataStart and DataEnd.
      message_.append(reinterpret_cast<const char*>(frame.bytes.data()) + 2, 8);
      if (frame.number + 1 < TextBlockLimit) return now;  // the end frame publishes it
      [[fallthrough]];
    case FrameKind::TextEnd: {
      // The last block's fill goes: the agents' frames of the text are the same bytes.
      size_t fill = 0;
      while (fill < 7 && fill < message_.size() && message_[message_.size() - 1 - fill] == 0) {
        ++fill;
      }
      message_.resize(message_.size() - fill);
      topic = prefix + "/message";
      payload = EncodeMessage(MessagePayload{message_});
      retain = true;
      message_sent_ = true;
      break;
    }
  }
  if (!PublishAcknowledged(topic, payload, retain)) return std::nullopt;
  return now;
}

bool MqttLine::BeginMessage(HoldWait /*wait*/) {
  failure_.reset();
  message_.clear();
  in_message_ = true;
  message_sent_ = false;
  return true;
}

void MqttLine::EndMessage() {
  // An upload cut short publishes nothing: the boards keep the text they have.
  message_.clear();
  in_message_ = false;
}

void MqttLine::Drain() {
  if (!client_) return;
  const std::chrono::nanoseconds until = ActiveClock().Now() + kBrokerAckLimit;
  while (client_->Connected() && client_->Unacknowledged() && ActiveClock().Now() < until &&
         PendingBreak() == 0) {
    client_->Run(until, true);
  }
}

std::string EditorClaimName(std::string_view program) {
  char host[256] = {};
  gethostname(host, sizeof host - 1);
  return LoggableText(host, 60) + " " + std::string(program) + " pid " + std::to_string(getpid());
}

void ChainPortLine::Open(PortIndex port) {
  const bool broker = IsBrokerName(TtyLine::DevicePath(port));
  Choose(broker ? static_cast<Line&>(mqtt_) : static_cast<Line&>(port_), port);
}

}  // namespace rb
