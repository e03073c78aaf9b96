// The chain's topics and payloads: one fixed form each, written and read back strictly.
#include "chain/payload.h"

#include <charconv>

namespace rb {

namespace {

// QuotableOf cuts at this length, and DecodeEditor and DecodeStatus refuse more, so a quoted text
// from the encoders fits when it is read.
constexpr size_t kMaxQuotedBytes = 200;
constexpr std::string_view kHex = "0123456789ABCDEF";

// Tests characters, not the shape of a number: "1,,2" passes. The quote is not among them, so a
// rate made of these characters cannot close its field early.
bool IsRateChar(char c) {
  return (c >= '0' && c <= '9') || c == '-' || c == '.' || c == ',' || c == ' ';
}
// Leaves out the quote, which Quoted takes as the end of a field. Bytes from 0x80 up fail whether
// char is signed (then below 0x20) or unsigned (then above 0x7E).
bool IsQuotableChar(char c) {
  return c >= 0x20 && c <= 0x7E && c != '"' && c != '\\';
}
// Starts at 0x21, so a space must be escaped too, like control bytes, bytes above 0x7E and the
// escape sign itself.
bool IsBareMessageByte(uint8_t c) {
  return c >= 0x21 && c <= 0x7E && c != '%';
}
// Gives 0 to 15, or -1 for any other character, which DecodeMessage must test before it combines
// two digits. Lower case is read too, though kHex writes upper case.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// Reads one payload from its start to its end; the first thing that does not fit stops
// the reading with `why` set, and every later step then fails too.
class Reader {
 public:
  // Fail may run here because at_ and ok_ have their initial values before the body starts. The
  // reader keeps a view and a reference, so the text and `why` must outlive it.
  Reader(std::string_view text, std::string& why) : text_(text), why_(why) {
    if (text.size() > kMaxPayloadBytes) Fail("longer than " + std::to_string(kMaxPayloadBytes));
  }
  bool Ok() const { return ok_; }

  // The exact text next.
  bool Literal(std::string_view s) {
    if (!ok_) return false;
    // substr shortens to what is left, so a payload that ends too soon compares unequal and fails
    // here. at_ moves only past text already matched and so never passes the end, where substr
    // would throw.
    if (text_.substr(at_, s.size()) != s) return Fail("expected \"" + std::string(s) + "\"");
    at_ += s.size();
    return true;
  }
  // A decimal number of 1..19 digits, no sign, no leading zero but for 0 itself.
  bool Number(int64_t low, int64_t high, int64_t& out, std::string_view what) {
    if (!ok_) return false;
    size_t end = at_;
    while (end < text_.size() && text_[end] >= '0' && text_[end] <= '9') ++end;
    const std::string_view digits = text_.substr(at_, end - at_);
    // Eighteen digits stay below the int64_t limit of about 9.2e18, so from_chars cannot overflow
    // and its result needs no check. Refusing a leading zero leaves one spelling per value: "7" is
    // read, "07" is not.
    if (digits.empty() || digits.size() > 18 || (digits.size() > 1 && digits[0] == '0')) {
      return Fail("no " + std::string(what));
    }
    int64_t v = 0;
    std::from_chars(digits.data(), digits.data() + digits.size(), v);
    // `out` is written only after this check, so a failed read leaves the caller's variable as it
    // was.
    if (v < low || v > high) return Fail(std::string(what) + " out of range");
    out = v;
    at_ = end;
    return true;
  }
  // "..." of up to `limit` characters, each accepted by `allowed`.
  bool Quoted(bool (*allowed)(char), size_t limit, std::string& out, std::string_view what) {
    if (!Literal("\"")) return false;
    const size_t close = text_.find('"', at_);
    if (close == std::string_view::npos) return Fail(std::string(what) + " not closed");
    const std::string_view body = text_.substr(at_, close - at_);
    // The length is tested before the characters, so an overlong text is reported as such whatever
    // it holds. An empty body is accepted.
    if (body.size() > limit) return Fail(std::string(what) + " too long");
    for (const char c : body) {
      if (!allowed(c)) return Fail(std::string(what) + " holds a character it may not");
    }
    out.assign(body);
    at_ = close + 1;
    return true;
  }
  // The rest of the payload, as it is.
  std::string_view Rest() {
    // Does not look at ok_: the caller must have checked the earlier steps, as DecodeMessage does.
    const std::string_view rest = text_.substr(at_);
    at_ = text_.size();
    return rest;
  }
  // Needed as the last step, since the other steps look only at what comes next and would let
  // trailing bytes pass.
  bool End() {
    if (!ok_) return false;
    if (at_ != text_.size()) return Fail("more after the end");
    return true;
  }
  bool Fail(std::string why) {
    // Only the first failure sets the reason, so it names the place where reading broke and not a
    // consequence of it.
    if (ok_) why_ = std::move(why);
    ok_ = false;
    return false;
  }

 private:
  std::string_view text_;
  std::string& why_;
  size_t at_ = 0;
  bool ok_ = true;
};

// Does not check that the word ends after `kind`. The caller's next step does that, with a literal
// that starts with a space or, for a kind ending in "=", with the value.
bool Head(Reader& r, std::string_view kind) {
  return r.Literal(kPayloadVersion) && r.Literal(" ") && r.Literal(kind);
}

// A text for a quoted field: what it may not hold becomes "?", cut at the field's limit.
std::string QuotableOf(std::string_view text) {
  std::string out;
  for (const char c : text.substr(0, kMaxQuotedBytes)) out += IsQuotableChar(c) ? c : '?';
  return out;
}

// A negative time would be written with a minus sign, which Number does not read back.
std::string AtText(int64_t at_ms) {
  return " at=" + std::to_string(at_ms);
}

constexpr int64_t kMaxTime = 4'102'444'800'000;  // 2100-01-01, ms since 1970

}  // namespace

// 39 and 91 lie between accepted values but are refused. DecodeCommand filters by this list while
// EncodeCommand does not, so a command added elsewhere must be added here to be read.
bool IsChainCommand(int command) {
  return (command >= 33 && command <= 38) || command == 40 || command == 90 || command == 92 ||
         command == 93;
}

// Checks neither prefix, row nor agent. Row 7 under prefix "ab" gives "ab/row/07", the padded form
// that ParseTopic insists on.
std::string TopicName(std::string_view prefix, const Topic& topic) {
  std::string name(prefix);
  switch (topic.kind) {
    case TopicKind::Row: {
      name += "/row/";
      if (topic.row < 10) name += '0';
      name += std::to_string(topic.row);
      break;
    }
    case TopicKind::Message:
      name += "/message";
      break;
    case TopicKind::Command:
      name += "/command";
      break;
    case TopicKind::Speed:
      name += "/speed";
      break;
    case TopicKind::Clock:
      name += "/clock";
      break;
    case TopicKind::Editor:
      name += "/editor";
      break;
    case TopicKind::Status:
      name += "/status/" + topic.agent;
      break;
  }
  return name;
}

// Empty levels are refused because TopicName adds its own "/" after the prefix, and + and #
// because MQTT reserves them as wildcards in subscriptions.
bool IsValidPrefix(std::string_view prefix) {
  if (prefix.empty() || prefix.size() > kMaxPrefixBytes) return false;
  if (prefix.front() == '/' || prefix.back() == '/') return false;
  if (prefix.find("//") != std::string_view::npos) return false;
  if (prefix.front() == '$') return false;  // the broker's own topics
  for (const char c : prefix) {
    if (c <= 0x20 || c > 0x7E || c == '+' || c == '#') return false;
  }
  return true;
}

// Without "/" among the characters, an agent is a single level below status/, so ParseTopic
// refuses a deeper topic there.
bool IsValidAgentName(std::string_view name) {
  if (name.empty() || name.size() > kMaxAgentNameBytes) return false;
  for (const char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '-' || c == '_' || c == '.';
    if (!ok) return false;
  }
  return true;
}

std::optional<Topic> ParseTopic(std::string_view prefix, std::string_view topic, std::string& why) {
  // The size test comes first: it guarantees at least one character after the separator and keeps
  // the index below in bounds. Testing the "/" as well stops prefix "ab" from matching
  // "abc/clock".
  if (topic.size() <= prefix.size() + 1 || topic.substr(0, prefix.size()) != prefix ||
      topic[prefix.size()] != '/') {
    why = "not under the chain's prefix";
    return std::nullopt;
  }
  const std::string_view rest = topic.substr(prefix.size() + 1);
  Topic t;
  if (rest == "message") {
    t.kind = TopicKind::Message;
  } else if (rest == "command") {
    t.kind = TopicKind::Command;
  } else if (rest == "speed") {
    t.kind = TopicKind::Speed;
  } else if (rest == "clock") {
    t.kind = TopicKind::Clock;
  } else if (rest == "editor") {
    t.kind = TopicKind::Editor;
  } else if (rest.substr(0, 4) == "row/") {
    const std::string_view n = rest.substr(4);
    // Two digits always: 01 .. 32.
    if (n.size() != 2 || n[0] < '0' || n[0] > '9' || n[1] < '0' || n[1] > '9') {
      why = "no row number of two digits";
      return std::nullopt;
    }
    // "07" gives 0 * 10 + 7 = 7. Two digits can also spell numbers outside the chain, such as 99,
    // hence the range test.
    const int row = (n[0] - '0') * 10 + (n[1] - '0');
    if (row < kFirstChainRow || row > kLastChainRow) {
      why = "row number out of range";
      return std::nullopt;
    }
    t.kind = TopicKind::Row;
    t.row = static_cast<uint8_t>(row);
  } else if (rest.substr(0, 7) == "status/" && IsValidAgentName(rest.substr(7))) {
    t.kind = TopicKind::Status;
    t.agent = std::string(rest.substr(7));
  } else {
    why = "no topic of the chain";
    return std::nullopt;
  }
  return t;
}

// Writes both rates unfiltered, so the caller must supply texts that IsRateChar and
// kMaxRateTextBytes allow, or DecodeRow will refuse the result. The row has no padding here: 7,
// not the topic's 07.
std::string EncodeRow(const RowPayload& p) {
  std::string out(kPayloadVersion);
  out += " row " + std::to_string(p.row) + " buy=\"";
  out += p.buy;
  out += "\" sell=\"";
  out += p.sell;
  out += '"';
  return out;
}

std::optional<RowPayload> DecodeRow(std::string_view payload, uint8_t row, std::string& why) {
  Reader r(payload, why);
  RowPayload p;
  int64_t n = 0;
  // The value of the whole expression is dropped on purpose: && stops at the first failure, and
  // the reader remembers it for the Ok() tests below.
  Head(r, "row") && r.Literal(" ") && r.Number(kFirstChainRow, kLastChainRow, n, "row number") &&
      r.Literal(" buy=") && r.Quoted(IsRateChar, kMaxRateTextBytes, p.buy, "buy rate") &&
      r.Literal(" sell=") && r.Quoted(IsRateChar, kMaxRateTextBytes, p.sell, "sell rate") &&
      r.End();
  // The payload repeats the row of its topic, and a mismatch is refused, so a payload published
  // under another row's topic cannot change this row. Ok() comes first because n means nothing
  // after a failed read.
  if (r.Ok() && n != row) r.Fail("row number not the topic's");
  if (!r.Ok()) return std::nullopt;
  p.row = static_cast<uint8_t>(n);
  return p;
}

std::string EncodeMessage(const MessagePayload& p) {
  std::string out(kPayloadVersion);
  // The length counts the bytes before escaping: the three bytes "A %" become "length=3
  // text=A%20%25".
  out += " message length=" + std::to_string(p.bytes.size()) + " text=";
  for (const char ch : p.bytes) {
    const auto c = static_cast<uint8_t>(ch);
    if (IsBareMessageByte(c)) {
      out += ch;
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

std::optional<MessagePayload> DecodeMessage(std::string_view payload, std::string& why) {
  Reader r(payload, why);
  int64_t length = 0;
  if (!(Head(r, "message") && r.Literal(" length=") &&
        r.Number(0, kMaxMessageBytes, length, "length") && r.Literal(" text="))) {
    return std::nullopt;
  }
  // The text has no closing mark and runs to the end of the payload, so this reader needs no
  // End(); the length is compared after unescaping instead.
  const std::string_view text = r.Rest();
  MessagePayload p;
  for (size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<uint8_t>(text[i]);
    if (c == '%') {
      // An escape needs the sign and two digits, at i, i + 1 and i + 2. With "%4" at the very end,
      // i + 3 is one past the size and the digits must not be read.
      if (i + 3 > text.size()) {
        r.Fail("an escape cut short");
        return std::nullopt;
      }
      const int high = HexValue(text[i + 1]);
      const int low = HexValue(text[i + 2]);
      if (high < 0 || low < 0) {
        r.Fail("an escape that is no hex byte");
        return std::nullopt;
      }
      // "%41" gives 4 * 16 + 1 = 65, the letter A. The loop's own ++i steps over the sign, so i +=
      // 2 covers just the digits.
      p.bytes += static_cast<char>(high * 16 + low);
      i += 2;
    } else if (IsBareMessageByte(c)) {
      p.bytes += static_cast<char>(c);
    } else {
      r.Fail("text holds a byte that must be escaped");
      return std::nullopt;
    }
    // Tested after each byte, so decoding stops at the first one too many instead of unescaping
    // the rest.
    if (p.bytes.size() > kMaxMessageBytes) {
      r.Fail("text longer than the message display takes");
      return std::nullopt;
    }
  }
  // Catches a text that was cut or extended at a point where its escapes are still whole.
  if (p.bytes.size() != static_cast<size_t>(length)) {
    r.Fail("length not the text's");
    return std::nullopt;
  }
  return p;
}

std::string EncodeCommand(const CommandPayload& p) {
  return std::string(kPayloadVersion) + " command " + std::to_string(p.command) + AtText(p.at_ms);
}

std::optional<CommandPayload> DecodeCommand(std::string_view payload, std::string& why) {
  Reader r(payload, why);
  int64_t command = 0;
  CommandPayload p;
  // The range 1 to 255 makes the later cast to uint8_t lossless; which of these values are
  // commands is decided by IsChainCommand afterwards.
  Head(r, "command") && r.Literal(" ") && r.Number(1, 255, command, "command") &&
      r.Literal(" at=") && r.Number(0, kMaxTime, p.at_ms, "time") && r.End();
  if (r.Ok() && !IsChainCommand(static_cast<int>(command))) r.Fail("no command of the chain");
  if (!r.Ok()) return std::nullopt;
  p.command = static_cast<uint8_t>(command);
  return p;
}

std::string EncodeSpeed(const SpeedPayload& p) {
  return std::string(kPayloadVersion) + " speed " + std::to_string(p.first) + " " +
         std::to_string(p.second) + AtText(p.at_ms);
}

std::optional<SpeedPayload> DecodeSpeed(std::string_view payload, std::string& why) {
  Reader r(payload, why);
  int64_t first = 0;
  int64_t second = 0;
  SpeedPayload p;
  // Both speeds are limited to 0 to 255, so the casts below lose nothing.
  Head(r, "speed") && r.Literal(" ") && r.Number(0, 255, first, "first speed") && r.Literal(" ") &&
      r.Number(0, 255, second, "second speed") && r.Literal(" at=") &&
      r.Number(0, kMaxTime, p.at_ms, "time") && r.End();
  if (!r.Ok()) return std::nullopt;
  p.first = static_cast<uint8_t>(first);
  p.second = static_cast<uint8_t>(second);
  return p;
}

std::string EncodeClock(const ClockPayload& p) {
  return std::string(kPayloadVersion) + " clock" + AtText(p.at_ms);
}

std::optional<ClockPayload> DecodeClock(std::string_view payload, std::string& why) {
  Reader r(payload, why);
  ClockPayload p;
  Head(r, "clock") && r.Literal(" at=") && r.Number(0, kMaxTime, p.at_ms, "time") && r.End();
  if (!r.Ok()) return std::nullopt;
  return p;
}

std::string EncodeEditor(const EditorPayload& p) {
  std::string out(kPayloadVersion);
  if (!p.online) return out + " editor offline";
  return out + " editor online who=\"" + QuotableOf(p.who) + "\"";
}

std::optional<EditorPayload> DecodeEditor(std::string_view payload, std::string& why) {
  EditorPayload p;
  // The offline form is compared whole with the encoding of a default payload. A match returns
  // before a Reader exists, leaving `why` untouched.
  if (payload == EncodeEditor(p)) return p;
  Reader r(payload, why);
  Head(r, "editor online who=") && r.Quoted(IsQuotableChar, kMaxQuotedBytes, p.who, "who") &&
      r.End();
  if (!r.Ok()) return std::nullopt;
  p.online = true;
  return p;
}

std::string EncodeStatus(const StatusPayload& p) {
  std::string out(kPayloadVersion);
  if (!p.online) return out + " status offline";
  // The numbers are written unchecked, but DecodeStatus reads back only up to 1000 owed rows and a
  // time from 0 to kMaxTime.
  out += " status online owed=" + std::to_string(p.owed) +
         " last_frame=" + std::to_string(p.last_frame_ms) + " failure=\"" + QuotableOf(p.failure) +
         "\"";
  return out;
}

std::optional<StatusPayload> DecodeStatus(std::string_view payload, std::string& why) {
  StatusPayload p;
  // As in DecodeEditor, the payload without fields is matched whole before the field-by-field
  // reading starts.
  if (payload == EncodeStatus(p)) return p;
  Reader r(payload, why);
  int64_t owed = 0;
  Head(r, "status online owed=") && r.Number(0, 1000, owed, "owed rows") &&
      r.Literal(" last_frame=") && r.Number(0, kMaxTime, p.last_frame_ms, "time") &&
      r.Literal(" failure=") && r.Quoted(IsQuotableChar, kMaxQuotedBytes, p.failure, "failure") &&
      r.End();
  if (!r.Ok()) return std::nullopt;
  p.online = true;
  p.owed = static_cast<unsigned>(owed);
  return p;
}

// The window is open to both sides, ends included, so a sender whose clock runs ahead by up to
// kPlainMessageLifeMs is still accepted.
bool IsFresh(int64_t at_ms, int64_t now_ms) {
  return at_ms >= now_ms - kPlainMessageLifeMs && at_ms <= now_ms + kPlainMessageLifeMs;
}

// The gaps are deliberate parts of the test: 10 to 13, 26 to 29 and everything above 30 are
// refused.
bool IsKnownDigitCode(uint8_t code) {
  return code <= 9 || code == 14 || code == 15 || (code >= 16 && code <= 25) || code == 30;
}

// Byte 0 is tested as a row index that must stay below kLastChainRow; the bytes after it must each
// be a known digit code.
bool RowFrameIsSound(const BoardFrame& frame) {
  if (frame[0] >= kLastChainRow) return false;
  for (size_t i = 1; i < frame.size(); ++i) {
    if (!IsKnownDigitCode(frame[i])) return false;
  }
  return true;
}

BoardFrame FrameOf(const RowPayload& p) {
  return RowFrameOf(p.row, p.buy, p.sell);
}

BoardFrame FrameOf(const CommandPayload& p) {
  return CommandFrameOf(p.command);
}

// SpeedFrameOf takes texts, so the numbers are passed as plain decimals without padding: 7 becomes
// "7".
BoardFrame FrameOf(const SpeedPayload& p) {
  return SpeedFrameOf(std::to_string(p.first), std::to_string(p.second));
}

// Escapes the backslash as well, so a literal "\x41" in the input cannot be mistaken for an
// escaped byte.
std::string LoggableText(std::string_view bytes, size_t limit) {
  std::string out;
  for (size_t i = 0; i < bytes.size(); ++i) {
    // The limit is tested before each byte, so the last escape may pass it: with limit 10 and 9
    // characters written, a zero byte makes 13, and the dots then make 16.
    if (out.size() >= limit) {
      out += "...";
      break;
    }
    const auto c = static_cast<uint8_t>(bytes[i]);
    if (c >= 0x20 && c <= 0x7E && c != '\\') {
      out += static_cast<char>(c);
    } else {
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

}  // namespace rb
