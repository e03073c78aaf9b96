// Telnet (RFC 854) with the COM-PORT-OPTION (RFC 2217), as both ends of the board's line
// behind a serial server speak it: the decoder of a byte stream into data bytes, option
// requests and subnegotiations; the encoders of what goes out; and the client's side of one
// connection, which asks the remote port for the board's settings and reads what the server
// sends back. Pure: no sockets and no time, so every byte a server may send is tested (and
// fuzzed) here.
#pragma once

#include <bitset>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace rb::telnet {

inline constexpr uint8_t kIac = 255, kDont = 254, kDo = 253, kWont = 252, kWill = 251, kSb = 250,
                         kSe = 240;
inline constexpr uint8_t kOptBinary = 0, kOptSga = 3, kOptComPort = 44;
// COM-PORT-OPTION commands of the client; a server answers command c with c + kServerOffset.
inline constexpr uint8_t kSignature = 0, kSetBaudrate = 1, kSetDatasize = 2, kSetParity = 3,
                         kSetStopsize = 4, kSetControl = 5, kNotifyLinestate = 6,
                         kSetLinestateMask = 10, kSetModemstateMask = 11;
inline constexpr uint8_t kServerOffset = 100;
inline constexpr uint8_t kParityNone = 1, kStopOne = 1;
inline constexpr uint8_t kNoFlowControl = 1, kDtrOn = 8, kDtrOff = 9, kRtsOn = 11, kRtsOff = 12;
// NOTIFY-LINESTATE bit: the transmitter's shift register is empty.
inline constexpr uint8_t kShiftEmpty = 0x40;
inline constexpr uint32_t kBoardBaud = 1200;
// A subnegotiation body is kept up to this many bytes; the rest of a longer one is dropped.
inline constexpr size_t kSubLimit = 64;

// One thing read from the stream.
struct Event {
  enum class Kind { None, Data, Verb, Sub };
  Kind kind = Kind::None;
  uint8_t byte = 0;          // Data: the byte (IAC IAC gives one FFh); Verb: the option
  uint8_t verb = 0;          // Verb: kDo, kDont, kWill or kWont
  std::vector<uint8_t> sub;  // Sub: the body between IAC SB and IAC SE, IAC IAC as one FFh
};

// The stream's state machine, a byte at a time; state is kept across reads.
class Decoder {
 public:
  // The event this byte completes, or Kind::None.
  Event Take(uint8_t b);
  void Reset() { *this = Decoder{}; }

 private:
  enum class In { Data, Iac, Verb, Sub, SubIac };
  In in_ = In::Data;
  uint8_t verb_ = 0;
  std::vector<uint8_t> sub_;
};

// IAC SB COM-PORT-OPTION command value... IAC SE, FFh in the value doubled.
std::vector<uint8_t> ComPortSub(uint8_t command, const std::vector<uint8_t>& value);
// Data bytes for the stream: FFh doubled.
void AppendData(std::vector<uint8_t>& out, const uint8_t* data, size_t n);

// The client's side of one RFC 2217 connection.
class ComPortClient {
 public:
  // The client's opening requests: binary both ways and the COM port option.
  static std::vector<uint8_t> Opening();
  // The board's settings: 1200 baud 8N1, no flow control, DTR on, RTS off, and the line
  // state mask (the transmitter's shift register empty) and no modem state.
  static std::vector<uint8_t> SettingsRequest();

  // Takes bytes the server sent; appends what must be answered at once to reply. Data
  // bytes from the server are dropped (the board never talks).
  void Take(const uint8_t* data, size_t n, std::vector<uint8_t>& reply);

  // The server has taken up binary and the COM port option (DO for both).
  bool Accepted() const { return takes_binary_ && takes_comport_; }
  // The server refused one of them; Refusal() says which.
  bool Refused() const { return !refusal_.empty(); }
  const std::string& Refusal() const { return refusal_; }
  // Every setting that must be confirmed has been answered.
  bool Confirmed() const { return baud_ && data_size_ && parity_ && stop_size_ && flow_; }
  // Empty when every answer is the board's setting; else what the server set instead
  // ("9600 baud").
  std::string Wrong() const;
  // The server reports its transmitter (it took the line state mask).
  bool ReportsLineState() const { return reports_line_state_; }
  // From the next line state on, a report of the transmitter counts (a frame was sent).
  void ExpectLineState() {
    expect_line_state_ = true;
    line_state_.reset();
  }
  // The last line state reported since ExpectLineState.
  std::optional<uint8_t> LineState() const { return line_state_; }
  // How many bytes the server sent that were no part of anything asked (data bytes,
  // unknown commands): a server that talks without end is ended by the line's limits.
  size_t Ignored() const { return ignored_; }

 private:
  void Answer(uint8_t verb, uint8_t option, std::vector<uint8_t>& reply);
  void TakeSub(const std::vector<uint8_t>& sub);

  Decoder decoder_;
  // The options whose WILL and DO were answered: each is answered once, as a Telnet peer
  // never acknowledges a request for the state it is already in (a server that repeats them
  // without end would otherwise get an answer to every one).
  std::bitset<256> answered_will_, answered_do_;
  bool takes_binary_ = false;   // DO BINARY
  bool takes_comport_ = false;  // DO COM-PORT-OPTION
  std::string refusal_;         // DONT BINARY or DONT COM-PORT-OPTION
  std::optional<uint32_t> baud_;
  std::optional<uint8_t> data_size_, parity_, stop_size_, flow_, dtr_, rts_;
  bool reports_line_state_ = false;
  bool expect_line_state_ = false;
  std::optional<uint8_t> line_state_;
  size_t ignored_ = 0;
};

}  // namespace rb::telnet
