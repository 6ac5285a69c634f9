// A gdb remote-protocol server for an image running on the emulated
// processor (Sim/Image/Processor.h): it is the processor's debugger and
// serves gdb's packets synchronously, from inside the emulator, whenever
// the image stops: at its first instruction (the entry), at a breakpoint,
// after a step, on gdb's interrupt, and at a fault, which gdb sees as
// SIGSEGV at the faulting instruction before the report ends the run.
//
// Breakpoints, software and hardware alike, are addresses the server
// watches for; the image's bytes are never patched, so its instruction
// counts and everything the run observes stay as without gdb. Memory is
// the firmware's, as the image may read and write it (Processor::Peek,
// Poke); anything else, the tool's own memory and the MMIO bus included,
// answers an error. One thread, number 1.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "Sim/Image/Debugger.h"
#include "Sim/Image/GdbConnection.h"

namespace sim::image {

class Processor;

class GdbServer : public Debugger {
 public:
  struct Setup {
    // Where a step may stop: the image's code. A step passes over the
    // firmware's service slots, as a step over a system call does.
    std::function<bool(uint64_t rip)> stepStopsAt;
    // gdb's kill: ends the run; does not return.
    std::function<void()> kill;
  };

  // Attaches itself to `processor`, which it must outlive; the image stops
  // at its first instruction and waits for gdb there. gdb's first packets,
  // up to its first question about the image ('?'), are answered now: gdb
  // sends its packets again when they wait long.
  GdbServer(std::unique_ptr<GdbConnection> connection, Processor &processor, Setup setup);

  void BeforeInstruction(uint64_t rip) override;
  void OnFault(const Fault &fault) override;
  // The run is over with this exit status: gdb hears it (W), and the
  // connection closes. Nothing of the processor is used.
  void Exited(int status);

 private:
  enum class Resume { Continue, Step, Detach };

  // Answers packets until gdb resumes the image. `announce`: gdb waits for
  // this stop's reply; otherwise it asks with '?'.
  Resume Serve(const std::string &stopReply, bool announce);
  // The reply to one packet; sets `resume` when the packet resumes.
  std::string Answer(const std::string &packet, std::optional<Resume> &resume);
  void Reply(const std::string &packet, const std::string &reply);
  std::string ReadMemory(const std::string &arguments) const;
  std::string WriteMemory(const std::string &arguments);
  std::string Breakpoint(const std::string &packet);
  std::string AllRegisters() const;
  std::string WriteAllRegisters(const std::string &hex);
  std::optional<Resume> ResumeFrom(char action, const std::string &address);
  void Detach();

  std::unique_ptr<GdbConnection> connection_;
  Processor &processor_;
  Setup setup_;
  std::set<uint64_t> software_, hardware_;
  bool stepping_ = true;  // the first stop, at the entry, is a step's
  std::string stopReply_;
  std::optional<std::string> held_;  // met before the first stop, answered there
  bool served_ = false;              // gdb has been answered once: later stops are announced
  uint32_t sincePoll_ = 0;
};

}  // namespace sim::image
