/*
 * Simulates the transmit side of four 8250 ports without any background activity. A data write
 * works out at once when its byte will start and end on the line, and a later status read compares
 * those times with the clock. The bytes of all ports share one list, in which each port remembers
 * its latest byte by index, so removing an entry must correct the other ports' indices. Calls are
 * recorded before they take effect, so even those made during a failure show up in the events.
 */
#include "boardlink/sim_uart.h"

#include <algorithm>
#include <array>

#include "boardlink/boardlink.h"
#include "console/clock.h"

namespace rb {

namespace {

// Indexed by port number: COM1 to COM4.
constexpr std::array<uint16_t, 4> kBaseAddresses{0x3F8, 0x2F8, 0x3E8, 0x2E8};
// Indexed by the top three bits of the BIOS parameter byte; the rate is 115200 / divisor, so 96
// gives 1200.
constexpr uint16_t kBiosBaudDivisors[8] = {1047, 768, 384, 192, 96, 48, 24, 12};  // 110..9600
// Bit 7 of the line control register: while it is set, offsets 0 and 1 reach the divisor instead
// of the data and interrupt registers.
constexpr uint8_t kDlab = 0x80;

std::chrono::nanoseconds Now() {
  return ActiveClock().Now();
}

}  // namespace

SimulatedUart::SimulatedUart(std::chrono::nanoseconds poll_cost) : poll_cost_(poll_cost) {}

std::optional<SimulatedUart::Register> SimulatedUart::Decode(uint16_t address) const {
  for (uint8_t p = 0; p < 4; ++p) {
    // Each port covers eight addresses: 0x3FD is port 0, offset 5, the line status.
    if (address >= kBaseAddresses[p] && address < kBaseAddresses[p] + 8)
      return Register{p, static_cast<uint8_t>(address - kBaseAddresses[p])};
  }
  return std::nullopt;
}

// Start bit, data bits, parity bit, stop bits, at the divisor's baud rate.
std::chrono::nanoseconds SimulatedUart::ByteTime(const PortState& s) const {
  // The low two bits add 0 to 3 to a word of five bits. For 8N1 (0x03) that is 1 + 5 + 3 + 0 + 1 =
  // 10 bits.
  const int bits = 1 + 5 + (s.lcr & 0x03) + ((s.lcr & 0x08) ? 1 : 0) + ((s.lcr & 0x04) ? 2 : 1);
  const int64_t divisor = s.divisor == 0 ? 65536 : s.divisor;
  // 10 bits at divisor 96 give 8,333,333 ns. The 64-bit divisor keeps the product from overflowing
  // an int.
  return std::chrono::nanoseconds(bits * divisor * 1'000'000'000 / 115200);
}

void SimulatedUart::Record(EventKind kind, uint16_t address, uint8_t value) {
  const auto t = Now();
  // Folds only reads directly after one another with the same address and value; the event keeps
  // the time of the first.
  if (kind == EventKind::Read && !events_.empty()) {
    Event& last = events_.back();
    if (last.kind == EventKind::Read && last.address == address && last.value == value) {
      ++last.count;
      return;
    }
  }
  events_.push_back(Event{kind, address, value, t, 1});
}

void SimulatedUart::InitPort(uint8_t port, uint8_t params) {
  Record(EventKind::InitPort, port, params);
  if (failure_) return;
  // The BIOS service: the divisor for the baud rate, then the line format, DLAB off.
  PortState& s = ports_[port & 3];
  // 0x83 is 1200 baud 8N1: 0x83 >> 5 = 4 picks 96, and the low five bits leave 0x03 with DLAB off.
  s.divisor = kBiosBaudDivisors[params >> 5];
  s.lcr = params & 0x1F;
}

uint8_t SimulatedUart::ReadRegister(uint16_t address) {
  uint8_t value = 0xFF;  // nothing answers outside the four ports
  const auto reg = Decode(address);
  if (failure_) {
    // Every address reads as idle, so a loop polling for an empty transmitter ends.
    value = kLineStatusIdle;
  } else if (reg) {
    const PortState& s = ports_[reg->port];
    const auto t = Now();
    switch (reg->offset) {
      case 3:
        value = s.lcr;
        break;
      case 4:
        value = s.mcr;
        break;
      // The holding register is empty once the latest byte has started, the shift register once it
      // has ended. A byte written to an idle port therefore frees the holding register at once and
      // the transmitter one byte time later.
      case 5: {
        value = 0;
        const LineByte* last = s.last_byte ? &line_[*s.last_byte] : nullptr;
        if (last == nullptr || last->start <= t) value |= kLineStatusHoldingEmpty;
        if (last == nullptr || last->end <= t) value |= kLineStatusShiftEmpty;
        break;
      }
      default:
        value = 0;
        break;  // no data received, no modem status lines
    }
  }
  // Recorded before the clock moves, so the event has the time the value was taken at.
  Record(EventKind::Read, address, value);
  if (auto* fake = dynamic_cast<FakeClock*>(&ActiveClock())) {
    fake->Advance(poll_cost_);
  } else {
    ActiveClock().SleepFor(poll_cost_);
  }
  return value;
}

void SimulatedUart::AcceptByte(uint8_t port, uint8_t value) {
  PortState& s = ports_[port];
  const auto t = Now();
  auto start = t;
  // At 1200 baud 8N1, bytes written at 0 and 1 ms run 0 to 8.33 and 8.33 to 16.67 ms. A third at 5
  // ms replaces the second and takes over its start.
  if (s.last_byte) {
    LineByte& last = line_[*s.last_byte];
    if (last.start > t) {
      // The holding register is still full: the 8250 overwrites the waiting byte.
      start = last.start;
      line_.erase(line_.begin() + static_cast<std::ptrdiff_t>(*s.last_byte));
      // The erase moved later entries down by one, so other ports' indices past it follow. This
      // port's own index is set anew below.
      for (PortState& other : ports_) {
        if (other.last_byte && *other.last_byte > *s.last_byte) --*other.last_byte;
      }
    } else if (last.end > t) {
      start = last.end;  // waits in the holding register for the shift register
    }
  }
  line_.push_back(LineByte{port, value, start, start + ByteTime(s)});
  s.last_byte = line_.size() - 1;
  if (fail_after_) {
    // The byte that uses up the count is still accepted; the failure shows from the next access
    // on. Overwriting bytes count as well.
    if (*fail_after_ <= 1) {
      failure_ = pending_failure_;
      fail_after_.reset();
    } else {
      --*fail_after_;
    }
  }
}

void SimulatedUart::WriteRegister(uint16_t address, uint8_t value) {
  Record(EventKind::Write, address, value);
  const auto reg = Decode(address);
  if (failure_ || !reg) return;
  PortState& s = ports_[reg->port];
  switch (reg->offset) {
    case 0:
      if (s.lcr & kDlab) {
        // Each half of the divisor is replaced alone: 0x60 here and 0x00 at offset 1 make 96.
        s.divisor = static_cast<uint16_t>((s.divisor & 0xFF00) | value);
      } else {
        AcceptByte(reg->port, value);
      }
      break;
    case 1:
      if (s.lcr & kDlab) s.divisor = static_cast<uint16_t>((s.divisor & 0x00FF) | (value << 8));
      break;
    case 3:
      s.lcr = value;
      break;
    case 4:
      s.mcr = value;
      break;
    default:
      break;
  }
}

void SimulatedUart::FailAfterBytes(size_t bytes, LinkFailure failure) {
  // Set at once, because the countdown is only looked at after a byte has been accepted.
  if (bytes == 0) {
    failure_ = std::move(failure);
    return;
  }
  fail_after_ = bytes;
  pending_failure_ = std::move(failure);
}

void SimulatedUart::BeginFrame() {
  Record(EventKind::BeginFrame, 0, 0);
}

void SimulatedUart::EndFrame() {
  Record(EventKind::EndFrame, 0, 0);
}

bool SimulatedUart::BeginMessage(uint8_t port) {
  Record(EventKind::BeginMessage, port, 0);
  if (!message_failure_) return true;
  failure_ = std::move(message_failure_);
  // Moving from an optional does not empty it; the reset makes the failure strike once.
  message_failure_.reset();
  return false;
}

void SimulatedUart::EndMessage() {
  Record(EventKind::EndMessage, 0, 0);
}

void SimulatedUart::Drain() {
  Record(EventKind::Drain, 0, 0);
  const auto idle = LineIdleAt();
  const auto t = Now();
  if (idle > t) ActiveClock().SleepFor(idle - t);
}

std::chrono::nanoseconds SimulatedUart::LineIdleAt() const {
  std::chrono::nanoseconds idle{0};
  // Ports send side by side, so the last entry need not end last. An empty list gives zero, which
  // reads as idle.
  for (const LineByte& b : line_) idle = std::max(idle, b.end);
  return idle;
}

std::vector<SimulatedUart::Event> SimulatedUart::RegisterAccesses() const {
  std::vector<Event> out;
  for (const Event& e : events_) {
    if (e.kind == EventKind::Read || e.kind == EventKind::Write) out.push_back(e);
  }
  return out;
}

std::vector<uint8_t> SimulatedUart::SentBytes() const {
  std::vector<uint8_t> out;
  out.reserve(line_.size());
  for (const LineByte& b : line_) out.push_back(b.value);
  return out;
}

size_t SimulatedUart::InitCount() const {
  return static_cast<size_t>(std::count_if(events_.begin(), events_.end(), [](const Event& e) {
    return e.kind == EventKind::InitPort;
  }));
}

size_t SimulatedUart::EndFrameCount() const {
  return CountOf(EventKind::EndFrame);
}

size_t SimulatedUart::CountOf(EventKind kind) const {
  return static_cast<size_t>(std::count_if(events_.begin(), events_.end(),
                                           [kind](const Event& e) { return e.kind == kind; }));
}

void SimulatedUart::ClearRecords() {
  events_.clear();
  line_.clear();
  // These indices point into the list just cleared and must go with it. Port settings and any
  // failure stay.
  for (PortState& s : ports_) s.last_byte.reset();
}

}  // namespace rb
