#include "Sim/Image/GdbServer.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <span>

#include "HostLib/HexText.h"
#include "Sim/Image/GdbRegisters.h"
#include "Sim/Image/Processor.h"

namespace sim::image {

namespace {

constexpr size_t kPacketSize = 0x4000;
// Most bytes an m packet answers: two hex digits each, in one packet.
constexpr size_t kMostRead = kPacketSize / 2 - 16;
// How often a running image looks for gdb's interrupt, in instructions: a
// look is a poll() system call, about a microsecond; these take some 70 us
// at the emulator's 225 million instructions a second with a hook on each.
constexpr uint32_t kPollEvery = 1u << 14;

constexpr char kStepped[] = "T05thread:1;";
constexpr char kSoftwareBreak[] = "T05swbreak:;thread:1;";
constexpr char kHardwareBreak[] = "T05hwbreak:;thread:1;";
constexpr char kInterrupted[] = "T02thread:1;";
constexpr char kSegmentationFault[] = "T0bthread:1;";
constexpr char kBadAddress[] = "E0e";  // EFAULT
constexpr char kInvalid[] = "E16";     // EINVAL
constexpr size_t kRipNumber = 16;      // in GdbRegisters()

// "ADDR,LENGTH" at the start of `text`, the rest after `*end`.
bool AddressAndLength(const std::string &text, uint64_t &address, uint64_t &length, size_t *end = nullptr) {
  const size_t comma = text.find(',');
  if (comma == std::string::npos) return false;
  const size_t stop = text.find_first_of(":;", comma);
  const std::optional<uint64_t> first = NumberOfHex(std::string_view(text).substr(0, comma));
  const std::optional<uint64_t> second = NumberOfHex(
      std::string_view(text).substr(comma + 1, (stop == std::string::npos ? text.size() : stop) - comma - 1));
  if (!first || !second) return false;
  address = *first;
  length = *second;
  if (end) *end = stop;
  return true;
}

// Whether the answer to `packet` needs the image stopped at an
// instruction: its registers, memory, breakpoints or a resumption.
bool AsksOfTheImage(const std::string &packet) {
  return packet.empty() || std::string_view("?gGpPmMXZzcCsSDk").find(packet[0]) != std::string_view::npos ||
         packet.starts_with("vCont;") || packet.starts_with("vKill");
}

}  // namespace

GdbServer::GdbServer(std::unique_ptr<GdbConnection> connection, Processor &processor, Setup setup)
    : connection_(std::move(connection)), processor_(processor), setup_(std::move(setup)) {
  processor_.SetDebugger(this);
  while (std::optional<std::string> packet = connection_->Receive()) {
    if (AsksOfTheImage(*packet)) {
      held_ = std::move(packet);
      return;
    }
    std::optional<Resume> ignored;
    Reply(*packet, Answer(*packet, ignored));
  }
}

void GdbServer::Detach() {
  processor_.SetDebugger(nullptr);
  connection_->Close();
}

void GdbServer::BeforeInstruction(uint64_t rip) {
  const char *reply = nullptr;
  if (software_.contains(rip)) {
    reply = kSoftwareBreak;
  } else if (hardware_.contains(rip)) {
    reply = kHardwareBreak;
  } else if (stepping_ && setup_.stepStopsAt(rip)) {
    reply = kStepped;
  } else if (++sincePoll_ >= kPollEvery) {
    sincePoll_ = 0;
    if (connection_->Interrupted()) reply = kInterrupted;
  }
  if (reply == nullptr) return;
  if (!connection_->Open()) return Detach();
  switch (Serve(reply, served_)) {
    case Resume::Continue:
      stepping_ = false;
      break;
    case Resume::Step:
      stepping_ = true;
      break;
    case Resume::Detach:
      Detach();
      break;
  }
}

void GdbServer::OnFault(const Fault &fault) {
  if (!connection_->Open()) return;
  // gdb sees the report's registers, at the instruction it names.
  static constexpr size_t kGdbNumber[kGprCount] = {0, 2, 3, 1, 7, 6, 4, 5, 8, 9, 10, 11, 12, 13, 14, 15};
  constexpr size_t kEflags = 17;
  auto set = [this](size_t number, uint64_t value, size_t bytes) {
    const auto *raw = reinterpret_cast<const uint8_t *>(&value);
    WriteGdbRegister(processor_, number, std::span(raw, bytes));
  };
  for (unsigned i = 0; i < kGprCount; i++) set(kGdbNumber[i], fault.state.gpr[i], 8);
  set(kRipNumber, fault.address, 8);
  set(kEflags, fault.state.rflags, 4);
  if (Serve(kSegmentationFault, served_) != Resume::Detach) Exited(kFaultExitStatus);
  Detach();
}

void GdbServer::Exited(int status) {
  char reply[8];
  std::snprintf(reply, sizeof(reply), "W%02x", status & 0xFF);
  connection_->Send(reply);
  connection_->Close();
}

GdbServer::Resume GdbServer::Serve(const std::string &stopReply, bool announce) {
  stopReply_ = stopReply;
  if (announce) connection_->Send(stopReply);
  served_ = true;
  for (;;) {
    std::optional<std::string> packet = std::move(held_);
    held_.reset();
    if (!packet) packet = connection_->Receive();
    if (!packet) return Resume::Detach;
    std::optional<Resume> resume;
    const std::string reply = Answer(*packet, resume);
    if (!resume || *resume == Resume::Detach) Reply(*packet, reply);
    if (resume) return *resume;
  }
}

void GdbServer::Reply(const std::string &packet, const std::string &reply) {
  connection_->Send(reply);
  if (packet == "QStartNoAckMode") connection_->StopAcknowledging();
}

std::string GdbServer::Answer(const std::string &packet, std::optional<Resume> &resume) {
  if (packet.empty()) return "";
  const std::string arguments = packet.substr(1);
  switch (packet[0]) {
    case '?':
      return stopReply_;
    case 'g':
      return AllRegisters();
    case 'G':
      return WriteAllRegisters(arguments);
    case 'p': {
      const std::optional<uint64_t> number = NumberOfHex(arguments);
      const std::optional<std::vector<uint8_t>> value = number ? ReadGdbRegister(processor_, *number) : std::nullopt;
      return value ? errlogsim::HexBytes(*value) : kInvalid;
    }
    case 'P': {
      const size_t equals = arguments.find('=');
      const std::optional<uint64_t> number =
          equals == std::string::npos ? std::nullopt : NumberOfHex(std::string_view(arguments).substr(0, equals));
      const std::optional<std::vector<uint8_t>> value =
          number ? BytesOfHex(std::string_view(arguments).substr(equals + 1)) : std::nullopt;
      return value && WriteGdbRegister(processor_, *number, *value) ? "OK" : kInvalid;
    }
    case 'm':
      return ReadMemory(arguments);
    case 'M':
      return WriteMemory(arguments);
    case 'Z':
    case 'z':
      return Breakpoint(packet);
    case 'c':
    case 's':
      resume = ResumeFrom(packet[0], arguments);
      return resume ? "" : kInvalid;
    case 'C':
    case 'S': {  // with a signal, which the image has no use for
      const size_t semicolon = arguments.find(';');
      resume = ResumeFrom(static_cast<char>(packet[0] - 'A' + 'a'),
                          semicolon == std::string::npos ? "" : arguments.substr(semicolon + 1));
      return resume ? "" : kInvalid;
    }
    case 'D':
      resume = Resume::Detach;
      return "OK";
    case 'k':
      setup_.kill();
      return "";
    case 'H':
      return "OK";  // one thread: every choice of it is thread 1
    case 'T':
      return "OK";  // thread 1 is alive
    default:
      break;
  }
  if (packet.starts_with("qSupported")) {
    char features[160];
    std::snprintf(features, sizeof(features),
                  "PacketSize=%zx;qXfer:features:read+;swbreak+;hwbreak+;QStartNoAckMode+;vContSupported+",
                  kPacketSize);
    return features;
  }
  if (packet == "QStartNoAckMode") return "OK";
  if (packet.starts_with("qXfer:features:read:")) {
    uint64_t offset, length;
    const std::string rest = packet.substr(std::strlen("qXfer:features:read:"));
    const size_t colon = rest.find(':');
    if (colon == std::string::npos || !AddressAndLength(rest.substr(colon + 1), offset, length)) return kInvalid;
    if (rest.substr(0, colon) != "target.xml") return "E00";
    const std::string &xml = GdbTargetXml();
    if (offset >= xml.size()) return "l";
    const std::string part = xml.substr(offset, std::min<uint64_t>(length, kMostRead));
    return (offset + part.size() < xml.size() ? "m" : "l") + EscapeBinary(part);
  }
  if (packet == "qAttached" || packet.starts_with("qAttached:")) return "1";  // detach when gdb quits
  if (packet == "qC") return "QC1";
  if (packet == "qfThreadInfo") return "m1";
  if (packet == "qsThreadInfo") return "l";
  if (packet == "vCont?") return "vCont;c;C;s;S";
  if (packet.starts_with("vCont;")) {
    // The first action names what thread 1 does: the only one there is.
    const std::string action = packet.substr(6, packet.find_first_of(";:", 6) - 6);
    if (action.empty() || (action[0] != 'c' && action[0] != 's' && action[0] != 'C' && action[0] != 'S')) {
      return kInvalid;
    }
    resume = action[0] == 'c' || action[0] == 'C' ? Resume::Continue : Resume::Step;
    return "";
  }
  if (packet.starts_with("vKill")) {
    connection_->Send("OK");
    setup_.kill();
  }
  return "";  // not supported
}

std::optional<GdbServer::Resume> GdbServer::ResumeFrom(char action, const std::string &address) {
  if (!address.empty()) {
    const std::optional<uint64_t> rip = NumberOfHex(address);
    if (!rip) return std::nullopt;
    const auto *raw = reinterpret_cast<const uint8_t *>(&*rip);
    if (!WriteGdbRegister(processor_, kRipNumber, std::span(raw, 8))) return std::nullopt;
  }
  return action == 'c' ? Resume::Continue : Resume::Step;
}

std::string GdbServer::ReadMemory(const std::string &arguments) const {
  uint64_t address, length;
  if (!AddressAndLength(arguments, address, length)) return kInvalid;
  length = std::min<uint64_t>(length, kMostRead);
  // As much of the range as the image may read, from its start: gdb asks
  // again for the rest, which then answers the error.
  std::vector<uint8_t> bytes(length);
  size_t got = 0;
  while (got < length && processor_.Peek(address + got, &bytes[got], 1)) got++;
  if (got == 0 && length > 0) return kBadAddress;
  bytes.resize(got);
  return errlogsim::HexBytes(bytes);
}

std::string GdbServer::WriteMemory(const std::string &arguments) {
  uint64_t address, length;
  size_t colon;
  if (!AddressAndLength(arguments, address, length, &colon) || colon == std::string::npos) return kInvalid;
  const std::optional<std::vector<uint8_t>> bytes = BytesOfHex(std::string_view(arguments).substr(colon + 1));
  if (!bytes || bytes->size() != length) return kInvalid;
  return processor_.Poke(address, bytes->data(), bytes->size()) ? "OK" : kBadAddress;
}

std::string GdbServer::Breakpoint(const std::string &packet) {
  if (packet.size() < 3 || packet[2] != ',' || (packet[1] != '0' && packet[1] != '1')) return "";  // watchpoints
  uint64_t address, kind;
  if (!AddressAndLength(packet.substr(3), address, kind)) return kInvalid;
  std::set<uint64_t> &set = packet[1] == '0' ? software_ : hardware_;
  if (packet[0] == 'Z') {
    set.insert(address);
  } else {
    set.erase(address);
  }
  return "OK";
}

std::string GdbServer::AllRegisters() const {
  std::string text;
  for (size_t number = 0; number < GdbRegisters().size(); number++) {
    const std::optional<std::vector<uint8_t>> value = ReadGdbRegister(processor_, number);
    text += value ? errlogsim::HexBytes(*value) : std::string(GdbRegisters()[number].bits / 4, 'x');
  }
  return text;
}

std::string GdbServer::WriteAllRegisters(const std::string &hex) {
  const std::optional<std::vector<uint8_t>> bytes = BytesOfHex(hex);
  if (!bytes) return kInvalid;
  size_t at = 0;
  for (size_t number = 0; number < GdbRegisters().size() && at < bytes->size(); number++) {
    const size_t size = GdbRegisters()[number].bits / 8;
    if (at + size > bytes->size()) return kInvalid;
    if (!WriteGdbRegister(processor_, number, std::span(bytes->data() + at, size))) return kInvalid;
    at += size;
  }
  return "OK";
}

}  // namespace sim::image
