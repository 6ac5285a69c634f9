// A 16550-compatible UART, transmit side. The driver only sends, so the
// receiver is always empty (RBR reads 0, LSR DR clear) and no interrupt is
// ever raised (IER is stored, IIR's low nibble reads 0x01). Loopback (MCR
// bit 4) is stored but not modelled: bytes still go to the wire.
//
// Transmit timing runs on the virtual clock: a byte takes the bit times of
// the frame LCR gives when it enters the shift register (a start bit, 5 to 8
// data bits, a parity bit if enabled, 1 stop bit or 2, 1.5 for 5-bit words:
// 10 for 8N1) at 115200 / divisor baud, 115200 being the 1.8432 MHz input
// clock over 16. LCR's break bit is not modelled.
// A divisor of 0 counts as 65536, as the 16-bit baud counter wraps. The
// divisor latch has no defined power-on value; the model starts at 0x000C
// (9600 baud), so a driver that never programs it still sends, slowly.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "Sim/Machine/ByteIoDevice.h"
#include "Sim/Machine/MmioBus.h"

namespace sim {

class Clock;

namespace uart {

// Register numbers; the address of a register is base + number * stride.
enum Register : uint8_t {
  kRbrThr = 0,  // DLL while LCR.DLAB
  kIer = 1,     // DLM while LCR.DLAB
  kIirFcr = 2,
  kLcr = 3,
  kMcr = 4,
  kLsr = 5,
  kMsr = 6,
  kScr = 7,
  kRegisterCount = 8,
};
namespace Ier {
inline constexpr uint8_t kWritable = 0x0F;
}
namespace Iir {
inline constexpr uint8_t kNoInterruptPending = 0x01;
inline constexpr uint8_t kFifo64Enabled = 0x20;
inline constexpr uint8_t kFifosEnabled = 0xC0;
}  // namespace Iir
namespace Fcr {
inline constexpr uint8_t kFifoEnable = 0x01;
inline constexpr uint8_t kClearReceiveFifo = 0x02;
inline constexpr uint8_t kClearTransmitFifo = 0x04;
inline constexpr uint8_t kEnable64ByteFifo = 0x20;
}  // namespace Fcr
namespace Lcr {
inline constexpr uint8_t kWordLengthMask = 0x03;  // 5 + n data bits
inline constexpr uint8_t kTwoStopBits = 0x04;     // 1.5 with 5 data bits
inline constexpr uint8_t kParityEnable = 0x08;
inline constexpr uint8_t kEvenParity = 0x10;
inline constexpr uint8_t kStickParity = 0x20;  // parity bit fixed: 1 if odd, 0 if even
inline constexpr uint8_t kDivisorLatchAccess = 0x80;
}  // namespace Lcr
namespace Mcr {
inline constexpr uint8_t kWritable = 0x1F;
}
namespace Lsr {
inline constexpr uint8_t kDataReady = 0x01;
inline constexpr uint8_t kTransmitHoldingEmpty = 0x20;
inline constexpr uint8_t kTransmitterEmpty = 0x40;
}  // namespace Lsr
namespace Msr {
inline constexpr uint8_t kDeltaCts = 0x01;
inline constexpr uint8_t kDeltaDsr = 0x02;
inline constexpr uint8_t kTrailingEdgeRi = 0x04;
inline constexpr uint8_t kDeltaDcd = 0x08;
inline constexpr uint8_t kCts = 0x10;
inline constexpr uint8_t kDsr = 0x20;
inline constexpr uint8_t kRi = 0x40;
inline constexpr uint8_t kDcd = 0x80;
}  // namespace Msr

inline constexpr uint32_t kBaudBase = 115200;
inline constexpr unsigned kFifoDepth = 16;
inline constexpr unsigned kExtendedFifoDepth = 64;
inline constexpr uint16_t kDefaultDivisor = 0x000C;

enum class Parity : uint8_t { None, Odd, Even, Mark, Space };

// The frame a line control value gives, after the start bit.
struct Frame {
  unsigned dataBits;
  Parity parity;
  unsigned stopHalfBits;  // 2, 3 or 4
  // The whole frame, start bit included, in half bits.
  unsigned HalfBits() const { return 2 * (1 + dataBits + (parity == Parity::None ? 0 : 1)) + stopHalfBits; }
};
Frame FrameOf(uint8_t lcr);

// Nanoseconds one frame of `lcr` takes at `divisor`, rounded up.
uint64_t FrameTimeNs(uint8_t lcr, uint16_t divisor);
// The divisor latch as a count: 0 is 65536.
inline uint64_t DivisorCount(uint16_t divisor) { return divisor == 0 ? 0x10000 : divisor; }

}  // namespace uart

// The raw registers, as the driver would see them with no transmit in
// flight. LSR's transmitter bits are computed from the transmitter state.
struct Uart16550State {
  uint16_t divisor = uart::kDefaultDivisor;
  uint8_t ier = 0;
  uint8_t fcr = 0;  // as last written, without the self-clearing bits 1 and 2
  uint8_t lcr = 0;
  uint8_t mcr = 0;
  uint8_t msr = 0;  // lines in bits 7:4, deltas in 3:0
  uint8_t scr = 0;
};

struct UartModemLines {
  bool cts = true;
  bool dsr = true;
  bool ri = false;
  bool dcd = true;

  // The fields a scenario gives, by their names there (ModelFields.h).
  template <typename Fields>
  void DeclareFields(Fields &fields) {
    fields.Flag("cts", cts);
    fields.Flag("dsr", dsr);
    fields.Flag("ri", ri);
    fields.Flag("dcd", dcd);
  }
};

class Uart16550 : public ByteIoDevice, public MmioDevice {
 public:
  using ModemLines = UartModemLines;
  struct WireByte {
    uint8_t value;
    uint64_t stopBitEndNs;  // first nanosecond at which the stop bit is over
    uint64_t startNs;       // first nanosecond of the start bit
    // In force while the byte was shifted out: its frame and baud rate.
    uint8_t lcr;
    uint16_t divisor;
  };
  struct RegisterWrite {
    uint8_t reg;  // uart::Register
    uint8_t value;
    bool dlab;  // LCR.DLAB at the write: register 0/1 meant DLL/DLM
    uint64_t timeNs;
  };

  // `stride` is the distance in ports or bytes between registers. `lines`
  // are the modem lines at power-on, with no delta bits set; by default as
  // a connected terminal drives them (CTS, DSR, DCD).
  explicit Uart16550(Clock &clock, unsigned stride = 1, const ModemLines &lines = ModemLines{});

  // Power-on values: IER 0, IIR 0x01, FCR 0, LCR 0, MCR 0, LSR 0x60, FIFOs
  // and shift register empty. The divisor returns to 0x000C. The wire log,
  // write history, stuck flag, modem lines and IIR override belong to the
  // test and are kept.
  void Reset();

  unsigned Stride() const { return stride_; }
  // Bytes the device spans on a bus: eight registers at the stride.
  uint64_t Span() const { return uint64_t{uart::kRegisterCount} * stride_; }

  // Bus faces. Offsets between register addresses (stride > 1) read 0 and
  // ignore writes: they are the upper bytes of a wider register.
  bool Decodes(uint16_t offset) const override;
  bool Decodes(uint64_t offset) const override;
  uint8_t MmioRead8(uint64_t offset) override;
  void MmioWrite8(uint64_t offset, uint8_t value) override;
  // Whether the chip answers now, e.g. while its Super I/O logical device is
  // active at its base. Unset: always.
  void SetDecodeGate(std::function<bool()> gate) { decodeGate_ = std::move(gate); }

  // Test face: registers.
  const Uart16550State &State() const { return s_; }
  uint8_t Lcr() const { return s_.lcr; }
  uint16_t Divisor() const { return s_.divisor; }
  uint8_t Fcr() const { return s_.fcr; }
  uint8_t Mcr() const { return s_.mcr; }
  uint8_t Ier() const { return s_.ier; }
  uint8_t Scratch() const { return s_.scr; }
  void SetLcr(uint8_t value) { s_.lcr = value; }
  // Takes effect from the next byte into the shift register.
  void SetDivisor(uint16_t value);
  // Applies the FIFO enable and size bits as a write would, without
  // recording a write.
  void SetFcr(uint8_t value);
  void SetMcr(uint8_t value) { s_.mcr = value & uart::Mcr::kWritable; }
  void SetIer(uint8_t value) { s_.ier = value & uart::Ier::kWritable; }

  // Test face: modem status lines. A change sets the matching delta bit.
  void SetModemLines(const ModemLines &lines);
  void SetModemLines(bool cts, bool dsr);
  ModemLines Lines() const;

  // Test face: a transmitter that never empties. LSR THRE and TEMT read 0,
  // bytes are still accepted until the FIFO is full, and nothing reaches
  // the wire. Clearing it restarts the byte in the shift register.
  void SetStuck(bool stuck);
  bool Stuck() const { return stuck_; }

  // Test face: scripted reads. The next reads of register `reg` (a
  // uart::Register, whatever LCR.DLAB says) return the script's values in
  // turn, nullopt the real value, and then the real values again. A read
  // keeps its side effects (an MSR read still clears the delta bits). A new
  // script replaces what is left of the register's old one.
  void ScriptReads(uint8_t reg, std::vector<std::optional<uint8_t>> reads);
  size_t ScriptedReadsLeft(uint8_t reg) const;

  // Test face: IIR reads. A persistent override replaces every read; a
  // script replaces the next reads in turn (nullopt: the real value), and
  // takes precedence over the persistent override while it lasts.
  void ForceIir(std::optional<uint8_t> value) { iirOverride_ = value; }
  void ScriptIirReads(std::vector<std::optional<uint8_t>> reads) { ScriptReads(uart::kIirFcr, std::move(reads)); }
  uint64_t IirReads() const { return iirReads_; }

  // Test face: what went out, brought up to the current virtual time.
  const std::vector<WireByte> &Wire();
  std::vector<uint8_t> WireBytes();
  std::string WireText();
  std::optional<uint64_t> LastStopBitEndNs();
  void ClearWire() { wire_.clear(); }
  // Bytes waiting in the FIFO or holding register, not counting the shift
  // register.
  size_t TxFifoLevel();
  unsigned TxFifoCapacity() const;
  // Bytes written into a full FIFO or holding register, and lost.
  uint64_t TxOverruns() const { return overruns_; }

  // Test face: the longest streak of reads of one register with no other
  // access to this UART between them: how long the longest poll lasted.
  uint64_t LongestReadStreak() const { return longestReadStreak_; }

  // Test face: every register write in order.
  const std::vector<RegisterWrite> &WriteHistory() const { return writes_; }
  // (register, value) pairs of the history, for exact sequence checks.
  std::vector<std::pair<uint8_t, uint8_t>> WriteSequence() const;
  void ClearWriteHistory() { writes_.clear(); }

 protected:
  uint8_t Read8(uint16_t offset) override;
  void Write8(uint16_t offset, uint8_t value) override;

 private:
  // Register number of a bus offset, or nullopt between registers.
  std::optional<uint8_t> RegisterAt(uint64_t offset) const;
  uint8_t Read(uint8_t reg);
  void Write(uint8_t reg, uint8_t value);
  uint8_t ReadIir();
  uint8_t RealIir() const;
  uint8_t ReadLsr() const;
  void WriteFcr(uint8_t value);
  bool FifoEnabled() const { return (s_.fcr & uart::Fcr::kFifoEnable) != 0; }

  // Transmitter. Times are kept in units of 1/115200 ns so that a byte time
  // (bits * divisor / 115200 s) is exact and back-to-back bytes do not drift.
  uint64_t NowUnits() const;
  void StartShift(uint64_t startUnits);
  void AdvanceTransmitter();

  Clock &clock_;
  const unsigned stride_;
  Uart16550State s_;
  std::function<bool()> decodeGate_;

  std::deque<uint8_t> txFifo_;
  bool shiftBusy_ = false;
  uint8_t shiftByte_ = 0;
  uint8_t shiftLcr_ = 0;
  uint16_t shiftDivisor_ = 0;
  uint64_t shiftStartUnits_ = 0;
  uint64_t shiftEndUnits_ = 0;
  bool stuck_ = false;
  uint64_t overruns_ = 0;
  std::vector<WireByte> wire_;

  std::optional<uint8_t> iirOverride_;
  std::array<std::deque<std::optional<uint8_t>>, uart::kRegisterCount> scripts_;
  uint64_t iirReads_ = 0;
  std::vector<RegisterWrite> writes_;

  std::optional<uint8_t> streakRegister_;  // the register the current streak reads
  uint64_t readStreak_ = 0;
  uint64_t longestReadStreak_ = 0;
};

}  // namespace sim
