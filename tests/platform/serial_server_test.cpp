// The board link behind a serial server (its names: server_url_test.cpp): the line against
// small servers on loopback run by the test (raw TCP, an RFC 2217 server, servers that fail in each
// way, hostile ones). The line's limits run on the fake clock: a socket wait that nothing ends
// within a short real time moves the clock to its deadline.
#include "platform/serial_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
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
  int Served() const { return served_; }  // connections served to their end and closed
  bool Pending() const {                  // a connection waits to be accepted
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

// The socket waits on the fake clock: a real wait of 50 to 200 ms for the socket, and when
// nothing came the clock moves to the deadline; each wait that something ended moves it on
// by 50 us, so a server that talks without end meets the limits too.
class FakeWaits : public SocketWaits {
 public:
  explicit FakeWaits(FakeClock& clock) : clock_(clock) {}
  int Poll(pollfd* fds, nfds_t count, std::chrono::nanoseconds deadline) override {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - clock_.Now());
    // A wait that may wait at all gives the test's servers at least 50 ms of real time.
    const int real_ms =
        left.count() <= 0 ? 0 : static_cast<int>(std::clamp<int64_t>(left.count(), 50, 200));
    int ready = 0;
    do {
      ready = poll(fds, count, real_ms);
    } while (ready < 0 && errno == EINTR);
    if (ready == 0) {
      if (clock_.Now() < deadline) clock_.Advance(deadline - clock_.Now());
    } else {
      clock_.Advance(50us);
    }
    return ready;
  }

 private:
  FakeClock& clock_;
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

  // A line on the fake clock.
  void Fake(PortLine& line) { line.Server().SetWaits(waits_); }
  void Fake(SerialServerLine& line) { line.SetWaits(waits_); }
  std::chrono::nanoseconds Elapsed(std::chrono::nanoseconds since) { return clock_.Now() - since; }

  std::string dir_;
  FakeClock clock_;
  ClockInstaller clock_in_{clock_};
  FakeWaits waits_{clock_};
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
    Fake(uart);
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

// What a raw server receives: the frames exactly, FFh once; a frame alone is a connection
// of its own, the blocks of an upload share one.
TEST_F(ServerLineTest, RawServerGetsTheFramesExactly) {
  RecordingServer server;
  Name(Url("socket", server));
  PortLine uart;
  Fake(uart);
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
  Bytes blocks;
  for (const BoardFrame& f : TextUploadFrames(body))
    blocks.insert(blocks.end(), f.begin(), f.end());
  const std::vector<Bytes> per_connection = server.Connections(3);
  ASSERT_EQ(per_connection.size(), 3u);
  EXPECT_EQ(per_connection[0], Of(RowFrameOf(14, "  4.15 ", "  4.25.")));
  EXPECT_EQ(per_connection[1], Of(CommandFrameOf(33)));
  EXPECT_EQ(per_connection[2], blocks);
}

// Two uploads to one server port from this machine: while one holds the message display,
// the other waits and, past its wait, fails before it connects; a row still goes out.
TEST_F(ServerLineTest, SecondUploadWaitsForTheFirstWhileRowsPass) {
  RecordingServer server;
  Name(Url("socket", server));
  PortLine first, second, rows;
  for (PortLine* u : {&first, &second, &rows}) Fake(*u);
  first.Open(1);
  ASSERT_TRUE(first.BeginMessage(HoldWait::Wait));
  second.Server().SetMessageWait(300ms);
  const std::string text = dir_ + "/napis.txt";
  std::ofstream(text, std::ios::binary) << "abc";
  {
    LineInstaller second_in(second);
    const auto start = clock_.Now();
    SendTextFile(text);
    ASSERT_TRUE(LastFrameFailure());
    EXPECT_EQ(LastFrameFailure()->error, EWOULDBLOCK);
    EXPECT_EQ(LastFrameFailure()->step, LinkStep::MessageLock);
    EXPECT_EQ(LastFrameFailure()->detail, "the message display is busy with another upload");
    EXPECT_GE(Elapsed(start), 300ms);
    EXPECT_LT(Elapsed(start), 320ms);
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
  Bytes blocks;
  for (const BoardFrame& f : TextUploadFrames("abc"))
    blocks.insert(blocks.end(), f.begin(), f.end());
  const std::vector<Bytes> per_connection = server.Connections(2);
  ASSERT_EQ(per_connection.size(), 2u);
  EXPECT_EQ(per_connection[0], Of(RowFrameOf(5, "7.77", "8.88")));
  EXPECT_EQ(per_connection[1], blocks);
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
  Fake(uart);
  LineInstaller uart_in(uart);

  const std::string text = dir_ + "/napis.txt";
  std::ofstream(text, std::ios::binary) << "\xFF\xFE\xFF";
  SendTextFile(text);
  ASSERT_FALSE(LastFrameFailure()) << LastFrameFailure()->detail;
  SendRow(1, "1", "2");
  ASSERT_FALSE(LastFrameFailure());
  // The upload's blocks share one connection (nobody else waits); the row has its own.
  const std::vector<BoardFrame> upload = TextUploadFrames("\xFF\xFE\xFF");
  const int connections = 2;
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
  Fake(uart);
  LineInstaller uart_in(uart);
  SendCommand(33);
  const auto failure = LastFrameFailure();
  ASSERT_TRUE(failure);
  EXPECT_EQ(failure->device, Url("rfc2217", server));
  EXPECT_EQ(failure->step, LinkStep::LineSettings);
  EXPECT_EQ(failure->detail, "the server refused 1200 8N1: it set 9600 baud");
  server.Stop();
  std::lock_guard<std::mutex> lock(rfc.m);
  EXPECT_TRUE(rfc.data.empty());
}

// Each way a server can fail is a failed frame with its cause, within the line's own limits
// (3 s to connect, 2 s for the settings, 5 s for a busy port), on the fake clock; none is
// taken for sent.
TEST_F(ServerLineTest, FailuresNameTheirCauseWithinTheLimits) {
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
  // A server that turns every client away at once (busy with another), as ser2net does.
  Server dropper;
  dropper.Run([](int c) {
    const char busy[] = "Port already in use\r\n";
    (void)!send(c, busy, sizeof busy - 1, MSG_NOSIGNAL);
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
    std::chrono::milliseconds limit;
  };
  const std::vector<Case> cases = {
      {"socket://127.0.0.1:" + std::to_string(closed_port), ECONNREFUSED, LinkStep::Connect, "",
       100ms},
      {Url("rfc2217", silent), ETIMEDOUT, LinkStep::LineSettings,
       "the server did not take up RFC 2217 within 2000 ms", 2000ms},
      {Url("socket", dropper), EBUSY, LinkStep::Connect,
       "the server turns the connection away: it is busy with another client", 5000ms},
      {Url("socket", full), ETIMEDOUT, LinkStep::Connect, "no answer within 3000 ms", 3000ms},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    Name(c.url);
    PortLine uart;
    Fake(uart);
    LineInstaller uart_in(uart);
    const auto start = clock_.Now();
    SendCommand(33);
    const auto took = Elapsed(start);
    const auto failure = LastFrameFailure();
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->port, 1);
    EXPECT_EQ(failure->device, c.url);
    EXPECT_EQ(failure->error, c.error) << failure->detail;
    EXPECT_EQ(failure->step, c.step);
    EXPECT_EQ(failure->detail, c.detail);
    EXPECT_LE(took, c.limit + 100ms);
  }
  for (int f : fillers) close(f);
}

// Servers that send what no server should: each frame still ends within the limits with a
// clear status, and one that only answers slowly, a byte at a time, is served.
TEST_F(ServerLineTest, HostileServersEndWithinTheLimits) {
  auto send_all = [](int c, const Bytes& b) { (void)!send(c, b.data(), b.size(), MSG_NOSIGNAL); };
  // Sends its bytes, again and again, until the client goes.
  auto endless = [&](Server& s, Bytes once, Bytes again) {
    s.Run([&s, once, again, send_all](int c) {
      send_all(c, once);
      const auto until = std::chrono::steady_clock::now() + 30s;
      while (std::chrono::steady_clock::now() < until) {
        pollfd p{c, POLLIN, 0};
        if (poll(&p, 1, 0) > 0) {
          uint8_t b[512];
          if (recv(c, b, sizeof b, MSG_DONTWAIT) == 0) break;
        }
        if (send(c, again.data(), again.size(), MSG_NOSIGNAL | MSG_DONTWAIT) < 0 && errno != EAGAIN)
          break;
      }
    });
  };
  const Bytes accepted{255, 253, 0, 255, 253, 44};
  Server garbage, endless_sub, flood, slow, reset, deaf;
  endless(garbage, {}, {1, 2, 3, 0x55, 0xAA, 255, 241});
  endless(endless_sub, {255, 253, 0, 255, 253, 44, 255, 250, 44, 101}, {0, 1, 2});
  endless(flood, accepted, Bytes(512, 255));
  // Right answers, a byte at a time.
  Rfc2217Server rfc;
  slow.Run([&](int c) {
    Bytes answer = accepted;
    for (const Bytes& body :
         std::vector<Bytes>{{1, 0, 0, 4, 176}, {2, 8}, {3, 1}, {4, 1}, {5, 1}}) {
      const Bytes sub = telnet::ComPortSub(static_cast<uint8_t>(body[0] + 100),
                                           Bytes(body.begin() + 1, body.end()));
      answer.insert(answer.end(), sub.begin(), sub.end());
    }
    const int one = 1;
    setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    for (uint8_t b : answer) {
      send_all(c, {b});
      std::this_thread::sleep_for(200us);
    }
    slow.ReadUntilClosed(c, [](const uint8_t*, size_t) {});
  });
  // Takes five bytes of the frame, then (well after the connection's first moment, when a
  // server turns a client away) resets the connection.
  reset.Run([&](int c) {
    uint8_t b[5];
    size_t n = 0;
    for (int i = 0; i < 400 && n < sizeof b; ++i) {
      pollfd p{c, POLLIN, 0};
      if (poll(&p, 1, 5) > 0) {
        const ssize_t r = recv(c, b + n, sizeof b - n, 0);
        if (r <= 0) break;
        n += static_cast<size_t>(r);
      }
    }
    std::this_thread::sleep_for(300ms);
    linger l{1, 0};
    setsockopt(c, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  });
  // A raw server that never reads, with the smallest receive window.
  const int tiny = 1;
  setsockopt(deaf.fd(), SOL_SOCKET, SO_RCVBUF, &tiny, sizeof tiny);
  std::atomic<bool> deaf_done{false};
  deaf.Run([&](int) {
    while (!deaf_done) std::this_thread::sleep_for(5ms);
  });

  struct Case {
    std::string url;
    bool upload;
    int error;  // 0: sent; -1: a reset (ECONNRESET or EPIPE)
    LinkStep step;
    const char* detail;
  };
  const std::vector<Case> cases = {
      {Url("rfc2217", garbage), false, ETIMEDOUT, LinkStep::LineSettings,
       "the server did not take up RFC 2217 within 2000 ms"},
      {Url("rfc2217", endless_sub), false, ETIMEDOUT, LinkStep::LineSettings,
       "the server did not confirm 1200 8N1 within 2000 ms"},
      {Url("rfc2217", flood), false, ETIMEDOUT, LinkStep::LineSettings,
       "the server did not confirm 1200 8N1 within 2000 ms"},
      {Url("rfc2217", slow), false, 0, LinkStep::Send, ""},
      {Url("socket", reset), true, -1, LinkStep::Connection, ""},
      {Url("socket", deaf), true, ETIMEDOUT, LinkStep::Send,
       "the server did not take the frame within 2000 ms"},
  };
  const std::string text = dir_ + "/napis.txt";
  std::ofstream(text, std::ios::binary) << std::string(1016, 'x');
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    Name(c.url);
    PortLine uart;
    Fake(uart);
    LineInstaller uart_in(uart);
    const auto start = clock_.Now();
    if (c.upload) {
      SendTextFile(text);
    } else {
      SendCommand(33);
      DrainLine();
    }
    const auto took = Elapsed(start);
    const auto failure = LastFrameFailure();
    if (c.error == 0) {
      EXPECT_FALSE(failure) << failure->detail;
      continue;
    }
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->step, c.step) << failure->detail;
    if (c.error > 0) {
      EXPECT_EQ(failure->error, c.error) << failure->detail;
      EXPECT_EQ(failure->detail, c.detail);
    } else {
      EXPECT_TRUE(failure->error == ECONNRESET || failure->error == EPIPE) << failure->detail;
    }
    // The upload's 128 blocks take 14.4 s on the line; a server that takes its bytes ever
    // more slowly holds each block up to its limit (2 s), and the upload's end as well.
    EXPECT_LE(took, c.upload ? 14500ms + 4200ms : 2100ms) << failure->detail;
  }
  deaf_done = true;
}

// A frame that sent nothing yet and is turned away (a server with another client, as ser2net
// says "Port already in use") is asked again while the lock limit lasts.
TEST_F(ServerLineTest, ATurnedAwayFrameIsAskedAgain) {
  Server server;
  std::atomic<int> seen{0};
  Bytes got;
  std::mutex m;
  server.Run([&](int c) {
    if (++seen <= 3) {  // turned away, as ser2net does: a word, and closed at once
      const char busy[] = "Port already in use\r\n";
      (void)!send(c, busy, sizeof busy - 1, MSG_NOSIGNAL);
      return;
    }
    server.ReadUntilClosed(c, [&](const uint8_t* d, size_t n) {
      std::lock_guard<std::mutex> lock(m);
      got.insert(got.end(), d, d + n);
    });
  });
  Name(Url("socket", server));
  PortLine uart;
  Fake(uart);
  LineInstaller uart_in(uart);
  SendCommand(35);
  EXPECT_FALSE(LastFrameFailure()) << LastFrameFailure()->detail;
  server.StopAfter(4);
  std::lock_guard<std::mutex> lock(m);
  EXPECT_EQ(got, Of(CommandFrameOf(35)));
}

// One whole frame on the line, as the board link sends it, and its pause on the fake clock.
void SendOne(Line& line, const BoardFrame& bytes, FakeClock& clock, bool check = true) {
  if (line.SetUp(HoldWait::Wait) != LineReady::Ready) return;
  const auto first = line.Send({FrameKind::TextBlock, 128, bytes});
  line.Release();
  if (!first) return;
  clock.Advance(HandOverOf(*first, 10) + 30ms - clock.Now());  // the pause
  if (check) line.CheckAfterPause();
}

const BoardFrame kBlock = TextBlockFrameOf(128, reinterpret_cast<const uint8_t*>("abcdefgh"), 8);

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
    std::this_thread::sleep_for(300ms);  // well after the first moment of the connection
    linger l{1, 0};
    setsockopt(c, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  });
  Name(Url("socket", server));
  SerialServerLine line;
  Fake(line);
  line.Open(1);
  ASSERT_TRUE(line.BeginMessage(HoldWait::Wait));
  SendOne(line, kBlock, clock_);
  // The server resets the connection once it has the block (the test waits for its
  // thread): found out at the end of the pause, or else by the next block before it goes.
  for (int i = 0; i < 5000 && server.Served() < 1; ++i) std::this_thread::sleep_for(1ms);
  ASSERT_EQ(server.Served(), 1);
  if (!line.Failure()) {
    EXPECT_EQ(line.SetUp(HoldWait::Wait), LineReady::Failed);
  }
  const auto failure = line.Failure();
  ASSERT_TRUE(failure);
  EXPECT_EQ(failure->device, Url("socket", server));
  EXPECT_EQ(failure->step, LinkStep::Connection);
  EXPECT_EQ(failure->detail, "the server closed it");
  EXPECT_TRUE(failure->error == ECONNRESET || failure->error == EPIPE) << failure->error;
  line.Release();
  line.EndMessage();
  EXPECT_EQ(got, 11u);
  EXPECT_EQ(line.Connections(), 1);
}

// Two senders on this machine to one server port take turns frame by frame.
TEST_F(ServerLineTest, FramesOfTwoSendersTakeTurns) {
  Server server;
  server.Run([&](int c) { server.ReadUntilClosed(c, [](const uint8_t*, size_t) {}); });
  Name(Url("socket", server));
  SerialServerLine editor, tool;
  Fake(editor);
  Fake(tool);
  tool.SetLimits(100ms, 3000ms, 2000ms);
  editor.Open(1);
  tool.Open(1);
  ASSERT_EQ(editor.SetUp(HoldWait::Wait), LineReady::Ready);
  EXPECT_EQ(editor.SetUp(HoldWait::NoWait), LineReady::Ready) << "the frame's own hold";
  EXPECT_EQ(tool.SetUp(HoldWait::NoWait), LineReady::Busy);
  ASSERT_TRUE(tool.Failure());
  EXPECT_EQ(tool.Failure()->step, LinkStep::Lock);
  ASSERT_EQ(tool.SetUp(HoldWait::Wait), LineReady::Failed);
  EXPECT_EQ(tool.Failure()->step, LinkStep::Lock);
  EXPECT_EQ(tool.Failure()->detail, "the lock file " + tool.LockPath() + " is held");
  EXPECT_EQ(editor.Connections() + tool.Connections(), 1);
  editor.Release();
  EXPECT_EQ(tool.SetUp(HoldWait::Wait), LineReady::Ready);
  tool.Release();
}

// An upload keeps its connection and the line from block to block only while nobody else
// waits: at the end of the pause in which another program marked itself waiting, it lets go,
// and its next block connects again once the other's frame is done.
TEST_F(ServerLineTest, AnUploadLetsGoAtTheEndOfItsPauseForAWaiter) {
  Server server;
  server.Run([&](int c) { server.ReadUntilClosed(c, [](const uint8_t*, size_t) {}); });
  Name(Url("socket", server));
  SerialServerLine upload;
  Fake(upload);
  upload.Open(1);
  ASSERT_TRUE(upload.BeginMessage(HoldWait::Wait));
  SendOne(upload, kBlock, clock_);
  SendOne(upload, kBlock, clock_);
  ASSERT_FALSE(upload.Failure());
  EXPECT_EQ(upload.Connections(), 1);
  const int other = open(upload.LockPath().c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(other, 0);
  EXPECT_NE(flock(other, LOCK_EX | LOCK_NB), 0);  // held across the pause
  // Another program waits.
  struct flock mark {};
  mark.l_type = F_RDLCK;
  mark.l_whence = SEEK_SET;
  mark.l_len = 1;
  ASSERT_EQ(fcntl(other, F_OFD_SETLK, &mark), 0);
  SendOne(upload, kBlock, clock_);
  EXPECT_FALSE(upload.Failure());
  EXPECT_EQ(flock(other, LOCK_EX | LOCK_NB), 0);  // let go at the end of the pause
  mark.l_type = F_UNLCK;
  fcntl(other, F_OFD_SETLK, &mark);
  // While the other program has the line, the upload's next block waits for it.
  upload.SetLimits(200ms, 3000ms, 2000ms);
  EXPECT_EQ(upload.SetUp(HoldWait::NoWait), LineReady::Busy);
  EXPECT_EQ(upload.SetUp(HoldWait::Wait), LineReady::Failed);
  EXPECT_EQ(upload.Failure()->error, EWOULDBLOCK);
  upload.Release();
  flock(other, LOCK_UN);
  SendOne(upload, kBlock, clock_);
  EXPECT_FALSE(upload.Failure());
  EXPECT_EQ(upload.Connections(), 2);
  upload.EndMessage();
  EXPECT_EQ(flock(other, LOCK_EX | LOCK_NB), 0);  // the upload's end lets go
  close(other);
}

// A kept connection whose server went away between two blocks: the next block finds it out
// before it sends anything and fails the upload (the block before may not have reached the
// line either).
TEST_F(ServerLineTest, AKeptConnectionToAServerThatWentAwayIsFoundOut) {
  auto server = std::make_unique<Server>();
  const uint16_t port = server->port();
  server->Run([&](int c) { server->ReadUntilClosed(c, [](const uint8_t*, size_t) {}); });
  Name("socket://127.0.0.1:" + std::to_string(port));
  SerialServerLine upload;
  Fake(upload);
  upload.Open(1);
  ASSERT_TRUE(upload.BeginMessage(HoldWait::Wait));
  SendOne(upload, TextEndFrameOf(128), clock_);
  ASSERT_FALSE(upload.Failure());
  server.reset();  // the server stops: its connection and its port are gone
  const auto start = clock_.Now();
  EXPECT_EQ(upload.SetUp(HoldWait::Wait), LineReady::Failed);
  ASSERT_TRUE(upload.Failure());
  EXPECT_EQ(upload.Failure()->step, LinkStep::Connection);
  EXPECT_EQ(upload.Failure()->detail, "the server closed it");
  EXPECT_LT(Elapsed(start), 2000ms);
  upload.Release();
  upload.EndMessage();
}

// Another program that waits for a server's line: the mark it sets on the lock file while it
// waits (as ServerLock::Take does), and a try to take the lock itself.
class OtherProgram {
 public:
  explicit OtherProgram(const std::string& lock_path)
      : fd_(open(lock_path.c_str(), O_RDWR | O_CLOEXEC)) {}
  ~OtherProgram() {
    if (fd_ >= 0) close(fd_);
  }
  bool Opened() const { return fd_ >= 0; }
  bool Wait(bool waiting) {
    struct flock mark {};
    mark.l_type = waiting ? F_RDLCK : F_UNLCK;
    mark.l_whence = SEEK_SET;
    mark.l_len = 1;
    return fcntl(fd_, F_OFD_SETLK, &mark) == 0;
  }
  // Whether the line is free: taken and handed back at once.
  bool LineFree() {
    if (flock(fd_, LOCK_EX | LOCK_NB) != 0) return false;
    flock(fd_, LOCK_UN);
    return true;
  }

 private:
  int fd_;
};

// The editor's rows, each with its pause on the fake clock; the pause ends with the check.
class KeptRowsTest : public ServerLineTest {
 protected:
  static constexpr auto kLinger = 1000ms;
  void Keep(SerialServerLine& line) {
    Fake(line);
    line.KeepRows(kLinger);
    line.Open(1);
  }
  // SetUp, the row, Release; the clock at the end of its pause, which is checked unless
  // in_pause runs first (and returns false).
  bool Row(SerialServerLine& line, uint8_t row, const std::function<bool()>& in_pause = {}) {
    if (line.SetUp(HoldWait::NoWait) != LineReady::Ready) return false;
    const auto first = line.Send(RowLineFrame(row, "1.00", "2.00"));
    line.Release();
    if (!first) return false;
    if (in_pause && !in_pause()) return true;
    clock_.Advance(HandOverOf(*first, 10) + 300ms - clock_.Now());
    line.CheckAfterPause();
    return !line.Failure();
  }
  // The editor's key wait while no key comes: the line served at each moment it asks for,
  // until it asks for none or `until` has come.
  void Idle(SerialServerLine& line, std::chrono::nanoseconds until) {
    while (const auto at = line.ServiceAt()) {
      if (*at > until) break;
      if (*at > clock_.Now()) clock_.Advance(*at - clock_.Now());
      line.Service();
    }
    if (until > clock_.Now()) clock_.Advance(until - clock_.Now());
  }
};

// A refresh's rows go on one connection and the line stays this program's between them; once
// idle for its linger the connection is closed and the line is free, with every row at the
// server and nothing failed.
TEST_F(KeptRowsTest, RowsShareOneConnectionUntilTheLinger) {
  RecordingServer server;
  Name(Url("socket", server));
  SerialServerLine editor;
  Keep(editor);
  Bytes rows;
  for (uint8_t r = 1; r <= 5; ++r) {
    ASSERT_TRUE(Row(editor, r)) << int{r};
    const BoardFrame f = RowFrameOf(r, "1.00", "2.00");
    rows.insert(rows.end(), f.begin(), f.end());
  }
  EXPECT_EQ(editor.Connections(), 1);
  OtherProgram other(editor.LockPath());
  ASSERT_TRUE(other.Opened());
  EXPECT_FALSE(other.LineFree());
  EXPECT_TRUE(editor.Source().Valid());
  EXPECT_EQ(editor.SourceWants() & kInput, kInput);
  // Served every look while idle; still kept just before the linger's end.
  const auto idle = clock_.Now();
  Idle(editor, idle + kLinger - 1ms);
  EXPECT_FALSE(other.LineFree());
  EXPECT_TRUE(editor.ServiceAt());
  EXPECT_LE(*editor.ServiceAt() - clock_.Now(), SerialServerLine::kWaiterLook);
  Idle(editor, idle + kLinger);
  EXPECT_TRUE(other.LineFree());
  EXPECT_FALSE(editor.Source().Valid());
  EXPECT_FALSE(editor.ServiceAt());
  EXPECT_FALSE(editor.Failure());
  const std::vector<Bytes> per_connection = server.Connections(1);
  ASSERT_EQ(per_connection.size(), 1u);
  EXPECT_EQ(per_connection[0], rows);
}

// Rows over RFC 2217 negotiate once for the whole refresh.
TEST_F(KeptRowsTest, Rfc2217RowsNegotiateOnce) {
  Server server;
  Rfc2217Server rfc;
  server.Run([&](int c) { rfc.Serve(server, c); });
  Name(Url("rfc2217", server));
  SerialServerLine editor;
  Keep(editor);
  for (uint8_t r = 1; r <= 3; ++r) ASSERT_TRUE(Row(editor, r)) << editor.Failure()->detail;
  EXPECT_EQ(editor.Connections(), 1);
  editor.Drain();  // the program's end closes it
  server.StopAfter(1);
  std::lock_guard<std::mutex> lock(rfc.m);
  EXPECT_EQ(rfc.data.size(), 3 * 11u);
  EXPECT_EQ(std::count_if(rfc.asked.begin(), rfc.asked.end(),
                          [](const Bytes& b) { return !b.empty() && b[0] == 1; }),
            1);  // the baud rate asked once
}

// Another program that waits: the holder keeps the line through the pause it is in (the
// service meanwhile changes nothing) and lets go at its end, so the other's row goes next;
// idle, it lets go at its next look. The next row then waits its turn (busy, not failed).
TEST_F(KeptRowsTest, AWaiterGetsTheLineAfterThePauseOrAtTheNextLook) {
  Server server;
  server.Run([&](int c) { server.ReadUntilClosed(c, [](const uint8_t*, size_t) {}); });
  Name(Url("socket", server));
  SerialServerLine editor;
  Keep(editor);
  ASSERT_TRUE(Row(editor, 1));
  OtherProgram other(editor.LockPath());
  ASSERT_TRUE(other.Opened());
  ASSERT_TRUE(Row(editor, 2, [&] {
    EXPECT_TRUE(other.Wait(true));
    EXPECT_FALSE(editor.ServiceAt()) << "the pause is the frame's own";
    editor.Service();
    EXPECT_FALSE(other.LineFree()) << "held to the pause's end";
    return true;
  }));
  EXPECT_TRUE(other.LineFree());
  EXPECT_EQ(editor.SetUp(HoldWait::NoWait), LineReady::Busy) << "the waiter goes first";
  editor.Release();
  other.Wait(false);
  clock_.Advance(1s);  // past the hand-over's hold
  // Idle and kept again: a waiter has the line within one look.
  ASSERT_TRUE(Row(editor, 3));
  EXPECT_EQ(editor.Connections(), 2);
  ASSERT_TRUE(other.Wait(true));
  const auto marked = clock_.Now();
  Idle(editor, marked + SerialServerLine::kWaiterLook);
  EXPECT_TRUE(other.LineFree());
  EXPECT_FALSE(editor.Failure());
  other.Wait(false);
}

// The command tool keeps no rows, but its row still holds the server's line through its
// pause, so no other program's frame lands in it; the pause's end closes the connection
// and lets go. A command, which has no pause, lets go at its Release.
TEST_F(KeptRowsTest, AToolsRowHoldsTheLineThroughItsPauseOnly) {
  RecordingServer server;
  Name(Url("socket", server));
  SerialServerLine tool;
  Fake(tool);
  tool.Open(1);
  ASSERT_EQ(tool.SetUp(HoldWait::Wait), LineReady::Ready);
  OtherProgram other(tool.LockPath());
  ASSERT_TRUE(other.Opened());
  ASSERT_TRUE(Row(tool, 1, [&] {
    EXPECT_FALSE(other.LineFree()) << "another frame inside the row's pause";
    return true;
  }));
  EXPECT_TRUE(other.LineFree()) << "the pause is over";
  EXPECT_FALSE(tool.Source().Valid()) << "nothing kept after it";
  ASSERT_EQ(tool.SetUp(HoldWait::Wait), LineReady::Ready);
  ASSERT_TRUE(tool.Send({FrameKind::Command, 5, CommandFrameOf(5)}));
  tool.Release();
  EXPECT_TRUE(other.LineFree()) << "a command keeps nothing";
  EXPECT_FALSE(tool.Failure());
  EXPECT_EQ(tool.Connections(), 2);
}

// The server goes while rows are kept: in a pause, the pause's end fails that row (it may not
// have reached the line); idle, the connection is let go of quietly and the next row
// connects again; a server no longer there fails the row within the limits.
TEST_F(KeptRowsTest, ALostServerIsNoticedWithinTheFrameLimit) {
  auto server = std::make_unique<Server>();
  const uint16_t port = server->port();
  std::atomic<bool> drop{false};
  std::atomic<int> connection{-1};  // the one being served
  auto reset = [](int c) {
    linger l{1, 0};
    setsockopt(c, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    shutdown(c, SHUT_RDWR);
  };
  server->Run([&](int c) {
    connection = c;
    server->ReadUntilClosed(c, [&](const uint8_t*, size_t) {
      if (drop) reset(c);
    });
  });
  Name("socket://127.0.0.1:" + std::to_string(port));
  SerialServerLine editor;
  Keep(editor);
  ASSERT_TRUE(Row(editor, 1));
  drop = true;  // the next row's bytes are the last the server reads
  const auto start = clock_.Now();
  Row(editor, 2, [&] {
    for (int i = 0; i < 200 && server->Served() < 1; ++i) std::this_thread::sleep_for(5ms);
    editor.LetGo();  // as the key wait does when the socket shows the connection gone
    EXPECT_FALSE(editor.Failure()) << "the frame's failure comes at its pause's end";
    return true;
  });
  clock_.Advance(400ms);
  editor.CheckAfterPause();
  ASSERT_TRUE(editor.Failure());
  EXPECT_EQ(editor.Failure()->step, LinkStep::Connection);
  EXPECT_LT(Elapsed(start), 2000ms);
  // Idle: a closed connection is let go of, no frame fails, the next row connects again.
  drop = false;
  ASSERT_TRUE(Row(editor, 2));
  ASSERT_TRUE(Row(editor, 3));
  reset(connection);  // the server resets the connection once row 3's pause is over
  for (int i = 0; i < 200 && server->Served() < 2; ++i) std::this_thread::sleep_for(5ms);
  std::this_thread::sleep_for(20ms);
  editor.Service();
  EXPECT_FALSE(editor.Failure());
  EXPECT_FALSE(editor.Source().Valid());
  drop = false;
  ASSERT_TRUE(Row(editor, 4));
  EXPECT_EQ(editor.Connections(), 3);  // rows 1-2, 2-3, 4
  // The server is gone for good: the next row fails at once, not after the linger.
  server.reset();
  const auto gone = clock_.Now();
  Idle(editor, gone + 10ms);
  EXPECT_FALSE(Row(editor, 5));
  ASSERT_TRUE(editor.Failure());
  EXPECT_LT(Elapsed(gone), 2000ms);
}

// A kept connection's first row turned away by the server (ser2net's "Port already in use")
// is a busy port, asked again, and the rows after it keep the connection that took it.
TEST_F(KeptRowsTest, ATurnedAwayFirstRowIsAskedAgain) {
  Server server;
  std::atomic<int> seen{0};
  Bytes got;
  std::mutex m;
  server.Run([&](int c) {
    if (++seen <= 2) {
      const char busy[] = "Port already in use\r\n";
      (void)!send(c, busy, sizeof busy - 1, MSG_NOSIGNAL);
      return;
    }
    server.ReadUntilClosed(c, [&](const uint8_t* d, size_t n) {
      std::lock_guard<std::mutex> lock(m);
      got.insert(got.end(), d, d + n);
    });
  });
  Name(Url("socket", server));
  SerialServerLine editor;
  Keep(editor);
  // The editor's row does not wait: the turned-away connection is a busy port.
  while (!Row(editor, 7)) {
    ASSERT_TRUE(editor.Failure());
    ASSERT_EQ(editor.Failure()->step, LinkStep::Lock) << editor.Failure()->detail;
    editor.Release();
    clock_.Advance(50ms);
  }
  ASSERT_TRUE(Row(editor, 8));
  editor.Drain();
  server.StopAfter(3);
  std::lock_guard<std::mutex> lock(m);
  Bytes want = Of(RowFrameOf(7, "1.00", "2.00"));
  const BoardFrame eight = RowFrameOf(8, "1.00", "2.00");
  want.insert(want.end(), eight.begin(), eight.end());
  EXPECT_EQ(got, want);
}

// A frame's eleven bytes take their byte times on the remote line: the pause after it runs
// from the hand-over of its last byte, ten byte times after the first, as on a local line.
TEST_F(ServerLineTest, AFrameTakesItsByteTimes) {
  Server server;
  server.Run([&](int c) { server.ReadUntilClosed(c, [](const uint8_t*, size_t) {}); });
  Name(Url("socket", server));
  PortLine uart;
  Fake(uart);
  LineInstaller uart_in(uart);
  auto start = clock_.Now();
  SendCommand(40);
  DrainLine();
  EXPECT_FALSE(LastFrameFailure());
  EXPECT_GE(Elapsed(start), 11 * kLineByteTime);
  // Besides the time the server's acknowledgement takes here in real time.
  EXPECT_LT(Elapsed(start), 11 * kLineByteTime + 60ms);
  // A row: its ten byte times, then its 300 ms pause (the server's settle time inside it).
  clock_.Advance(1s);
  start = clock_.Now();
  SendRow(2, "1.00", "2.00");
  EXPECT_FALSE(LastFrameFailure());
  EXPECT_GE(Elapsed(start), 10 * kLineByteTime + 300ms);
  EXPECT_LT(Elapsed(start), 10 * kLineByteTime + 305ms);
}

}  // namespace
}  // namespace rb
