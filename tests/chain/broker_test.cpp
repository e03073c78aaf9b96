// The broker's URL, the configuration file's permission rule and lines, and the refusal of
// a password over plain mqtt:// to another machine.
#include "chain/broker.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "tests/test_dir.h"

namespace rb {
namespace {

TEST(BrokerUrlTest, Table) {
  struct Case {
    const char* url;
    bool ok;
    bool tls;
    const char* host;
    int port;
    const char* prefix;
  };
  const std::vector<Case> cases = {
      {"mqtt://broker.example/rates", true, false, "broker.example", 1883, "rates"},
      {"mqtts://broker.example/chain/pl", true, true, "broker.example", 8883, "chain/pl"},
      {"mqtt://127.0.0.1:18830/r", true, false, "127.0.0.1", 18830, "r"},
      {"mqtt://[::1]:1884/r", true, false, "::1", 1884, "r"},
      {"mqtt://user:secret@host/r", false, false, "", 0, ""},
      {"mqtt://user@host/r", false, false, "", 0, ""},
      {"mqtt://host", false, false, "", 0, ""},
      {"mqtt://host/", false, false, "", 0, ""},
      {"mqtt://host:/r", false, false, "", 0, ""},
      {"mqtt://host:0/r", false, false, "", 0, ""},
      {"mqtt://host:65536/r", false, false, "", 0, ""},
      {"mqtt://host:12a/r", false, false, "", 0, ""},
      {"mqtt:///r", false, false, "", 0, ""},
      {"mqtt://ho st/r", false, false, "", 0, ""},
      {"mqtt://host/r/#", false, false, "", 0, ""},
      {"mqtt://[::1/r", false, false, "", 0, ""},
      {"tcp://host/r", false, false, "", 0, ""},
  };
  for (const Case& c : cases) {
    std::string why;
    const auto url = ParseBrokerUrl(c.url, why);
    EXPECT_EQ(url.has_value(), c.ok) << c.url << ": " << why;
    if (url && c.ok) {
      EXPECT_EQ(url->tls, c.tls) << c.url;
      EXPECT_EQ(url->host, c.host) << c.url;
      EXPECT_EQ(url->port, c.port) << c.url;
      EXPECT_EQ(url->prefix, c.prefix) << c.url;
    }
    if (!c.ok) {
      EXPECT_FALSE(why.empty()) << c.url;
    }
  }
  std::string why;
  EXPECT_EQ(BrokerUrlText(*ParseBrokerUrl("mqtt://[::1]/r", why)), "mqtt://[::1]:1883/r");
  EXPECT_TRUE(IsBrokerName("mqtts://x/y"));
  EXPECT_FALSE(IsBrokerName("/dev/ttyS0"));
}

TEST(BrokerUrlTest, ARefusedNameIsShownWithoutItsPassword) {
  const struct {
    const char* name;
    const char* shown;
  } cases[] = {
      {"mqtt://office:s3cret@host/r", "mqtt://***@host/r"},
      {"mqtts://office:s3cret@host", "mqtts://***@host"},
      {"mqtt://office:se/cr@et@host:1883/r", "mqtt://***@host:1883/r"},
      {"mqtt://:s3cret@[::1]/r", "mqtt://***@[::1]/r"},
      {"mqtt://host/r", "mqtt://host/r"},
      {"/dev/ttyS0", "/dev/ttyS0"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(BrokerNameShown(c.name), c.shown) << c.name;
  }
}

TEST(BrokerUrlTest, PasswordOnlyOverTlsOrToThisMachine) {
  BrokerConfig config;
  config.username = "office";
  config.password = "s3cret";
  std::string why;
  for (const char* host : {"localhost", "127.0.0.1", "127.1.2.3", "::1"}) {
    BrokerUrl url{false, host, 1883, "r"};
    EXPECT_FALSE(RefusalOf(url, config)) << host;
  }
  for (const char* host : {"10.0.0.1", "broker.example", "127.0.0.1.example", "128.0.0.1"}) {
    BrokerUrl url{false, host, 1883, "r"};
    EXPECT_TRUE(RefusalOf(url, config)) << host;
    url.tls = true;
    EXPECT_FALSE(RefusalOf(url, config)) << host;
  }
  config.password.clear();
  EXPECT_FALSE(RefusalOf(BrokerUrl{false, "10.0.0.1", 1883, "r"}, config));
}

class BrokerConfigTest : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = MakeTestDir("brokerconf"); }
  void TearDown() override {
    unsetenv("RATEBOARD_MQTT_CONFIG");
    RemoveTestDir(dir_);
  }
  std::string Write(const std::string& text, mode_t mode) {
    const std::string path = dir_ + "/mqtt.conf";
    unlink(path.c_str());
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    EXPECT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    close(fd);
    chmod(path.c_str(), mode);
    return path;
  }
  std::string dir_;
};

TEST_F(BrokerConfigTest, ReadsKeysFromTheNamedFile) {
  const std::string path = Write(
      "# head office\nusername = office\npassword =  pa ss=word \ncafile=/etc/ca.pem\n"
      "keepalive = 30\n",
      0600);
  setenv("RATEBOARD_MQTT_CONFIG", path.c_str(), 1);
  std::string why;
  const auto config = ReadBrokerConfig(why);
  ASSERT_TRUE(config) << why;
  EXPECT_EQ(config->username, "office");
  EXPECT_EQ(config->password, "pa ss=word");
  EXPECT_EQ(config->cafile, "/etc/ca.pem");
  EXPECT_EQ(config->keepalive, 30);
  EXPECT_EQ(config->path, path);
}

TEST_F(BrokerConfigTest, RefusedWhenOthersMayReadItOrALineIsWrong) {
  std::string why;
  for (const mode_t mode : {0640, 0604, 0620, 0666}) {
    const std::string path = Write("username = a\npassword = secret-word\n", mode);
    EXPECT_FALSE(ReadBrokerConfigFile(path, why)) << std::oct << mode;
    EXPECT_NE(why.find("other users"), std::string::npos) << why;
    EXPECT_EQ(why.find("secret-word"), std::string::npos) << "the password in " << why;
  }
  const std::vector<std::string> bad = {
      "password secret-word\n",             // no "="
      "pasword = secret-word\n",            // unknown key
      "username = a\nsecret=word\n",        // a password on a line of its own
      "password = secret-word\n",           // no username
      "username = a\ncertfile = /c.pem\n",  // no keyfile
      "keepalive = 2\n",                    // too short
  };
  for (const std::string& text : bad) {
    const std::string path = Write(text, 0600);
    EXPECT_FALSE(ReadBrokerConfigFile(path, why)) << text;
    EXPECT_EQ(why.find("secret"), std::string::npos) << "the password in " << why;
  }
  setenv("RATEBOARD_MQTT_CONFIG", (dir_ + "/missing").c_str(), 1);
  EXPECT_FALSE(ReadBrokerConfig(why));
}

TEST_F(BrokerConfigTest, WhatIsNoPlainFileIsRefusedUnopened) {
  // A FIFO (or a device: a serial port's open alone raises its modem lines) named as the
  // file, directly or by a symbolic link: refused without being opened.
  const std::string fifo = dir_ + "/fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const std::string link = dir_ + "/link.conf";
  ASSERT_EQ(symlink(fifo.c_str(), link.c_str()), 0);
  const int watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_GE(watch, 0);
  ASSERT_GE(inotify_add_watch(watch, fifo.c_str(), IN_OPEN), 0);
  for (const std::string& path : {fifo, link}) {
    std::string why;
    EXPECT_FALSE(ReadBrokerConfigFile(path, why)) << path;
    EXPECT_NE(why.find("not a plain file"), std::string::npos) << why;
  }
  char events[4096];
  EXPECT_LT(read(watch, events, sizeof events), 0) << "the FIFO was opened";
  close(watch);
}

}  // namespace
}  // namespace rb
