// An 8250 UART on the active clock, for tests: the four COM ports at their standard
// addresses, each with a transmitter holding register and a shift register. A byte
// written to the data register moves to the shift register as soon as that is free and
// takes ten bit times (8.33 ms at 1200 baud, 8N1) to leave the line; the line status bits
// 5 (holding register empty) and 6 (transmitter empty) follow. Every register access,
// port initialisation, frame start and end and message start and end is recorded in order,
// with its time.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "boardlink/uart.h"

namespace rb {

class SimulatedUart : public Uart {
 public:
  enum class EventKind {
    Read,
    Write,
    InitPort,
    BeginFrame,
    EndFrame,
    BeginMessage,
    EndMessage,
    Drain
  };
  struct Event {
    EventKind kind = EventKind::Read;
    uint16_t address = 0;  // Read, Write; the port number for InitPort
    uint8_t value = 0;     // the value read or written; the parameter byte for InitPort
    std::chrono::nanoseconds time{0};
    uint32_t count = 1;  // identical reads in a row are folded into one event
  };
  // A byte on the line: when it started and when its stop bit ended.
  struct LineByte {
    uint8_t port = 0;
    uint8_t value = 0;
    std::chrono::nanoseconds start{0};
    std::chrono::nanoseconds end{0};
  };

  // poll_cost: how far each register read moves the clock (a FakeClock is advanced
  // without counting as sleep; another clock sleeps), so polling loops end.
  explicit SimulatedUart(std::chrono::nanoseconds poll_cost = std::chrono::microseconds(10));

  void InitPort(uint8_t port, uint8_t params) override;
  uint8_t ReadRegister(uint16_t address) override;
  void WriteRegister(uint16_t address, uint8_t value) override;
  void BeginFrame() override;
  void EndFrame() override;
  bool BeginMessage(uint8_t port) override;
  void EndMessage() override;
  void Drain() override;
  std::optional<LinkFailure> Failure() const override { return failure_; }

  // While a failure is set the port behaves like an abandoned device: reads show the
  // transmitter empty, writes are recorded but send nothing, Failure() reports it.
  void SetFailure(std::optional<LinkFailure> failure) { failure_ = std::move(failure); }
  // Sets the failure once this many more data bytes have been accepted.
  void FailAfterBytes(size_t bytes, LinkFailure failure);

  const std::vector<Event>& Events() const { return events_; }
  std::vector<Event> RegisterAccesses() const;  // the Read and Write events only
  // Every byte the transmitters accepted, in order, with its time on the line (a byte may
  // still be going out at the current time). Bytes overwritten in a full holding register
  // never reach the line and are not listed.
  const std::vector<LineByte>& LineBytes() const { return line_; }
  std::vector<uint8_t> SentBytes() const;  // the values of LineBytes()
  size_t InitCount() const;
  size_t EndFrameCount() const;
  size_t CountOf(EventKind kind) const;
  // The next BeginMessage fails with this (the message display held by another upload).
  void FailNextMessage(LinkFailure failure) { message_failure_ = std::move(failure); }
  uint8_t LineControl(uint8_t port) const { return ports_[port & 3].lcr; }
  uint8_t ModemControl(uint8_t port) const { return ports_[port & 3].mcr; }
  uint16_t Divisor(uint8_t port) const { return ports_[port & 3].divisor; }
  // When everything written so far has left the line.
  std::chrono::nanoseconds LineIdleAt() const;
  // Forgets the records; bytes still going out are forgotten too (the line shows idle).
  void ClearRecords();

 private:
  struct PortState {
    uint8_t lcr = 0x03;
    uint8_t mcr = 0x00;
    uint16_t divisor = 96;            // 1200 baud from the 1.8432 MHz crystal
    std::optional<size_t> last_byte;  // index into line_ of the last accepted byte
  };
  struct Register {
    uint8_t port;
    uint8_t offset;  // 0..7 from the port's base address
  };

  std::optional<Register> Decode(uint16_t address) const;
  std::chrono::nanoseconds ByteTime(const PortState& s) const;
  void Record(EventKind kind, uint16_t address, uint8_t value);
  void AcceptByte(uint8_t port, uint8_t value);

  std::chrono::nanoseconds poll_cost_;
  PortState ports_[4];
  std::vector<Event> events_;
  std::vector<LineByte> line_;
  std::optional<LinkFailure> failure_;
  std::optional<size_t> fail_after_;
  std::optional<LinkFailure> pending_failure_;
  std::optional<LinkFailure> message_failure_;
};

}  // namespace rb
