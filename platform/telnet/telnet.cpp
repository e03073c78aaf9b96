/*
 * Decodes what the server sends and keeps what it has agreed to or set. ComPortClient::Take runs
 * each byte through the decoder, passes option verbs to Answer and subnegotiations to TakeSub, and
 * counts data bytes as ignored. Answers are only appended to the caller's reply buffer, and the
 * caller has to send them. On the way out FFh is doubled, and the decoder turns such a pair back
 * into one byte.
 */
#include "platform/telnet.h"

namespace rb::telnet {

// Bytes in the middle of a command return Kind::None and only move the state, so a command split
// between two reads decodes as if it came whole: 255, 253, 44 gives None, None, then a Verb event
// with kDo and option 44.
Event Decoder::Take(uint8_t b) {
  Event e;
  switch (in_) {
    case In::Data:
      if (b == kIac) {
        in_ = In::Iac;
      } else {
        e.kind = Event::Kind::Data;
        e.byte = b;
      }
      break;
    case In::Iac:
      if (b == kIac) {
        e.kind = Event::Kind::Data;
        e.byte = kIac;
        in_ = In::Data;
      } else if (b == kSb) {
        sub_.clear();
        in_ = In::Sub;
      } else if (b == kDo || b == kDont || b == kWill || b == kWont) {
        verb_ = b;
        in_ = In::Verb;
      } else {
        in_ = In::Data;  // a two-byte command (NOP, GA, ...): nothing to do
      }
      break;
    case In::Verb:
      e.kind = Event::Kind::Verb;
      e.verb = verb_;
      e.byte = b;
      in_ = In::Data;
      break;
    case In::Sub:
      if (b == kIac) {
        in_ = In::SubIac;
      } else if (sub_.size() < kSubLimit) {
        // Bytes over the limit are dropped but still pass through the state machine, so the
        // closing IAC SE is found and a body without an end cannot grow the buffer.
        sub_.push_back(b);
      }
      break;
    case In::SubIac:
      if (b == kSe) {
        e.kind = Event::Kind::Sub;
        e.sub.swap(sub_);
        in_ = In::Data;
      } else {
        if (sub_.size() < kSubLimit) sub_.push_back(b);  // IAC IAC inside: one FFh
        in_ = In::Sub;
      }
      break;
  }
  return e;
}

void AppendData(std::vector<uint8_t>& out, const uint8_t* data, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    out.push_back(data[i]);
    if (data[i] == kIac) out.push_back(kIac);
  }
}

// Only the value is escaped; the command goes out as it is. For 1200 baud (04B0h) the whole
// message is 255 250 44 1 0 0 4 176 255 240.
std::vector<uint8_t> ComPortSub(uint8_t command, const std::vector<uint8_t>& value) {
  std::vector<uint8_t> out{kIac, kSb, kOptComPort, command};
  AppendData(out, value.data(), value.size());
  out.push_back(kIac);
  out.push_back(kSe);
  return out;
}

std::vector<uint8_t> ComPortClient::Opening() {
  // The client offers the COM port option with WILL, so the server's consent arrives as DO, which
  // is what Accepted() looks for.
  return {kIac, kWill, kOptBinary, kIac, kDo, kOptBinary, kIac, kWill, kOptComPort};
}

std::vector<uint8_t> ComPortClient::SettingsRequest() {
  std::vector<uint8_t> out;
  const std::vector<uint8_t> asks[] = {
      ComPortSub(kSetBaudrate, {0, 0, (kBoardBaud >> 8) & 0xFF, kBoardBaud & 0xFF}),
      ComPortSub(kSetDatasize, {8}),
      ComPortSub(kSetParity, {kParityNone}),
      ComPortSub(kSetStopsize, {kStopOne}),
      ComPortSub(kSetControl, {kNoFlowControl}),
      ComPortSub(kSetControl, {kDtrOn}),
      ComPortSub(kSetControl, {kRtsOff}),
      ComPortSub(kSetLinestateMask, {kShiftEmpty}),
      ComPortSub(kSetModemstateMask, {0})};
  for (const auto& a : asks) out.insert(out.end(), a.begin(), a.end());
  return out;
}

void ComPortClient::Take(const uint8_t* data, size_t n, std::vector<uint8_t>& reply) {
  for (size_t i = 0; i < n; ++i) {
    const Event e = decoder_.Take(data[i]);
    switch (e.kind) {
      case Event::Kind::Data:
        ++ignored_;
        break;
      case Event::Kind::Verb:
        Answer(e.verb, e.byte, reply);
        break;
      case Event::Kind::Sub:
        TakeSub(e.sub);
        break;
      case Event::Kind::None:
        break;
    }
  }
}

// The server's reply to a request of the client, or its own request.
void ComPortClient::Answer(uint8_t verb, uint8_t option, std::vector<uint8_t>& reply) {
  // These are the options the client offered itself: a DO for one of them is the server's consent
  // and gets no reply.
  const bool ours = option == kOptBinary || option == kOptComPort;
  if (verb == kWill || (verb == kDo && !ours)) {
    // The two directions of an option are agreed separately, so a WILL already answered must not
    // silence a DO for the same option.
    auto& answered = verb == kWill ? answered_will_ : answered_do_;
    if (answered.test(option)) {
      ++ignored_;
      return;
    }
    answered.set(option);
  }
  switch (verb) {
    case kDo:
      if (ours) {
        (option == kOptBinary ? takes_binary_ : takes_comport_) = true;
      } else if (option == kOptSga) {
        reply.insert(reply.end(), {kIac, kWill, kOptSga});
      } else {
        reply.insert(reply.end(), {kIac, kWont, option});
        ++ignored_;
      }
      break;
    case kDont:
      // The first refusal stays as the reason; later ones do not replace it.
      if (ours && refusal_.empty()) {
        refusal_ = option == kOptBinary ? "the server refuses binary transfer"
                                        : "the server does not offer RFC 2217 line settings";
      }
      break;
    case kWill:
      // Binary and suppress-go-ahead from the server are welcome; echo and the rest not.
      reply.insert(
          reply.end(),
          {kIac, static_cast<uint8_t>(option == kOptBinary || option == kOptSga ? kDo : kDont),
           option});
      break;
    default:
      break;  // WONT: nothing to do
  }
}

void ComPortClient::TakeSub(const std::vector<uint8_t>& sub) {
  // Three bytes are the option, the command and at least one value byte, so v[0] below can always
  // be read.
  if (sub.size() < 3 || sub[0] != kOptComPort || sub[1] < kServerOffset) {
    ++ignored_;
    return;
  }
  const uint8_t* v = sub.data() + 2;
  const size_t n = sub.size() - 2;
  switch (sub[1] - kServerOffset) {
    case kSetBaudrate:
      // The rate comes high byte first: 0, 0, 37, 128 is 37 * 256 + 128 = 9600. A shorter value
      // leaves baud_ as it was.
      if (n >= 4)
        baud_ = (uint32_t{v[0]} << 24) | (uint32_t{v[1]} << 16) | (uint32_t{v[2]} << 8) | v[3];
      break;
    case kSetDatasize:
      data_size_ = v[0];
      break;
    case kSetParity:
      parity_ = v[0];
      break;
    case kSetStopsize:
      stop_size_ = v[0];
      break;
    case kSetControl:
      // One command carries three separate settings, told apart by the value alone: 0 to 3 is flow
      // control, 8 or 9 DTR, 11 or 12 RTS. An answer of 8 therefore leaves flow_ and rts_
      // untouched.
      if (v[0] <= 3) flow_ = v[0];
      if (v[0] == kDtrOn || v[0] == kDtrOff) dtr_ = v[0];
      if (v[0] == kRtsOn || v[0] == kRtsOff) rts_ = v[0];
      break;
    case kSetLinestateMask:
      reports_line_state_ = (v[0] & kShiftEmpty) != 0;
      break;
    case kNotifyLinestate:
      // A report from before ExpectLineState could describe the line as it was earlier, so it is
      // dropped.
      if (expect_line_state_) line_state_ = v[0];
      break;
    default:
      break;
  }
}

// Names only the first setting that differs. One not answered yet is passed over, so an empty
// result means the settings are right only together with Confirmed().
std::string ComPortClient::Wrong() const {
  if (baud_ && *baud_ != kBoardBaud) return std::to_string(*baud_) + " baud";
  if (data_size_ && *data_size_ != 8) return std::to_string(*data_size_) + " data bits";
  if (parity_ && *parity_ != kParityNone) return "parity " + std::to_string(*parity_);
  if (stop_size_ && *stop_size_ != kStopOne) return "stop size " + std::to_string(*stop_size_);
  if (flow_ && *flow_ != kNoFlowControl) return "flow control " + std::to_string(*flow_);
  // DTR and RTS are answered only by servers whose port has the lines; a refusal counts.
  if (dtr_ == kDtrOff) return "DTR off";
  if (rts_ == kRtsOn) return "RTS on";
  return {};
}

}  // namespace rb::telnet
