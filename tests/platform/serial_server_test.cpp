// The board link behind a serial server: port names, and the line against small servers
// on loopback run by the test (raw TCP, an RFC 2217 server, servers that fail in each way).
#include "platform/serial_server.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "boardlink/boardlink.h"
#include "console/clock.h"
#include "console/console.h"
#include "platform/poll_wait.h"
#include "platform/port_line.h"
#include "tests/test_dir.h"

namespace rb {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;

Bytes Of(const BoardFrame& f) {
  return {f.begin(), f.end()};
}

TEST(ServerName, TableOfNames) {
  using K = ServerAddress::Kind;
  struct Case {
    const char* name;
    bool ok;
    K kind;
    const char* host;
    uint16_t port;
    const char* problem;  // a part of the refusal
  };
  const Case cases[] = {
      {"rfc2217://tablica.example:2001", true, K::Rfc2217, "tablica.example", 2001, ""},
      {"socket://tablica.example:2001", true, K::Raw, "tablica.example", 2001, ""},
      {"RFC2217://10.0.0.7:4001", true, K::Rfc2217, "10.0.0.7", 4001, ""},
      {"socket://[::1]:2001", true, K::Raw, "::1", 2001, ""},
      {"rfc2217://[fe80::1:2]:65535", true, K::Rfc2217, "fe80::1:2", 65535, ""},
      {"socket://h:1", true, K::Raw, "h", 1, ""},
      {"rfc2217://", false, K::Raw, "", 0, "no host and port"},
      {"socket://host", false, K::Raw, "", 0, "no port"},
      {"socket://host:", false, K::Raw, "", 0, "no port"},
      {"socket://:2001", false, K::Raw, "", 0, "no host"},
      {"socket://host:99999", false, K::Raw, "", 0, "out of range"},
      {"socket://host:0", false, K::Raw, "", 0, "out of range"},
      {"socket://host:123456", false, K::Raw, "", 0, "not a number"},
      {"socket://host:20a1", false, K::Raw, "", 0, "not a number"},
      {"socket://host:-1", false, K::Raw, "", 0, "not a number"},
      {"tcp://host:2001", false, K::Raw, "", 0, "unknown kind of address \"tcp://\""},
      {"telnet://host:2001", false, K::Raw, "", 0, "unknown kind"},
      {"://host:2001", false, K::Raw, "", 0, "unknown kind"},
      {"socket://::1:2001", false, K::Raw, "", 0, "in brackets"},
      {"socket://[::1:2001", false, K::Raw, "", 0, "closing"},
      {"socket://[::1]2001", false, K::Raw, "", 0, "no port"},
      {"socket://[]:2001", false, K::Raw, "", 0, "no host"},
      {"socket://[host]:2001", false, K::Raw, "", 0, "IPv6"},
      {"socket://host:2001/x", false, K::Raw, "", 0, "only HOST:PORT"},
      {"socket://user@host:2001", false, K::Raw, "", 0, "only HOST:PORT"},
      {"socket://ho st:2001", false, K::Raw, "", 0, "not a host name"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(IsServerName(c.name));
    const ParsedServerName p = ParseServerName(c.name);
    ASSERT_EQ(p.address.has_value(), c.ok) << p.problem;
    if (c.ok) {
      EXPECT_EQ(p.address->kind, c.kind);
      EXPECT_EQ(p.address->host, c.host);
      EXPECT_EQ(p.address->port, c.port);
    } else {
      EXPECT_NE(p.problem.find(c.problem), std::string::npos) << p.problem;
    }
  }
  EXPECT_FALSE(IsServerName("/dev/ttyS0"));
  EXPECT_FALSE(IsServerName("/dev/serial/by-id/usb-FTDI:1"));
}

// A listening socket on 127.0.0.1 and a thread that serves it.
class Server {
 public:
  explicit Server(int backlog = 8) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    socklen_t len = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    EXPECT_EQ(listen(fd_, backlog), 0);
  }
  ~Server() {
    Stop();
    if (fd_ >= 0) close(fd_);
  }
  uint16_t port() const { return port_; }
  int fd() const { return fd_; }

  // Serves connections one after the other with the handler until Stop or the test's end.
  void Run(std::function<void(int)> handler) {
    thread_ = std::thread([this, handler] {
      while (!stop_) {
        pollfd p{fd_, POLLIN, 0};
        if (poll(&p, 1, 20) <= 0) continue;
        const int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) continue;
        ++connections_;
        handler(c);
        close(c);
        ++served_;
      }
    });
  }
  // Stops serving; once it returns, no handler runs any more.
  void Stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  // Waits until n connections have been served to their end (at most about 5 s), then stops.
  void StopAfter(int n) {
    for (int i = 0; i < 1000 && served_ < n; ++i) std::this_thread::sleep_for(5ms);
    Stop();
  }
  // Reads from a connection until the client closes it; each read is handed to on_read.
  bool ReadUntilClosed(int c, const std::function<void(const uint8_t*, size_t)>& on_read) {
    while (!stop_) {
      pollfd p{c, POLLIN, 0};
      if (poll(&p, 1, 20) <= 0) continue;
      uint8_t buf[512];
      const ssize_t n = read(c, buf, sizeof buf);
      if (n <= 0) return true;
      on_read(buf, static_cast<size_t>(n));
    }
    return false;
  }
  bool Pending() const {  // a connection waits to be accepted
    pollfd p{fd_, POLLIN, 0};
    return poll(&p, 1, 50) > 0;
  }

  std::atomic<int> connections_{0};

 private:
  std::atomic<bool> stop_{false};
  std::atomic<int> served_{0};
  int fd_ = -1;
  uint16_t port_ = 0;
  std::thread thread_;
};

// A raw server that keeps the bytes of each connection, in the order they came.
class RecordingServer : public Server {
 public:
  RecordingServer() {
    Run([this](int c) {
      Bytes got;
      ReadUntilClosed(c, [&](const uint8_t* d, size_t n) { got.insert(got.end(), d, d + n); });
      per_connection_.push_back(std::move(got));
    });
  }
  ~RecordingServer() { Stop(); }  // before the record goes
  // Each connection's bytes once n connections have ended (see StopAfter).
  std::vector<Bytes> Connections(int n) {
    StopAfter(n);
    return per_connection_;
  }

 private:
  std::vector<Bytes> per_connection_;  // the serving thread's until it is stopped
};

class ServerLineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = MakeTestDir("serverline");
    ASSERT_FALSE(dir_.empty());
    setenv("RATEBOARD_LOCK_DIR", dir_.c_str(), 1);
    ComPort = 1;
  }
  void TearDown() override {
    ComPort = 0;
    unsetenv("RATEBOARD_COM2");
    unsetenv("RATEBOARD_LOCK_DIR");
    RemoveTestDir(dir_);
  }
  void Name(const std::string& url) { setenv("RATEBOARD_COM2", url.c_str(), 1); }
  static std::string Url(const char* scheme, const Server& s) {
    return std::string(scheme) + "://127.0.0.1:" + std::to_string(s.port());
  }

  std::string dir_;
  FakeClock clock_;
  ClockInstaller clock_in_{clock_};
  // The board's pauses wait on the console, which has no keys to read meanwhile.
  ScriptedKeys keys_;
  ScreenConsole console_{keys_, nullptr};
  ConsoleInstaller console_in_{console_};
  PollWait wait_;  // an upload's file is read on it
  WaitInstaller wait_in_{wait_};
};

TEST_F(ServerLineTest, BadNamesAreRefusedBeforeAnyConnection) {
  Server server;
  const std::string port = std::to_string(server.port());
  for (const std::string& name : {"tcp://127.0.0.1:" + port, "telnet://127.0.0.1:" + port,
                                  std::string("rfc2217://"), std::string("socket://127.0.0.1"),
                                  std::string("socket://127.0.0.1:99999"), "socket://:" + port}) {
    SCOPED_TRACE(name);
    Name(name);
    PortLine uart;
    LineInstaller uart_in(uart);
    SendCommand(33);
    const auto failure = LastFrameFailure();
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->device, name);
    EXPECT_EQ(failure->error, EINVAL);
    EXPECT_EQ(failure->step, LinkStep::Name) << failure->detail;
    EXPECT_FALSE(server.Pending());
  }
}

// What a raw server receives: the frames exactly, FFh once, one connection per frame
// (each block of an upload too: the line is shared frame by frame).
TEST_F(ServerLineTest, RawServerGetsTheFramesExactlyOneConnectionEach) {
  RecordingServer server;
  Name(Url("socket", server));
  PortLine uart;
  LineInstaller uart_in(uart);

  const std::string text = dir_ + "/napis.txt";
  const std::string body("Kurs\xFF\xFF\r\n\x00\x11\x13 dnia", 17);
  std::ofstream(text, std::ios::binary) << body;
  SendRow(14, "  4.15 ", "  4.25.");
  EXPECT_FALSE(LastFrameFailure());
  SendCommand(33);
  SendTextFile(text);
  EXPECT_FALSE(LastFrameFailure());
  DrainLine();
  const std::vector<BoardFrame> upload = TextUploadFrames(body);
  const int connections = 2 + static_cast<int>(upload.size());
  const std::vector<Bytes> per_connection = server.Connections(connections);
  ASSERT_EQ(per_connection.size(), static_cast<size_t>(connections));
  EXPECT_EQ(per_connection[0], Of(RowFrameOf(14, "  4.15 ", "  4.25.")));
  EXPECT_EQ(per_connection[1], Of(CommandFrameOf(33)));
  for (size_t k = 0; k < upload.size(); ++k) EXPECT_EQ(per_connection[2 + k], Of(upload[k])) << k;
}

// Two uploads to one server port from this machine: while one holds the message display,
// the other waits and, past its wait, fails before it connects; a row still goes out.
TEST_F(ServerLineTest, SecondUploadWaitsForTheFirstWhileRowsPass) {
  RecordingServer server;
  Name(Url("socket", server));
  PortLine first, second, rows;
  first.Open(1);
  ASSERT_TRUE(first.BeginMessage(HoldWait::Wait));
  second.Server().SetMessageWait(300ms);
  const std::string text = dir_ + "/napis.txt";
  std::ofstream(text, std::ios::binary) << "abc";
  {
    LineInstaller second_in(second);
    SendTextFile(text);
    ASSERT_TRUE(LastFrameFailure());
    EXPECT_EQ(LastFrameFailure()->error, EWOULDBLOCK);
    EXPECT_EQ(LastFrameFailure()->step, LinkStep::MessageLock);
    EXPECT_NE(LastFrameFailure()->detail.find("message display"), std::string::npos);
  }
  {
    LineInstaller rows_in(rows);
    SendRow(5, "7.77", "8.88");
    EXPECT_FALSE(LastFrameFailure());
  }
  first.EndMessage();
  LineInstaller second_in(second);
  SendTextFile(text);
  EXPECT_FALSE(LastFrameFailure());
  DrainLine();
  const std::vector<BoardFrame> upload = TextUploadFrames("abc");
  const int connections = 1 + static_cast<int>(upload.size());
  const std::vector<Bytes> per_connection = server.Connections(connections);
  ASSERT_EQ(per_connection.size(), static_cast<size_t>(connections));
  EXPECT_EQ(per_connection[0], Of(RowFrameOf(5, "7.77", "8.88")));
  for (size_t k = 0; k < upload.size(); ++k) EXPECT_EQ(per_connection[1 + k], Of(upload[k]));
}

// A small RFC 2217 server: offers binary and the COM port option, answers each setting
// (with the baud rate of its choice), and records the data bytes and the settings asked.
struct Rfc2217Server {
  uint32_t answer_baud = 0;  // 0: as asked
  bool silent = false;       // never answers anything
  std::mutex m;
  Bytes data;
  std::vector<Bytes> asked;  // subnegotiation bodies after the option byte

  void Serve(Server& server, int c) {
    if (silent) {
      server.ReadUntilClosed(c, [](const uint8_t*, size_t) {});
      return;
    }
    const uint8_t hello[] = {255, 253, 0, 255, 251, 0, 255, 253, 44, 255, 251, 3};
    (void)!write(c, hello, sizeof hello);
    enum { D, I, V, S, SI } st = D;
    Bytes sub;
    server.ReadUntilClosed(c, [&](const uint8_t* d, size_t n) {
      for (size_t i = 0; i < n; ++i) {
        const uint8_t b = d[i];
        std::lock_guard<std::mutex> lock(m);
        switch (st) {
          case D:
            if (b == 255)
              st = I;
            else
              data.push_back(b);
            break;
          case I:
            if (b == 255) {
              data.push_back(b);
              st = D;
            } else if (b == 250) {
              sub.clear();
              st = S;
            } else if (b >= 251)
              st = V;
            else
              st = D;
            break;
          case V:
            st = D;
            break;
          case S:
            if (b == 255)
              st = SI;
            else
              sub.push_back(b);
            break;
          case SI:
            if (b == 240) {
              if (sub.size() >= 2 && sub[0] == 44) {
                Bytes body(sub.begin() + 1, sub.end());
                asked.push_back(body);
                Bytes reply{255, 250, 44, static_cast<uint8_t>(body[0] + 100)};
                if (body[0] == 1 && answer_baud != 0) {
                  for (int k = 3; k >= 0; --k) reply.push_back((answer_baud >> (8 * k)) & 0xFF);
                } else {
                  reply.insert(reply.end(), body.begin() + 1, body.end());
                }
                reply.push_back(255);
                reply.push_back(240);
                (void)!write(c, reply.data(), reply.size());
              }
              st = D;
            } else {
              sub.push_back(b);
              st = S;
            }
            break;
        }
      }
    });
  }
};

TEST_F(ServerLineTest, Rfc2217SetsTheBoardsLineAndDoublesFFh) {
  Server server;
  Rfc2217Server rfc;
  server.Run([&](int c) { rfc.Serve(server, c); });
  Name(Url("rfc2217", server));
  PortLine uart;
  LineInstaller uart_in(uart);

  const std::string text = dir_ + "/napis.txt";
  std::ofstream(text, std::ios::binary) << "\xFF\xFE\xFF";
  SendTextFile(text);
  ASSERT_FALSE(LastFrameFailure()) << LastFrameFailure()->detail;
  SendRow(1, "1", "2");
  ASSERT_FALSE(LastFrameFailure());
  // The line is shared frame by frame: each block of the upload is a connection of its
  // own (two here: the block and the end frame), and the row a third.
  const std::vector<BoardFrame> upload = TextUploadFrames("\xFF\xFE\xFF");
  const int connections = static_cast<int>(upload.size()) + 1;
  server.StopAfter(connections);

  std::lock_guard<std::mutex> lock(rfc.m);
  Bytes expected;
  for (const BoardFrame& f : upload) expected.insert(expected.end(), f.begin(), f.end());
  const Bytes row = Of(RowFrameOf(1, "1", "2"));
  expected.insert(expected.end(), row.begin(), row.end());
  EXPECT_EQ(rfc.data, expected);
  // Per connection: baud 1200, 8 data bits, no parity, 1 stop bit, no flow control, DTR
  // on, RTS off (and the masks).
  const std::vector<Bytes> settings = {
      {1, 0, 0, 4, 176}, {2, 8}, {3, 1}, {4, 1}, {5, 1}, {5, 8}, {5, 12}};
  for (const Bytes& s : settings) {
    EXPECT_EQ(std::count(rfc.asked.begin(), rfc.asked.end(), s), connections)
        << int(s[0]) << " " << int(s[1]);
  }
}

TEST_F(ServerLineTest, RefusedSettingsFailTheFrameAndSendNothing) {
  Server server;
  Rfc2217Server rfc;
  rfc.answer_baud = 9600;
  server.Run([&](int c) { rfc.Serve(server, c); });
  Name(Url("rfc2217", server));
  PortLine uart;
  LineInstaller uart_in(uart);
  SendCommand(33);
  const auto failure = LastFrameFailure();
  ASSERT_TRUE(failure);
  EXPECT_EQ(failure->device, Url("rfc2217", server));
  EXPECT_EQ(failure->step, LinkStep::LineSettings);
  EXPECT_NE(failure->detail.find("refused 1200 8N1: it set 9600 baud"), std::string::npos)
      << failure->detail;
  server.Stop();
  std::lock_guard<std::mutex> lock(rfc.m);
  EXPECT_TRUE(rfc.data.empty());
}

// Each way a server can fail is a failed frame with its cause; none is taken for sent.
TEST_F(ServerLineTest, FailuresNameTheirCause) {
  // Refused: a port where nobody listens any more.
  uint16_t closed_port = 0;
  {
    Server gone;
    closed_port = gone.port();
  }
  // A server that answers RFC 2217 with silence.
  Server silent;
  Rfc2217Server quiet;
  quiet.silent = true;
  silent.Run([&](int c) { quiet.Serve(silent, c); });
  // A server that drops every connection at once, with a reset.
  Server dropper;
  dropper.Run([](int c) {
    linger l{1, 0};
    setsockopt(c, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  });
  // A server whose queue is full: the connection is never answered.
  Server full(0);
  std::vector<int> fillers;
  for (int i = 0; i < 4; ++i) {
    const int f = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(full.port());
    (void)connect(f, reinterpret_cast<sockaddr*>(&a), sizeof a);
    fillers.push_back(f);
  }

  struct Case {
    std::string url;
    int error;
    LinkStep step;
    const char* detail;
  };
  const std::vector<Case> cases = {
      {"socket://127.0.0.1:" + std::to_string(closed_port), ECONNREFUSED, LinkStep::Connect, ""},
      {Url("rfc2217", silent), ETIMEDOUT, LinkStep::LineSettings,
       "the server did not take up RFC 2217"},
      {Url("socket", dropper), 0, LinkStep::Send, ""},
      {Url("socket", full), ETIMEDOUT, LinkStep::Connect, "no answer within 300 ms"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    Name(c.url);
    PortLine uart;
    uart.Server().SetLimits(200ms, 300ms, 300ms);
    LineInstaller uart_in(uart);
    const auto start = std::chrono::steady_clock::now();
    SendRow(3, "1.00", "2.00");
    const auto took = std::chrono::steady_clock::now() - start;
    const auto failure = LastFrameFailure();
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->port, 1);
    EXPECT_EQ(failure->device, c.url);
    if (c.error != 0) {
      EXPECT_EQ(failure->error, c.error) << failure->detail;
      EXPECT_EQ(failure->step, c.step) << failure->detail;
      EXPECT_EQ(failure->detail.rfind(c.detail, 0), 0u) << failure->detail;
    } else {
      EXPECT_NE(failure->error, 0) << failure->detail;
    }
    EXPECT_LT(took, 1500ms);
  }
  for (int f : fillers) close(f);
}

// The frames of an upload, each set up and ended on its own, take the server port again
// each: none is lost.
TEST_F(ServerLineTest, EachFrameOfOneLineSetUpIsSent) {
  RecordingServer server;
  Name(Url("socket", server));
  PortLine uart;
  LineInstaller uart_in(uart);
  const BoardFrame first = TextBlockFrameOf(128, reinterpret_cast<const uint8_t*>("abcdefgh"), 8);
  const BoardFrame second = TextEndFrameOf(129);
  InitLine();
  for (uint8_t b : first) SendByte(b);
  uart.Release();
  InitLine();
  for (uint8_t b : second) SendByte(b);
  uart.Release();
  EXPECT_FALSE(LastFrameFailure());
  const std::vector<Bytes> per_connection = server.Connections(2);
  ASSERT_EQ(per_connection.size(), 2u);
  EXPECT_EQ(per_connection[0], Of(first));
  EXPECT_EQ(per_connection[1], Of(second));
}

// A server that drops the connection in the middle of an upload: the upload stops and is
// reported as failed, with the frames after the drop not sent.
TEST_F(ServerLineTest, ConnectionDroppedInAnUploadFailsIt) {
  Server server;
  std::atomic<size_t> got{0};
  server.Run([&](int c) {
    uint8_t buf[11];
    size_t n = 0;
    while (n < sizeof buf) {
      const ssize_t r = read(c, buf + n, sizeof buf - n);
      if (r <= 0) break;
      n += static_cast<size_t>(r);
    }
    got += n;
    linger l{1, 0};
    setsockopt(c, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  });
  Name(Url("socket", server));
  PortLine uart;
  LineInstaller uart_in(uart);
  const std::string text = dir_ + "/napis.txt";
  std::ofstream(text, std::ios::binary) << std::string(80, 'x');  // ten blocks and the end
  SendTextFile(text);
  const auto failure = LastFrameFailure();
  ASSERT_TRUE(failure);
  EXPECT_EQ(failure->device, Url("socket", server));
  EXPECT_TRUE(failure->error == ECONNRESET || failure->error == EPIPE) << failure->detail;
  EXPECT_EQ(got, 11u);
}

// Two senders on this machine to one server port take turns frame by frame.
TEST_F(ServerLineTest, FramesOfTwoSendersTakeTurns) {
  Server server;
  server.Run([&](int c) { server.ReadUntilClosed(c, [](const uint8_t*, size_t) {}); });
  Name(Url("socket", server));
  SerialServerLine editor, tool;
  tool.SetLimits(100ms, 3000ms, 2000ms);
  editor.Open(1);
  tool.Open(1);
  ASSERT_EQ(editor.SetUp(HoldWait::Wait), LineReady::Ready);
  EXPECT_EQ(editor.SetUp(HoldWait::NoWait), LineReady::Ready) << "the frame's own hold";
  EXPECT_EQ(tool.SetUp(HoldWait::NoWait), LineReady::Busy);
  ASSERT_TRUE(tool.Failure());
  EXPECT_EQ(tool.Failure()->step, LinkStep::Lock);
  ASSERT_EQ(tool.SetUp(HoldWait::Wait), LineReady::Failed);
  ASSERT_TRUE(tool.Failure());
  EXPECT_EQ(tool.Failure()->step, LinkStep::Lock);
  EXPECT_EQ(tool.Failure()->detail, "the server port is busy with another program");
  EXPECT_EQ(server.connections_, 1);
  editor.Release();
  EXPECT_EQ(tool.SetUp(HoldWait::Wait), LineReady::Ready);
  EXPECT_FALSE(tool.Failure());
  tool.Release();
}

// A frame holds the sender until its last byte is the one on the line: ten byte times after
// the first, as on a local line.
TEST_F(ServerLineTest, AFrameTakesItsByteTimes) {
  Server server;
  server.Run([&](int c) { server.ReadUntilClosed(c, [](const uint8_t*, size_t) {}); });
  Name(Url("socket", server));
  PortLine uart;
  LineInstaller uart_in(uart);
  const auto start = std::chrono::steady_clock::now();
  SendCommand(40);
  DrainLine();
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_FALSE(LastFrameFailure());
  EXPECT_GE(took, 83ms);
  EXPECT_LT(took, 400ms);
}

}  // namespace
}  // namespace rb
