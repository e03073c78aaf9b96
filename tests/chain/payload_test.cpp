// The chain's payloads and topics: each form written and read back, the frames built from
// them byte for byte, and a table of payloads the strict reading refuses.
#include "chain/payload.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "boardlink/boardlink.h"

namespace rb {
namespace {

TEST(PayloadTest, RowRoundTripAndFrame) {
  const RowPayload row{14, "  4.15 ", "  4.20."};
  const std::string text = EncodeRow(row);
  EXPECT_EQ(text, "rateboard/1 row 14 buy=\"  4.15 \" sell=\"  4.20.\"");
  std::string why;
  const auto back = DecodeRow(text, 14, why);
  ASSERT_TRUE(back) << why;
  EXPECT_EQ(back->buy, row.buy);
  EXPECT_EQ(back->sell, row.sell);
  const BoardFrame want{13, 15, 15, 20, 1, 5, 15, 15, 20, 2, 16};
  EXPECT_EQ(FrameOf(*back), want);
  EXPECT_TRUE(RowFrameIsSound(FrameOf(*back)));
  // The topic names another row than the payload.
  EXPECT_FALSE(DecodeRow(text, 13, why));
  EXPECT_EQ(why, "row number not the topic's");
}

TEST(PayloadTest, MessageKeepsEveryByte) {
  std::string bytes;
  for (int b = 0; b < 256; ++b) bytes += static_cast<char>(b);
  bytes += "Kurs dnia: 100% EUR";
  const std::string text = EncodeMessage(MessagePayload{bytes});
  for (const char c : text.substr(text.find("text=") + 5)) {
    EXPECT_TRUE(c > 0x20 && c < 0x7F) << "byte " << int(static_cast<uint8_t>(c)) << " unescaped";
  }
  std::string why;
  const auto back = DecodeMessage(text, why);
  ASSERT_TRUE(back) << why;
  EXPECT_EQ(back->bytes, bytes);
  EXPECT_EQ(EncodeMessage(MessagePayload{""}), "rateboard/1 message length=0 text=");
  EXPECT_TRUE(DecodeMessage("rateboard/1 message length=0 text=", why));
  EXPECT_TRUE(DecodeMessage("rateboard/1 message length=1 text=%0a", why)) << "lower-case hex";
}

TEST(PayloadTest, PlainMessagesAndStatuses) {
  std::string why;
  const auto c = DecodeCommand(EncodeCommand({33, 1766656200123}), why);
  ASSERT_TRUE(c) << why;
  EXPECT_EQ(c->command, 33);
  EXPECT_EQ(c->at_ms, 1766656200123);
  EXPECT_EQ(FrameOf(*c), CommandFrameOf(33));

  const auto s = DecodeSpeed(EncodeSpeed({5, 20, 7}), why);
  ASSERT_TRUE(s) << why;
  EXPECT_EQ(FrameOf(*s), (BoardFrame{127, 130, 5, 20, 0, 0, 0, 0, 0, 0, 131}));

  EXPECT_EQ(EncodeClock({42}), "rateboard/1 clock at=42");
  EXPECT_TRUE(DecodeClock("rateboard/1 clock at=42", why));

  const StatusPayload st{true, 3, 1766656200123, "COM1 /dev/ttyUSB0: \"write\"\x01"};
  const std::string st_text = EncodeStatus(st);
  const auto st_back = DecodeStatus(st_text, why);
  ASSERT_TRUE(st_back) << why << " in " << st_text;
  EXPECT_EQ(st_back->owed, 3u);
  EXPECT_EQ(st_back->failure, "COM1 /dev/ttyUSB0: ?write??");
  EXPECT_FALSE(DecodeStatus("rateboard/1 status offline", why)->online);

  const auto ed = DecodeEditor(EncodeEditor({true, "office-pc rateedit1"}), why);
  ASSERT_TRUE(ed) << why;
  EXPECT_EQ(ed->who, "office-pc rateedit1");
  EXPECT_FALSE(DecodeEditor("rateboard/1 editor offline", why)->online);
}

TEST(PayloadTest, FreshnessWindow) {
  const int64_t now = 1'000'000'000;
  EXPECT_TRUE(IsFresh(now, now));
  EXPECT_TRUE(IsFresh(now - kPlainMessageLifeMs, now));
  EXPECT_FALSE(IsFresh(now - kPlainMessageLifeMs - 1, now));
  EXPECT_FALSE(IsFresh(now + kPlainMessageLifeMs + 1, now));
}

TEST(PayloadTest, MalformedPayloadsAreRefused) {
  struct Case {
    const char* payload;
    const char* kind;
  };
  const std::vector<Case> cases = {
      {"", "row"},
      {"rateboard/2 row 1 buy=\"1\" sell=\"2\"", "row"},
      {"rateboard/1 row 1 buy=\"1\" sell=\"2\" ", "row"},     // more after the end
      {"rateboard/1 row 1 buy=\"1x\" sell=\"2\"", "row"},     // not a rate character
      {"rateboard/1 row 1 buy=\"1\x01\" sell=\"2\"", "row"},  // a control byte
      {"rateboard/1 row 01 buy=\"1\" sell=\"2\"", "row"},     // leading zero
      {"rateboard/1 row 1 buy=\"1\" sell=\"2", "row"},        // not closed
      {"rateboard/1 row 1 sell=\"2\" buy=\"1\"", "row"},      // out of order
      {"rateboard/1 row 1 buy=\"123456789012345678901234567890123\" sell=\"\"", "row"},
      {"rateboard/1 message length=2 text=a", "message"},    // length not the text's
      {"rateboard/1 message length=1 text=%4", "message"},   // escape cut short
      {"rateboard/1 message length=1 text=%G0", "message"},  // not hex
      {"rateboard/1 message length=1 text= ", "message"},    // a bare space
      {"rateboard/1 message length=1017 text=", "message"},  // more than the board takes
      {"rateboard/1 command 41 at=1", "command"},            // the clock has its topic
      {"rateboard/1 command 1 at=1", "command"},             // a row is no command
      {"rateboard/1 command 33", "command"},                 // no time stamp
      {"rateboard/1 command 33 at=-1", "command"},
      {"rateboard/1 speed 256 0 at=1", "speed"},
      {"rateboard/1 speed 1 at=1", "speed"},
      {"rateboard/1 clock at=99999999999999999999", "clock"},
      {"rateboard/1 clock", "clock"},
  };
  for (const Case& c : cases) {
    std::string why;
    const std::string kind = c.kind;
    bool taken = false;
    if (kind == "row") taken = DecodeRow(c.payload, 1, why).has_value();
    if (kind == "message") taken = DecodeMessage(c.payload, why).has_value();
    if (kind == "command") taken = DecodeCommand(c.payload, why).has_value();
    if (kind == "speed") taken = DecodeSpeed(c.payload, why).has_value();
    if (kind == "clock") taken = DecodeClock(c.payload, why).has_value();
    EXPECT_FALSE(taken) << c.payload;
    EXPECT_FALSE(why.empty()) << c.payload;
  }
  std::string why;
  EXPECT_FALSE(DecodeRow(std::string(kMaxPayloadBytes + 1, 'a'), 1, why));
}

TEST(PayloadTest, Topics) {
  std::string why;
  struct Case {
    const char* topic;
    bool ok;
    TopicKind kind;
    int row;
  };
  const std::vector<Case> cases = {
      {"chain/a/row/01", true, TopicKind::Row, 1},
      {"chain/a/row/32", true, TopicKind::Row, 32},
      {"chain/a/row/33", false, TopicKind::Row, 0},
      {"chain/a/row/00", false, TopicKind::Row, 0},
      {"chain/a/row/1", false, TopicKind::Row, 0},
      {"chain/a/row/+1", false, TopicKind::Row, 0},
      {"chain/a/message", true, TopicKind::Message, 0},
      {"chain/a/command", true, TopicKind::Command, 0},
      {"chain/a/clock", true, TopicKind::Clock, 0},
      {"chain/a/speed", true, TopicKind::Speed, 0},
      {"chain/a/editor", true, TopicKind::Editor, 0},
      {"chain/a/status/branch-7_com1", true, TopicKind::Status, 0},
      {"chain/a/status/bad name", false, TopicKind::Status, 0},
      {"chain/ab/row/01", false, TopicKind::Row, 0},
      {"chain/a/rows/01", false, TopicKind::Row, 0},
      {"chain/a", false, TopicKind::Row, 0},
  };
  for (const Case& c : cases) {
    const auto t = ParseTopic("chain/a", c.topic, why);
    EXPECT_EQ(t.has_value(), c.ok) << c.topic;
    if (t && c.ok) {
      EXPECT_EQ(t->kind, c.kind) << c.topic;
      EXPECT_EQ(t->row, c.row) << c.topic;
      EXPECT_EQ(TopicName("chain/a", *t), c.topic);
    }
  }
  EXPECT_TRUE(IsValidPrefix("rates"));
  EXPECT_TRUE(IsValidPrefix("chain/warszawa"));
  for (const char* bad : {"", "/rates", "rates/", "a//b", "a/+/b", "a#", "$SYS/x", "a b"}) {
    EXPECT_FALSE(IsValidPrefix(bad)) << bad;
  }
}

TEST(PayloadTest, LoggableTextEscapesControlBytes) {
  EXPECT_EQ(LoggableText("a\x1b[2J\\"), "a\\x1B[2J\\x5C");
  EXPECT_EQ(LoggableText(std::string(10, 'x'), 4), "xxxx...");
}

}  // namespace
}  // namespace rb
