// A serial server's port name: the URLs taken and refused (without any lookup), and the key
// its lock files are named by, one per server however it is spelt. The same on Linux and,
// cross-built, on Windows (Winsock's lookup).
#include "platform/server_url.h"

#include <gtest/gtest.h>

#ifndef _WIN32
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <cerrno>
#include <cstdint>
#include <string>

#include "platform/net_socket.h"

namespace rb {
namespace {

// Each row goes through IsServerName and ParseServerName, and nothing is looked up, so made-up
// hosts such as tablica.example do for the accepted rows.
TEST(ServerName, TableOfNames) {
  using K = ServerAddress::Kind;
  // In a refused row kind, host and port are only fillers that are not compared; in an accepted
  // row problem is not compared.
  struct Case {
    const char* name;
    bool ok;
    K kind;
    const char* host;
    uint16_t port;
    const char* problem;  // a part of the refusal
  };
  // The port rows sit on both sides of each limit: 1 and 65535 are taken, 0 and 65536 are out of
  // range. Six digits, as in 123456, are refused as "not a number", not as out of range, so the
  // two wordings must stay apart.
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
      {"socket://[1234.5678]:2001", false, K::Raw, "", 0, "not an IPv6 address"},
      {"socket://[::1:2001", false, K::Raw, "", 0, "closing"},
      {"socket://[::1]2001", false, K::Raw, "", 0, "no port"},
      {"socket://[]:2001", false, K::Raw, "", 0, "no host"},
      {"socket://[host]:2001", false, K::Raw, "", 0, "IPv6"},
      {"socket://host:2001/x", false, K::Raw, "", 0, "only HOST:PORT"},
      {"socket://user@host:2001", false, K::Raw, "", 0, "only HOST:PORT"},
      {"socket://ho st:2001", false, K::Raw, "", 0, "not a host name"},
      {"socket://127.0.0.1:\uFF12\uFF10\uFF10\uFF11", false, K::Raw, "", 0, "not a number"},
      {"socket://127.0.0.1:2001 ", false, K::Raw, "", 0, "not a number"},
      {"socket://127.0.0.1:65536", false, K::Raw, "", 0, "out of range"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(IsServerName(c.name));
    const ParsedServerName p = ParseServerName(c.name);
    // ASSERT, because the branch below dereferences the address; a mismatch ends the whole test,
    // and the rows after it are not run.
    ASSERT_EQ(p.address.has_value(), c.ok) << p.problem;
    if (c.ok) {
      EXPECT_EQ(p.address->kind, c.kind);
      EXPECT_EQ(p.address->host, c.host);
      EXPECT_EQ(p.address->port, c.port);
    } else {
      EXPECT_NE(p.problem.find(c.problem), std::string::npos) << p.problem;
    }
  }
  // Device paths are not server names, even when one holds a colon and a digit as the next one
  // does: it has no "://".
  EXPECT_FALSE(IsServerName("/dev/ttyS0"));
  EXPECT_FALSE(IsServerName("/dev/serial/by-id/usb-FTDI:1"));
}

// A host name longer than any the resolver takes is refused before a lookup goes out.
TEST(ServerName, HostNamesAreAtMost253Characters) {
  // One run of letters with no dot, so only the total length is tested here, not the 63 characters
  // DNS allows between dots.
  const std::string longest(253, 'a');
  const ParsedServerName ok = ParseServerName("socket://" + longest + ":2001");
  ASSERT_TRUE(ok.address.has_value()) << ok.problem;
  EXPECT_EQ(ok.address->host, longest);
  // The "a" before the colon makes the host 254 characters, one over the limit.
  const ParsedServerName refused = ParseServerName("socket://" + longest + "a:2001");
  EXPECT_FALSE(refused.address.has_value());
  EXPECT_NE(refused.problem.find("longer than 253"), std::string::npos) << refused.problem;
}

TEST(ServerKeyTest, EverySpellingOfOneServerHasOneKey) {
  // sin_port stays 0, so the port in the key can only come from the second argument.
  auto key4 = [](const char* text, uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    inet_pton(AF_INET, text, &a.sin_addr);
    return EndpointKey(reinterpret_cast<sockaddr*>(&a), port);
  };
  auto key6 = [](const char* text, uint16_t port) {
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    inet_pton(AF_INET6, text, &a.sin6_addr);
    return EndpointKey(reinterpret_cast<sockaddr*>(&a), port);
  };
  EXPECT_EQ(key4("127.0.0.1", 2001), "loopback-2001");
  EXPECT_EQ(key4("127.1.2.3", 2001), "loopback-2001");
  EXPECT_EQ(key6("::1", 2001), "loopback-2001");
  // An IPv4 address mapped into IPv6 is keyed as the plain IPv4 one; otherwise one server reached
  // both ways would get two lock files.
  EXPECT_EQ(key6("::ffff:127.0.0.1", 2001), "loopback-2001");
  EXPECT_EQ(key4("192.0.2.7", 4001), "192.0.2.7-4001");
  EXPECT_EQ(key6("::ffff:192.0.2.7", 4001), "192.0.2.7-4001");
  // Each colon becomes an underscore, so "::" gives two of them; a colon cannot stand in a Windows
  // file name.
  EXPECT_EQ(key6("2001:db8::7", 4001), "2001_db8__7-4001");
  EXPECT_NE(key4("192.0.2.7", 4001), key4("192.0.2.7", 4002));

  // Looked up: the spellings of the loopback host all come to one key.
  for (const char* host : {"127.0.0.1", "127.1", "localhost", "::1"}) {
    // These go through Resolve and not key4, since inet_pton does not take the short form 127.1.
    SCOPED_TRACE(host);
    const Resolved r = Resolve(ServerAddress{ServerAddress::Kind::Raw, host, 2001});
    if (r.endpoints.empty()) continue;  // no IPv6 here
    for (const Endpoint& e : SameServer(r.endpoints)) EXPECT_EQ(e.key, "loopback-2001");
  }
}

#ifndef _WIN32
// A name nobody knows fails its look-up with the name in the words. Looked up in a child
// with a network of its own (loopback only, and down), so that no query leaves this machine.
TEST(ServerNames, AnUnknownHostFailsItsLookUpNamingIt) {
  // The child sends its result back as text through this pipe, because a failed EXPECT in a forked
  // child would not be counted in the parent.
  int out[2];
  ASSERT_EQ(pipe(out), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    close(out[0]);
    // Only the child changes its network. Where this is not permitted, status 77 tells the parent
    // to skip the test.
    if (unshare(CLONE_NEWNET) != 0) _exit(77);
    const Resolved r = Resolve(ServerAddress{ServerAddress::Kind::Raw, "no-such-host.invalid", 1});
    const std::string said =
        (r.endpoints.empty() ? "none " : "some ") + std::to_string(r.error) + " " + r.problem;
    (void)!write(out[1], said.data(), said.size());
    // _exit and not return: returning would let the child carry on with the rest of the test run
    // as a second copy.
    _exit(0);
  }
  // The parent must close its own copy of the write end, or the read loop below would never see
  // the end of the data.
  close(out[1]);
  std::string said;
  char buf[512];
  ssize_t n;
  while ((n = read(out[0], buf, sizeof buf)) > 0) said.append(buf, static_cast<size_t>(n));
  close(out[0]);
  int status = 0;
  // Waited for only after the pipe is drained, so a child with much to write cannot block while
  // the parent waits for it.
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "no network namespace may be made here";
  EXPECT_EQ(said.rfind("none ", 0), 0u) << said;
  // The text is "none", the error number, then the problem; "none 0 " would be a lookup that found
  // nothing yet reported no error.
  EXPECT_EQ(said.find("none 0 "), std::string::npos) << "no error given: " << said;
  EXPECT_NE(said.find("no-such-host.invalid"), std::string::npos) << said;
}
#endif

}  // namespace
}  // namespace rb
