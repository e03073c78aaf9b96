// boardagent's run: options, the broker's client, the board's line and the one wait.
#include "board_agent.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <optional>
#include <string>

#include "boardlink/boardlink.h"
#include "chain/agent.h"
#include "chain/broker.h"
#include "chain/payload.h"
#include "console/clock.h"
#include "console/console.h"
#include "console/process.h"
#include "console/version.h"
#include "platform/mqtt_client.h"
#include "platform/poll_wait.h"
#include "platform/port_line.h"
#include "platform/tty_line.h"

namespace rb {

namespace {

constexpr char kUsage[] =
    "usage: boardagent [--port N] [--name NAME] [--state DIR] URL\n"
    "       boardagent --list URL\n"
    "       boardagent --help | --version\n"
    "\n"
    "Drives this branch's board from the chain's MQTT broker: every row, message text and\n"
    "command head office publishes under PREFIX goes to the board on COM(N+1).\n"
    "  URL          mqtt://HOST[:PORT]/PREFIX, or mqtts://HOST[:PORT]/PREFIX over TLS\n"
    "  --port N     0 = COM1 (default) .. 3 = COM4; the device is $RATEBOARD_COM1..4\n"
    "  --name NAME  the agent's name under PREFIX/status/ and its MQTT client id\n"
    "               (default: this host's name and the port, e.g. branch7-com1)\n"
    "  --state DIR  where the agent keeps what it last uploaded (default:\n"
    "               $STATE_DIRECTORY, else ~/.local/state/rateboard/NAME)\n"
    "  --list       prints every agent's status under PREFIX and ends\n"
    "\n"
    "Credentials and TLS files: $RATEBOARD_MQTT_CONFIG, else ~/.config/rateboard/mqtt.conf,\n"
    "else /etc/rateboard/mqtt.conf (readable by its owner only). See docs/CHAIN.md.\n";

// Bounds one wait of the main loop when no retry is due; after it the loop just goes round again.
constexpr std::chrono::seconds kIdleWait{3600};
constexpr std::chrono::seconds kDisconnectLimit{2};
constexpr std::chrono::seconds kListLimit{5};
constexpr std::chrono::milliseconds kListQuiet{300};

void Log(const std::string& line) {
  WriteAll(STDERR_FILENO, "boardagent: " + line + "\n");
}

int64_t WallMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The board link's pauses wait here: the broker's client runs meanwhile, so a frame's
// pause keeps the connection and takes the messages that come.
class AgentConsole : public Console {
 public:
  explicit AgentConsole(MqttClient& client) : client_(client) {}
  void SetWindow(int, int, int, int) override {}
  void ClearWindow() override {}
  void MoveCursor(int, int) override {}
  void SetBright() override {}
  void SetDim() override {}
  uint8_t CurrentAttribute() const override { return 7; }
  void SetCurrentAttribute(uint8_t) override {}
  void PutText(std::string_view, int) override {}
  void NewLine() override {}
  // Turns the length into a point on ActiveClock and serves the broker until then, so messages can
  // reach the agent in the middle of a pause.
  void Pause(std::chrono::nanoseconds d) override { client_.Run(ActiveClock().Now() + d, false); }
  uint8_t WaitKey() override { return 0; }
  std::string ReadConsoleLine() override { return {}; }
  bool InputIsTerminal() const override { return false; }
  bool OutputIsTerminal() const override { return false; }
  bool KeyWithin(std::chrono::nanoseconds) override { return false; }

 private:
  MqttClient& client_;
};

// The board's line: the board link's whole frames on the port's line, started without
// waiting; a line another program holds is asked again every 20 ms (up to 5 s) and each
// frame's pause is waited out in the broker's client, so the connection lives meanwhile.
class BoardLinkLine : public BoardLine {
 public:
  BoardLinkLine(MqttClient& client, PortIndex port) : client_(client), port_(port) {}
  std::optional<LinkFailure> Send(const LineFrame& frame, uint16_t pause_ms) override {
    // StartFrame takes no port, so the global is set before each frame.
    ComPort = port_;
    const std::chrono::nanoseconds give_up = ActiveClock().Now() + kBusyLimit;
    for (;;) {
      const FrameStart start = StartFrame(frame, pause_ms);
      // Failed ends the send at once. Ready waits out the pause, closes it with EndPause and only
      // then reads the frame's result. Any other answer leads to the busy check and another try.
      if (start.ready == LineReady::Failed) return Failed(LinkStep::Send);
      if (start.ready == LineReady::Ready) {
        client_.Run(start.pause_ends, false);
        EndPause();
        return LastFrameFailure();
      }
      // Comes after a try, so a free line is used even when a break is pending. With 20 ms between
      // tries, 5 s allow about 250 before EBUSY is reported.
      if (ActiveClock().Now() >= give_up || PendingBreak() != 0) {
        return LinkFailure{port_, TtyLine::DevicePath(port_), EBUSY, LinkStep::Lock,
                           "another program holds the line"};
      }
      client_.Run(ActiveClock().Now() + kBusyRetry, false);
    }
  }
  std::optional<LinkFailure> BeginMessage() override {
    ComPort = port_;
    ActiveLine().Open(port_);
    // Asks once, without the retries Send makes; a refusal goes back to the caller as a failure.
    if (ActiveLine().BeginMessage(HoldWait::NoWait)) return std::nullopt;
    return Failed(LinkStep::MessageLock);
  }
  void EndMessage() override { ActiveLine().EndMessage(); }

 private:
  static constexpr std::chrono::milliseconds kBusyRetry{20};
  static constexpr std::chrono::seconds kBusyLimit{5};

  // The link's own record of a failure wins; without one the result still names the port, device
  // and step, with an error number of 0.
  LinkFailure Failed(LinkStep step) const {
    if (std::optional<LinkFailure> f = LastFrameFailure()) return *f;
    return LinkFailure{port_, TtyLine::DevicePath(port_), 0, step, ""};
  }

  MqttClient& client_;
  PortIndex port_;
};

struct Options {
  bool list = false;
  int port = 0;
  std::string name;
  std::string state_dir;
  std::string url;
};

// Empty on a bad command line, with the reason in `why`.
std::optional<Options> ParseOptions(const std::vector<std::string>& args, std::string& why) {
  Options o;
  // An option that needs a value but comes last falls through to the unknown option branch, as
  // has_value is false. A value is consumed by ++i, so it may itself begin with a dash.
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    const bool has_value = i + 1 < args.size();
    if (a == "--list") {
      o.list = true;
    } else if (a == "--port" && has_value) {
      const std::string& v = args[++i];
      // Exactly one character from 0 to 3, so 12, -1 and 03 are refused before the digit is turned
      // into a number.
      if (v.size() != 1 || v[0] < '0' || v[0] > '3') {
        why = "--port takes 0..3";
        return std::nullopt;
      }
      o.port = v[0] - '0';
    } else if (a == "--name" && has_value) {
      o.name = args[++i];
      if (!IsValidAgentName(o.name)) {
        why = "--name takes 1..64 letters, digits, -, _ and .";
        return std::nullopt;
      }
    } else if (a == "--state" && has_value) {
      o.state_dir = args[++i];
    } else if (!a.empty() && a[0] == '-') {
      why = "unknown option " + LoggableText(a, 40);
      return std::nullopt;
    } else if (o.url.empty()) {
      o.url = a;
    } else {
      why = "one URL only";
      return std::nullopt;
    }
  }
  if (o.url.empty()) {
    why = "no URL";
    return std::nullopt;
  }
  return o;
}

// This host's name and the port, as an agent name: branch7-com1.
std::string DefaultName(int port) {
  // The array starts zeroed and its last byte is not offered to gethostname, so the text ends in a
  // null even when the name was cut.
  char host[256] = {};
  gethostname(host, sizeof host - 1);
  std::string name;
  // At most 50 characters are kept; with -com1 that makes 55, inside the 64 that --name accepts.
  // Other characters become a dash: pc.shop on port 0 gives pc-shop-com1.
  for (const char* p = host; *p != '\0' && name.size() < 50; ++p) {
    const char c = *p;
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '-' || c == '_';
    name += ok ? c : '-';
  }
  if (name.empty()) name = "agent";
  return name + "-com" + std::to_string(port + 1);
}

// The state folder: --state, else systemd's StateDirectory, else ~/.local/state/...;
// made (0700) when missing. Empty when there is none to be had: the agent then keeps
// nothing, and a restart uploads the message again.
std::string StateFolder(const Options& o, const std::string& name) {
  std::string dir = o.state_dir;
  if (dir.empty()) {
    const char* systemd = std::getenv("STATE_DIRECTORY");
    const char* home = std::getenv("HOME");
    if (systemd != nullptr && *systemd != '\0') {
      dir = systemd;
      // systemd may pass several folders separated by colons; the first one is used.
      const size_t colon = dir.find(':');
      if (colon != std::string::npos) dir.resize(colon);
    } else if (home != nullptr && *home != '\0') {
      dir = std::string(home) + "/.local/state/rateboard/" + name;
    }
  }
  if (dir.empty()) return dir;
  // Each missing folder on the way, for the owner alone.
  for (size_t at = 1; at <= dir.size(); ++at) {
    // Each prefix that ends at a slash or at the end is made in turn: /a/b makes /a, then /a/b.
    // Starting at 1 skips the empty text before a leading slash.
    if (at == dir.size() || dir[at] == '/') {
      const std::string part = dir.substr(0, at);
      if (mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) {
        Log("cannot make the state folder " + LoggableText(part) + ": " + std::strerror(errno));
        return {};
      }
    }
  }
  return dir;
}

std::string TimeText(int64_t ms) {
  if (ms <= 0) return "never";
  const time_t t = static_cast<time_t>(ms / 1000);
  struct tm tm {};
  localtime_r(&t, &tm);
  char text[32];
  strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &tm);
  return text;
}

int ListStatuses(const BrokerUrl& url, const BrokerConfig& config) {
  // The pid keeps the client ids of two lists apart, as a broker drops the older connection when
  // an id comes twice. There is no will, since a list has no status of its own.
  MqttClient client(url, config, "boardagent-list-" + std::to_string(getpid()), std::nullopt);
  // Only what went wrong: standard output is the list.
  client.log = [](const std::string& line) {
    if (line.rfind("connected", 0) != 0) Log(line);
  };
  std::map<std::string, std::string> statuses;
  bool subscribed = false;
  std::chrono::nanoseconds last_event{0};
  // The quiet time starts with the subscription, so a prefix with no agents ends after 300 ms and
  // not after the full 5 s.
  client.on_subscribed = [&] {
    subscribed = true;
    last_event = ActiveClock().Now();
  };
  client.on_message = [&](std::string_view topic, std::string_view payload, bool /*retained*/) {
    last_event = ActiveClock().Now();
    std::string why;
    const std::optional<Topic> t = ParseTopic(url.prefix, topic, why);
    if (!t || t->kind != TopicKind::Status) return;
    const std::optional<StatusPayload> s = DecodeStatus(payload, why);
    if (!s) {
      statuses[t->agent] = "unreadable status (" + why + ")";
    } else if (!s->online) {
      statuses[t->agent] = "offline";
    } else {
      std::string line = "online, " + std::to_string(s->owed) + " rows owed, last frame " +
                         TimeText(s->last_frame_ms);
      if (!s->failure.empty()) line += ", last failure: " + s->failure;
      statuses[t->agent] = line;
    }
  };
  client.Subscribe({url.prefix + "/status/+"});
  std::string why;
  if (!client.Start(why)) {
    Log(why);
    return 1;
  }
  const std::chrono::nanoseconds deadline = ActiveClock().Now() + kListLimit;
  while (ActiveClock().Now() < deadline && PendingBreak() == 0) {
    // A subscription at 100 ms and a last message at 250 ms end the list at 550 ms; further
    // messages push that on, but not past the deadline.
    if (subscribed && ActiveClock().Now() - last_event >= kListQuiet) break;
    const std::chrono::nanoseconds until =
        subscribed ? std::min(deadline, last_event + kListQuiet) : deadline;
    client.Run(until, true);
  }
  client.Disconnect(kDisconnectLimit);
  // Tells a broker that did not answer, an error with nothing on standard output, from one with no
  // agents, which is a normal result.
  if (!subscribed) {
    Log("no answer from the broker " + BrokerUrlText(url));
    return 1;
  }
  std::string out;
  for (const auto& [name, line] : statuses) out += name + ": " + line + "\n";
  if (statuses.empty()) out = "no agent has reported under " + url.prefix + "\n";
  WriteAll(STDOUT_FILENO, out);
  return 0;
}

// Builds the agent, the client and the board's line, then loops until a break is pending: a step
// of work, the status if it is due, and a wait only when there was no work.
int RunAgent(const Options& o, const BrokerUrl& url, const BrokerConfig& config) {
  const std::string name = o.name.empty() ? DefaultName(o.port) : o.name;
  const uint8_t port = static_cast<uint8_t>(o.port);
  if (const std::string variable = EmptyPortVariable(port); !variable.empty()) {
    WriteAll(STDERR_FILENO, EmptyPortVariableText("boardagent", variable, port));
    return 2;
  }
  if (IsBrokerName(TtyLine::DevicePath(port))) {
    Log(PortName(port) + " names a broker; the agent's board needs a tty or a serial server");
    return 1;
  }
  AgentOptions agent_options{url.prefix, name, StateFolder(o, name)};
  Agent agent(agent_options, WallMs, Log);
  agent.LoadState();

  // The will is the same payload go_offline publishes, so a lost connection and an orderly end
  // leave the same status.
  MqttClient client(url, config, name,
                    MqttWill{agent.StatusTopic(), EncodeStatus(StatusPayload{})});
  client.log = Log;
  // Also called while Step is under way, because the pauses in BoardLinkLine and AgentConsole run
  // the client, so OnMessage has to allow for a step half done.
  client.on_message = [&agent](std::string_view topic, std::string_view payload, bool retained) {
    agent.OnMessage(topic, payload, retained);
  };
  std::string published;
  // After a lost connection the broker may have published the will; only a fresh status replaces
  // it, even if nothing else has changed.
  client.on_connect = [&published] { published.clear(); };  // the status goes out again
  client.Subscribe(agent.Subscriptions());

  // Each installer is declared after the object it installs and so is destroyed before it; keep
  // the pairs in this order.
  SystemClock clock;
  ClockInstaller clock_in(clock);
  PollWait wait;
  WaitInstaller wait_in(wait);
  AgentConsole console(client);
  ConsoleInstaller console_in(console);
  PortLine port_line;  // a tty device or a serial server, by the port's name
  LineInstaller line_in(port_line);
  BoardLinkLine line(client, port);
  ComPort = port;

  std::string why;
  if (!client.Start(why)) {
    Log(why);
    return 1;
  }
  Log("agent " + name + " for the board on " + PortName(port) + " (" +
      LoggableText(TtyLine::DevicePath(port)) + "), broker " + BrokerUrlText(url));

  bool offline_sent = false;
  // Used at the normal end and as the exit hook; the flag is set before anything else, so a second
  // call does nothing. The status goes out before the disconnect, because an orderly MQTT
  // disconnect makes the broker discard the will.
  const auto go_offline = [&] {
    if (offline_sent) return;
    offline_sent = true;
    client.Publish(agent.StatusTopic(), EncodeStatus(StatusPayload{}), true);
    client.Disconnect(kDisconnectLimit);
    DrainLine();
  };
  AtProgramExit(go_offline);

  while (PendingBreak() == 0) {
    const std::chrono::nanoseconds now = ActiveClock().Now();
    const bool work = agent.HasWork(now);
    if (work) agent.Step(line, now);
    // The status, when it changed: at once for the rows owed and the failure, the time of
    // the last frame when the board has nothing more to do.
    if (client.Connected()) {
      StatusPayload s = agent.Status();
      // Asked again with a new time, since the step may have finished the work or spent time in
      // pauses.
      const bool busy = agent.HasWork(ActiveClock().Now());
      const std::string text = EncodeStatus(s);
      // Idle, any difference is published. Busy, only a changed count or failure is: with owed=5
      // sent, owed=4 goes out, while a newer frame time alone waits. The blank after the count
      // keeps 4 from matching 41.
      if (published.empty() || (!busy && text != published) ||
          (busy && (published.find(" owed=" + std::to_string(s.owed) + " ") == std::string::npos ||
                    published.find("failure=\"" + s.failure + "\"") == std::string::npos))) {
        // Remembered only when Publish reports success, so a status that did not go out is tried
        // again on the next round.
        if (client.Publish(agent.StatusTopic(), text, true)) published = text;
      }
    }
    if (work) continue;
    const std::optional<std::chrono::nanoseconds> retry = agent.RetryAt();
    client.Run(retry ? *retry : ActiveClock().Now() + kIdleWait, true);
  }
  Log("ending");
  go_offline();
  return 0;
}

}  // namespace

int BoardAgentMain(const std::vector<std::string>& args) {
  if (!args.empty() && args[0] == "--help") return WriteStandardOutput("boardagent", kUsage);
  if (!args.empty() && args[0] == "--version") {
    return WriteStandardOutput("boardagent", VersionText("boardagent"));
  }
  Program program("boardagent");
  InstallSignalFlags();
  std::string why;
  const std::optional<Options> o = ParseOptions(args, why);
  // A bad command line or URL ends with 2; a configuration that cannot be read or is refused for
  // this URL ends with 1.
  if (!o) {
    WriteAll(STDERR_FILENO, "boardagent: " + why + "\n" + kUsage);
    return 2;
  }
  const std::optional<BrokerUrl> url = ParseBrokerUrl(o->url, why);
  if (!url) {
    Log(LoggableText(BrokerNameShown(o->url)) + ": " + why);
    return 2;
  }
  const std::optional<BrokerConfig> config = ReadBrokerConfig(why);
  if (!config) {
    Log(why);
    return 1;
  }
  if (const std::optional<std::string> refusal = RefusalOf(*url, *config)) {
    Log(*refusal);
    return 1;
  }
  // A list opens no board line, so it gets only the clock and the wait and does not go through
  // RunProgram.
  if (o->list) {
    SystemClock clock;
    ClockInstaller clock_in(clock);
    PollWait wait;
    WaitInstaller wait_in(wait);
    return ListStatuses(*url, *config);
  }
  int status = 0;
  // A code from RunProgram itself wins; when it is 0, the agent's own status, stored through the
  // capture, is the result.
  const int exit = RunProgram([&] { status = RunAgent(*o, *url, *config); });
  return exit != 0 ? exit : status;
}

}  // namespace rb
