// The Telnet / RFC 2217 codec both ends of a serial server's line use: what a server may send
// back, read whole or a byte at a time, and what the client asks.
#include "platform/telnet.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace rb::telnet {
namespace {

using Bytes = std::vector<uint8_t>;

// RFC 2217 numbers a server's answers 100 above the client's commands, so SET-BAUDRATE, 1, comes
// back as 101. The sum is an int, hence the cast.
Bytes Answer(uint8_t command, const Bytes& value) {
  return ComPortSub(static_cast<uint8_t>(command + kServerOffset), value);
}

// The parts keep their order, which the cases rely on: an answer put after GoodServer() comes
// later and replaces the earlier one.
Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// A server's whole answer to the opening and the settings, as ser2net sends it.
Bytes GoodServer(uint32_t baud = 1200) {
  // The two DOs accept binary and the COM port option; the settings follow. The baud rate goes as
  // four bytes, highest first: 1200 is 0, 0, 4, 176. Flow control, DTR and RTS share one command,
  // so they take three answers.
  return Cat(
      {{kIac, kDo, kOptBinary, kIac, kDo, kOptComPort},
       Answer(kSetBaudrate, {static_cast<uint8_t>(baud >> 24), static_cast<uint8_t>(baud >> 16),
                             static_cast<uint8_t>(baud >> 8), static_cast<uint8_t>(baud)}),
       Answer(kSetDatasize, {8}),
       Answer(kSetParity, {kParityNone}),
       Answer(kSetStopsize, {kStopOne}),
       Answer(kSetControl, {kNoFlowControl}),
       Answer(kSetControl, {kDtrOn}),
       Answer(kSetControl, {kRtsOff}),
       Answer(kSetLinestateMask, {kShiftEmpty})});
}

// What the client says of itself after all the bytes, copied out so that both ways of reading can
// be held against the same row.
struct Outcome {
  bool accepted, refused, confirmed, reports;
  std::string wrong, refusal;
  Bytes reply;
  size_t ignored;
};

// A new client for each call, so nothing learned from one case reaches the next.
Outcome Feed(const Bytes& from_server, bool byte_by_byte) {
  ComPortClient c;
  Bytes reply;
  if (byte_by_byte) {
    // Every sequence is cut at every point, even between IAC and its command, so the client has to
    // keep its place from one Take to the next. Replies must be added to the buffer, not written
    // over it.
    for (uint8_t b : from_server) c.Take(&b, 1, reply);
  } else {
    c.Take(from_server.data(), from_server.size(), reply);
  }
  return {c.Accepted(), c.Refused(), c.Confirmed(), c.ReportsLineState(),
          c.Wrong(),    c.Refusal(), reply,         c.Ignored()};
}

TEST(ComPortClientTest, WhatAServerSendsBackReadWholeOrByteByByte) {
  struct Case {
    const char* name;
    Bytes bytes;
    // confirmed means that the settings were answered, not that they are the ones asked for: the
    // 9600 baud row is confirmed and wrong at once. With only the baud rate answered, as in the
    // FFh row, it stays false.
    bool accepted, refused, confirmed;
    std::string wrong;  // part of the refusal or of the wrong setting
    Bytes reply;
  };
  // The "7 data bits" and "DTR off" rows first send the good value and then a bad one, so the last
  // answer must count. In the FFh row the value 0, 0, 255, 255 is 255 * 256 + 255 = 65535 baud;
  // were the doubling not undone, the number would differ.
  const Case cases[] = {
      {"the board's settings", GoodServer(), true, false, true, "", {}},
      {"binary offered by the server too",
       Cat({{kIac, kWill, kOptBinary}, GoodServer()}),
       true,
       false,
       true,
       "",
       {kIac, kDo, kOptBinary}},
      {"another baud rate", GoodServer(9600), true, false, true, "9600 baud", {}},
      {"7 data bits",
       Cat({GoodServer(), Answer(kSetDatasize, {7})}),
       true,
       false,
       true,
       "7 data bits",
       {}},
      {"DTR off",
       Cat({GoodServer(), Answer(kSetControl, {kDtrOff})}),
       true,
       false,
       true,
       "DTR off",
       {}},
      {"no binary",
       {kIac, kDont, kOptBinary, kIac, kDo, kOptComPort},
       false,
       true,
       false,
       "refuses binary",
       {}},
      {"no RFC 2217",
       {kIac, kDo, kOptBinary, kIac, kDont, kOptComPort},
       false,
       true,
       false,
       "does not offer RFC 2217",
       {}},
      {"echo and terminal type declined, suppress-go-ahead taken",
       {kIac, kWill, 1, kIac, kDo, 24, kIac, kDo, kOptSga},
       false,
       false,
       false,
       "",
       {kIac, kDont, 1, kIac, kWont, 24, kIac, kWill, kOptSga}},
      {"an FFh baud byte doubled inside the subnegotiation",
       Cat({{kIac, kDo, kOptBinary, kIac, kDo, kOptComPort},
            ComPortSub(kSetBaudrate + kServerOffset, {0, 0, 0xFF, 0xFF})}),
       true,
       false,
       false,
       "65535 baud",
       {}},
      {"garbage and two-byte commands only",
       {1, 2, 3, kIac, 241, kIac, 249, 0xFF, 0xFF, 7},
       false,
       false,
       false,
       "",
       {}},
      {"a subnegotiation that never ends",
       Cat({{kIac, kSb, kOptComPort, 101}, Bytes(5000, 1)}),
       false,
       false,
       false,
       "",
       {}},
      {"a subnegotiation of another option",
       {kIac, kSb, 24, 1, kIac, kSe},
       false,
       false,
       false,
       "",
       {}},
      {"an empty and a short subnegotiation",
       {kIac, kSb, kIac, kSe, kIac, kSb, kOptComPort, kIac, kSe},
       false,
       false,
       false,
       "",
       {}},
  };
  for (const Case& c : cases) {
    for (bool by_byte : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (by_byte ? ", byte by byte" : ", whole"));
      const Outcome o = Feed(c.bytes, by_byte);
      EXPECT_EQ(o.accepted, c.accepted);
      EXPECT_EQ(o.refused, c.refused);
      EXPECT_EQ(o.confirmed, c.confirmed);
      // A refusal and a wrong setting are kept in separate texts; the row's one string is compared
      // with whichever applies.
      const std::string said = o.refused ? o.refusal : o.wrong;
      // An empty string is found in any text, so a row that expects no complaint needs the
      // equality check.
      if (c.wrong.empty()) {
        EXPECT_EQ(said, "");
      } else {
        EXPECT_NE(said.find(c.wrong), std::string::npos) << said;
      }
      EXPECT_EQ(o.reply, c.reply);
    }
  }
}

TEST(ComPortClientTest, AnIacFloodIsDataThatIsCountedAndDropped) {
  const Bytes flood(100000, kIac);  // 50000 data bytes FFh
  const Outcome o = Feed(flood, false);
  EXPECT_FALSE(o.accepted);
  EXPECT_TRUE(o.reply.empty());
  // Two IACs in a row stand for one data byte of 255, so 100000 bytes read make 50000; the even
  // length leaves no half pair at the end.
  EXPECT_EQ(o.ignored, 50000u);
}

// A server repeating WILL and DO without end gets one answer to each option, not one to every
// request (which sent back half of everything such a server sent, as fast as it came).
TEST(ComPortClientTest, RepeatedNegotiationIsAnsweredOnce) {
  Bytes flood;
  for (int i = 0; i < 10000; ++i) {
    // Five requests of three bytes, 150000 bytes in all over the rounds; one answer to each would
    // send back as many.
    flood.insert(flood.end(), {kIac, kWill, kOptComPort, kIac, kDo, kOptSga, kIac, kDo, 1, kIac,
                               kWill, 1, kIac, kDo, kOptComPort});
  }
  ComPortClient c;
  Bytes reply;
  // The answers stand in the order of the first round. The fifth request, DO for the COM port,
  // gets none, as it only agrees to the WILL that Opening() sends.
  c.Take(flood.data(), flood.size(), reply);
  // WILL SGA, WONT ECHO, DONT COM-PORT-OPTION (a server's own COM port request), DONT ECHO.
  EXPECT_EQ(reply, (Bytes{kIac, kDont, kOptComPort, kIac, kWill, kOptSga, kIac, kWont, 1, kIac,
                          kDont, 1}));
  // Declining what the server offers is not the same as being refused by it: no DONT has come from
  // the server here.
  EXPECT_FALSE(c.Refused());
}

TEST(ComPortClientTest, LineStateCountsOnlyAfterAFrameWasSent) {
  ComPortClient c;
  Bytes reply;
  // 0x20 leaves the kShiftEmpty bit clear, so the report says that the last byte is still going
  // out.
  const Bytes busy = Answer(kNotifyLinestate, {0x20});
  c.Take(busy.data(), busy.size(), reply);
  // A report from before the frame says nothing about that frame, so it is dropped until
  // ExpectLineState() is called.
  EXPECT_FALSE(c.LineState());
  c.ExpectLineState();
  c.Take(busy.data(), busy.size(), reply);
  // ASSERT, since the next line dereferences the state.
  ASSERT_TRUE(c.LineState());
  EXPECT_EQ(*c.LineState() & kShiftEmpty, 0);
}

TEST(TelnetTest, WhatTheClientAsksAndDataEscaped) {
  EXPECT_EQ(ComPortClient::Opening(),
            (Bytes{kIac, kWill, kOptBinary, kIac, kDo, kOptBinary, kIac, kWill, kOptComPort}));
  const Bytes asks = ComPortClient::SettingsRequest();
  // 4 * 256 + 176 = 1200 baud.
  const Bytes baud = ComPortSub(kSetBaudrate, {0, 0, 4, 176});
  // Only the start of the request is compared: the baud rate has to come first, and the settings
  // after it are not checked here.
  EXPECT_EQ(Bytes(asks.begin(), asks.begin() + static_cast<long>(baud.size())), baud);
  Bytes data;
  const uint8_t frame[] = {1, 0xFF, 2};
  // A lone 255 would be read as the start of a command, so it is sent twice and three bytes become
  // four.
  AppendData(data, frame, sizeof frame);
  EXPECT_EQ(data, (Bytes{1, 0xFF, 0xFF, 2}));
  // The decoder gives the same back.
  Decoder d;
  Bytes back;
  for (uint8_t b : data) {
    const Event e = d.Take(b);
    // Four bytes go in and three come back: the first 255 of the pair is no data yet, and the
    // second gives the one byte.
    if (e.kind == Event::Kind::Data) back.push_back(e.byte);
  }
  EXPECT_EQ(back, Bytes(frame, frame + sizeof frame));
}

}  // namespace
}  // namespace rb::telnet
