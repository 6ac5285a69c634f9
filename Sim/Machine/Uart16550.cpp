/*
 * Models the UART's registers and sends bytes in virtual time without a timer of its own. A byte
 * written to the transmit register waits in `txFifo_`, moves to the shift register and ends up in
 * `wire_`. Register accesses and the wire getters first call AdvanceTransmitter, which catches up
 * on the frames that have ended by the clock's current time. Scripts and the IIR override change
 * only what a read returns, not the state behind it.
 */
#include "Sim/Machine/Uart16550.h"

#include <algorithm>
#include <stdexcept>

#include "Sim/Machine/Clock.h"

namespace sim {

using namespace uart;

namespace {

constexpr uint64_t kNsPerSecond = 1'000'000'000;
constexpr uint8_t kModemLineBits = Msr::kCts | Msr::kDsr | Msr::kRi | Msr::kDcd;
constexpr uint8_t kModemDeltaBits = Msr::kDeltaCts | Msr::kDeltaDsr | Msr::kTrailingEdgeRi | Msr::kDeltaDcd;

// Rounds up to the first whole nanosecond not before the given time: 115200 units give 1 ns,
// 115201 give 2.
uint64_t UnitsToNs(uint64_t units) { return (units + kBaudBase - 1) / kBaudBase; }

// A frame in units of 1/115200 ns, counted in half bits so that 1.5 stop
// bits stay exact.
uint64_t FrameUnits(uint8_t lcr, uint16_t divisor) {
  // A bit lasts divisor / 115200 s, which is divisor * 10^9 units, so a half bit is half of that.
  // 8N1 at divisor 12: 20 * 12 * 5*10^8 = 1.2*10^11 units, or 1041667 ns once rounded up.
  return uart::FrameOf(lcr).HalfBits() * uart::DivisorCount(divisor) * (kNsPerSecond / 2);
}

}  // namespace

namespace uart {

Frame FrameOf(uint8_t lcr) {
  Frame frame{5u + (lcr & Lcr::kWordLengthMask), Parity::None, 2};
  if ((lcr & Lcr::kTwoStopBits) != 0) {
    // LCR 0x04 gives 5 data bits and 3 half bits of stop; 0x07 gives 8 data bits and 4.
    frame.stopHalfBits = frame.dataBits == 5 ? 3 : 4;
  }
  if ((lcr & Lcr::kParityEnable) != 0) {
    const bool even = (lcr & Lcr::kEvenParity) != 0;
    if ((lcr & Lcr::kStickParity) != 0) {
      frame.parity = even ? Parity::Space : Parity::Mark;
    } else {
      frame.parity = even ? Parity::Even : Parity::Odd;
    }
  }
  return frame;
}

uint64_t FrameTimeNs(uint8_t lcr, uint16_t divisor) { return UnitsToNs(FrameUnits(lcr, divisor)); }

}  // namespace uart

Uart16550::Uart16550(Clock &clock, unsigned stride, const ModemLines &lines) : clock_(clock), stride_(stride) {
  if (stride == 0) {
    throw std::invalid_argument("UART register stride must be at least 1");
  }
  Reset();
  SetModemLines(lines);
  // SetModemLines compared the lines with an all-zero MSR and so set deltas for those that are on.
  // Dropping them keeps the power-on levels from looking like changes.
  s_.msr &= kModemLineBits;
}

void Uart16550::Reset() {
  // Saved because the assignment below overwrites the whole state. Pending delta bits are left out
  // and so are lost.
  const uint8_t lines = s_.msr & kModemLineBits;
  s_ = Uart16550State{};
  s_.msr = lines;
  txFifo_.clear();
  shiftBusy_ = false;
}

// --- Bus faces ------------------------------------------------------------

std::optional<uint8_t> Uart16550::RegisterAt(uint64_t offset) const {
  // At stride 4, offset 20 is register 5, while 21 (between registers) and 32 (past the last one)
  // give nullopt.
  if (offset % stride_ != 0 || offset / stride_ >= kRegisterCount) {
    return std::nullopt;
  }
  return static_cast<uint8_t>(offset / stride_);
}

// The widening selects the 64-bit overload; passing `offset` unchanged would call this function
// again without end.
bool Uart16550::Decodes(uint16_t offset) const { return Decodes(uint64_t{offset}); }

bool Uart16550::Decodes(uint64_t offset) const {
  return offset < Span() && (!decodeGate_ || decodeGate_());
}

uint8_t Uart16550::Read8(uint16_t offset) { return MmioRead8(offset); }

void Uart16550::Write8(uint16_t offset, uint8_t value) { MmioWrite8(offset, value); }

uint8_t Uart16550::MmioRead8(uint64_t offset) {
  const std::optional<uint8_t> reg = RegisterAt(offset);
  if (!reg) {
    return 0;
  }
  AdvanceTransmitter();
  // Reads of LSR, LSR, MSR, LSR count 1, 2, 1, 1. A write empties `streakRegister_`, so the read
  // after it starts again at 1.
  readStreak_ = streakRegister_ == *reg ? readStreak_ + 1 : 1;
  streakRegister_ = *reg;
  longestReadStreak_ = std::max(longestReadStreak_, readStreak_);
  // The real read comes before the script lookup, so its side effects happen even when a scripted
  // value replaces the result; a scripted IIR read still counts in `iirReads_`.
  const uint8_t value = Read(*reg);
  std::deque<std::optional<uint8_t>> &script = scripts_[*reg];
  if (script.empty()) {
    return value;
  }
  const std::optional<uint8_t> scripted = script.front();
  script.pop_front();
  return scripted.value_or(value);
}

void Uart16550::MmioWrite8(uint64_t offset, uint8_t value) {
  const std::optional<uint8_t> reg = RegisterAt(offset);
  if (!reg) {
    return;
  }
  // Must precede the write: a queued byte whose turn came earlier has to start with the LCR and
  // divisor in force then, and a FIFO clear must not drop bytes that have already left.
  AdvanceTransmitter();
  streakRegister_.reset();
  // Recorded before Write, since a write to LCR may itself change DLAB; the entry shows the value
  // the write met.
  writes_.push_back(RegisterWrite{*reg, value, (s_.lcr & Lcr::kDivisorLatchAccess) != 0, clock_.NowNs()});
  Write(*reg, value);
}

// --- Registers --------------------------------------------------------------

uint8_t Uart16550::Read(uint8_t reg) {
  const bool dlab = (s_.lcr & Lcr::kDivisorLatchAccess) != 0;
  switch (reg) {
    case kRbrThr:
      // Nothing is ever received.
      return dlab ? static_cast<uint8_t>(s_.divisor) : 0;
    case kIer:
      return dlab ? static_cast<uint8_t>(s_.divisor >> 8) : s_.ier;
    case kIirFcr:
      return ReadIir();
    case kLcr:
      return s_.lcr;
    case kMcr:
      return s_.mcr;
    case kLsr:
      return ReadLsr();
    case kMsr: {
      // Reading MSR clears the delta bits.
      const uint8_t msr = s_.msr;
      s_.msr &= kModemLineBits;
      return msr;
    }
    case kScr:
      return s_.scr;
  }
  return 0;
}

void Uart16550::Write(uint8_t reg, uint8_t value) {
  const bool dlab = (s_.lcr & Lcr::kDivisorLatchAccess) != 0;
  switch (reg) {
    case kRbrThr:
      if (dlab) {
        s_.divisor = static_cast<uint16_t>((s_.divisor & 0xFF00) | value);
        return;
      }
      // The byte in the shift register does not count. With the FIFOs off, an idle UART takes two
      // bytes at once, one shifting and one holding, and a third is an overrun.
      if (txFifo_.size() >= TxFifoCapacity()) {
        ++overruns_;
        return;
      }
      txFifo_.push_back(value);
      if (!shiftBusy_) {
        StartShift(NowUnits());
      }
      return;
    case kIer:
      if (dlab) {
        s_.divisor = static_cast<uint16_t>((value << 8) | (s_.divisor & 0x00FF));
      } else {
        s_.ier = value & Ier::kWritable;
      }
      return;
    case kIirFcr:
      WriteFcr(value);
      return;
    case kLcr:
      s_.lcr = value;
      return;
    case kMcr:
      s_.mcr = value & Mcr::kWritable;
      return;
    case kLsr:
    case kMsr:
      // Read-only.
      return;
    case kScr:
      s_.scr = value;
      return;
  }
}

uint8_t Uart16550::RealIir() const {
  uint8_t iir = Iir::kNoInterruptPending;
  if (FifoEnabled()) {
    iir |= Iir::kFifosEnabled;
    // The 64-byte flag shows only while the FIFOs are on: FCR 0x21 reads back as IIR 0xE1, but
    // 0x20 as 0x01.
    if ((s_.fcr & Fcr::kEnable64ByteFifo) != 0) {
      iir |= Iir::kFifo64Enabled;
    }
  }
  return iir;
}

// A script of IIR reads (MmioRead8) takes precedence over the override.
uint8_t Uart16550::ReadIir() {
  ++iirReads_;
  return iirOverride_.value_or(RealIir());
}

uint8_t Uart16550::ReadLsr() const {
  uint8_t lsr = 0;
  // THRE means wholly empty, not merely room for one more. LSR reads 0x60 when idle, 0x20 while
  // the last byte shifts, and 0 while bytes wait or the transmitter is stuck.
  if (!stuck_ && txFifo_.empty()) {
    lsr |= Lsr::kTransmitHoldingEmpty;
    if (!shiftBusy_) {
      lsr |= Lsr::kTransmitterEmpty;
    }
  }
  return lsr;
}

// Turning the FIFOs on or off empties them, as on the part; bit 2 empties
// the transmit FIFO. Neither touches a byte already in the shift register.
void Uart16550::WriteFcr(uint8_t value) {
  // Compares with the old FCR, so it has to come before the store. Writing 0x01 over 0x00 empties
  // the FIFO; writing 0x01 over 0x01 keeps it.
  if (((value ^ s_.fcr) & Fcr::kFifoEnable) != 0 || (value & Fcr::kClearTransmitFifo) != 0) {
    txFifo_.clear();
  }
  s_.fcr = value & static_cast<uint8_t>(~(Fcr::kClearReceiveFifo | Fcr::kClearTransmitFifo));
}

void Uart16550::ScriptReads(uint8_t reg, std::vector<std::optional<uint8_t>> reads) {
  if (reg >= kRegisterCount) {
    throw std::invalid_argument("UART register number must be below 8");
  }
  scripts_[reg].assign(reads.begin(), reads.end());
}

size_t Uart16550::ScriptedReadsLeft(uint8_t reg) const { return reg < kRegisterCount ? scripts_[reg].size() : 0; }

void Uart16550::SetDivisor(uint16_t value) {
  AdvanceTransmitter();
  s_.divisor = value;
}

void Uart16550::SetFcr(uint8_t value) {
  // Bytes due by now must leave the FIFO before WriteFcr may empty it.
  AdvanceTransmitter();
  WriteFcr(value);
}

unsigned Uart16550::TxFifoCapacity() const {
  if (!FifoEnabled()) {
    return 1;
  }
  return (s_.fcr & Fcr::kEnable64ByteFifo) != 0 ? kExtendedFifoDepth : kFifoDepth;
}

// --- Modem lines --------------------------------------------------------------

void Uart16550::SetModemLines(const ModemLines &lines) {
  const uint8_t old = s_.msr;
  const uint8_t now = static_cast<uint8_t>((lines.cts ? Msr::kCts : 0) | (lines.dsr ? Msr::kDsr : 0) |
                                           (lines.ri ? Msr::kRi : 0) | (lines.dcd ? Msr::kDcd : 0));
  const uint8_t changed = old ^ now;
  // Deltas not yet read are carried over, so a line that drops and returns between two MSR reads
  // still shows its change.
  uint8_t deltas = old & kModemDeltaBits;
  if (changed & Msr::kCts) deltas |= Msr::kDeltaCts;
  if (changed & Msr::kDsr) deltas |= Msr::kDeltaDsr;
  // RI differs from the other lines: only its change from on to off is flagged.
  if ((old & Msr::kRi) && !(now & Msr::kRi)) deltas |= Msr::kTrailingEdgeRi;
  if (changed & Msr::kDcd) deltas |= Msr::kDeltaDcd;
  s_.msr = now | deltas;
}

void Uart16550::SetModemLines(bool cts, bool dsr) {
  ModemLines lines = Lines();
  lines.cts = cts;
  lines.dsr = dsr;
  SetModemLines(lines);
}

Uart16550::ModemLines Uart16550::Lines() const {
  return ModemLines{(s_.msr & Msr::kCts) != 0, (s_.msr & Msr::kDsr) != 0, (s_.msr & Msr::kRi) != 0,
                    (s_.msr & Msr::kDcd) != 0};
}

// --- Transmitter ------------------------------------------------------------

uint64_t Uart16550::NowUnits() const { return clock_.NowNs() * kBaudBase; }

// The FIFO must not be empty. LCR and divisor are copied here, so later changes to them leave the
// frame under way as it is.
void Uart16550::StartShift(uint64_t startUnits) {
  shiftByte_ = txFifo_.front();
  txFifo_.pop_front();
  shiftBusy_ = true;
  shiftLcr_ = s_.lcr;
  shiftDivisor_ = s_.divisor;
  shiftStartUnits_ = startUnits;
  shiftEndUnits_ = startUnits + FrameUnits(shiftLcr_, shiftDivisor_);
}

// Brings the transmitter up to the current virtual time: every byte whose
// stop bit has ended goes on the wire, and the next one moves from the FIFO
// into the shift register the moment it is free.
void Uart16550::AdvanceTransmitter() {
  if (stuck_) {
    return;
  }
  const uint64_t now = NowUnits();
  while (shiftBusy_ && shiftEndUnits_ <= now) {
    wire_.push_back(
        WireByte{shiftByte_, UnitsToNs(shiftEndUnits_), UnitsToNs(shiftStartUnits_), shiftLcr_, shiftDivisor_});
    shiftBusy_ = false;
    if (!txFifo_.empty()) {
      // The next byte starts where the last one ended, not at the current time, however late this
      // call comes. Three 8N1 bytes at divisor 1 started at 0 end at 86806, 173612 and 260417 ns;
      // adding rounded times would give 260418.
      StartShift(shiftEndUnits_);
    }
  }
}

void Uart16550::SetStuck(bool stuck) {
  // Uses the old flag: on entering the stuck state, finished bytes still go out; on leaving it,
  // this does nothing, so time spent stuck sends no bytes.
  AdvanceTransmitter();
  if (stuck_ && !stuck && shiftBusy_) {
    // The byte gets a full frame from now, with the LCR and divisor it was loaded with.
    shiftStartUnits_ = NowUnits();
    shiftEndUnits_ = shiftStartUnits_ + FrameUnits(shiftLcr_, shiftDivisor_);
  }
  stuck_ = stuck;
}

const std::vector<Uart16550::WireByte> &Uart16550::Wire() {
  AdvanceTransmitter();
  return wire_;
}

std::vector<uint8_t> Uart16550::WireBytes() {
  std::vector<uint8_t> bytes;
  for (const WireByte &byte : Wire()) {
    bytes.push_back(byte.value);
  }
  return bytes;
}

std::string Uart16550::WireText() {
  std::string text;
  for (const WireByte &byte : Wire()) {
    text.push_back(static_cast<char>(byte.value));
  }
  return text;
}

std::optional<uint64_t> Uart16550::LastStopBitEndNs() {
  const std::vector<WireByte> &wire = Wire();
  // A byte still being shifted is not on the wire yet, so it does not count here.
  if (wire.empty()) {
    return std::nullopt;
  }
  return wire.back().stopBitEndNs;
}

size_t Uart16550::TxFifoLevel() {
  AdvanceTransmitter();
  return txFifo_.size();
}

std::vector<std::pair<uint8_t, uint8_t>> Uart16550::WriteSequence() const {
  std::vector<std::pair<uint8_t, uint8_t>> sequence;
  for (const RegisterWrite &write : writes_) {
    // DLAB is dropped, so a pair with register 0 may be a data byte or the low half of the
    // divisor.
    sequence.emplace_back(write.reg, write.value);
  }
  return sequence;
}

}  // namespace sim
