// The instruction cases of bench/Measure.h: each operation on a board of
// its own, measured between two callgrind dumps.
#include <stdexcept>

#include "Debug.h"
#include "ErrorLog/ErrorLog.h"
#include "Sim/Testbed.h"
#include "bench/Board.h"
#include "bench/Measure.h"

#if __has_include(<valgrind/callgrind.h>)
#include <valgrind/callgrind.h>
#define ERRLOG_BENCH_CALLGRIND 1
#else
#define CALLGRIND_DUMP_STATS_AT(name) ((void)(name))
#define ERRLOG_BENCH_CALLGRIND 0
#endif

// DEBUG call sites as a driver function holds them: the macro's tests and
// the call are the driver's instructions, so these stand outside namespace
// bench, whose instructions the tables count as the harness's.
namespace callsite {

__attribute__((noinline)) void FilteredMessage() { DEBUG(0x40, "filtered %a\n", "text"); }

__attribute__((noinline)) void PassingMessage() { DEBUG(DEBUG_ERROR, "passing %a\n", "text"); }

}  // namespace callsite

namespace bench {

struct Operation {
  void (*run)(void *context);
  void *context;
};

// Under callgrind, the first dump closes the profile of the set-up and resets
// every counter, call counts included; the second holds exactly the
// operation. (Toggling collection instead leaves call counts running outside
// the region: the boot's two banners would count as messages.) Without
// valgrind the requests do nothing.
__attribute__((noinline, noipa)) void MeasuredRegion(const Operation &operation) {
  CALLGRIND_DUMP_STATS_AT("set-up");
  operation.run(operation.context);
  CALLGRIND_DUMP_STATS_AT(kRegionDumpName);
}

namespace {

struct CaseBoard {
  CaseBoard() : board(sim::DefaultMachineConfig()) {
    board.Start();
    add = board.bed.OnImageHandle<ErrorLogAddProtocol>(sim::kErrorLogAddProtocolGuid);
    acquire = board.bed.OnImageHandle<ErrorLogAcquireProtocol>(sim::kErrorLogAcquireProtocolGuid);
    if (add == nullptr || acquire == nullptr) throw std::runtime_error("the error log protocols are not installed");
  }
  void Append(unsigned count) {
    for (unsigned i = 0; i < count; i++) {
      if (add->AddErrorLog(add, i, i + 1, i + 2, i + 3, i + 4, i + 5) != EFI_SUCCESS) {
        throw std::runtime_error("AddErrorLog failed");
      }
    }
  }

  Board board;
  ErrorLogAddProtocol *add = nullptr;
  ErrorLogAcquireProtocol *acquire = nullptr;
  unsigned repetitions = 1;
  // Virtual time the operation let pass on purpose, not spent by the driver.
  uint64_t idleNs = 0;
  ErrorLogSnapshot snapshot{};
  EFI_STATUS status = EFI_SUCCESS;
};

void FilteredMessages(void *raw) {
  auto &c = *static_cast<CaseBoard *>(raw);
  for (unsigned i = 0; i < c.repetitions; i++) callsite::FilteredMessage();
}

void PassingMessages(void *raw) {
  auto &c = *static_cast<CaseBoard *>(raw);
  sim::Clock &clock = c.board.Machine().GetClock();
  for (unsigned i = 0; i < c.repetitions; i++) {
    callsite::PassingMessage();
    // The next message finds both UARTs idle: 14 bytes take 1.2 ms.
    constexpr uint64_t kPauseNs = 10'000'000;
    clock.Advance(kPauseNs);
    c.idleNs += kPauseNs;
  }
}

void Appends(void *raw) {
  auto &c = *static_cast<CaseBoard *>(raw);
  for (unsigned i = 0; i < c.repetitions; i++) c.status |= c.add->AddErrorLog(c.add, i, i, i, i, i, i);
}

void Drain(void *raw) {
  auto &c = *static_cast<CaseBoard *>(raw);
  c.status |= c.acquire->AcquireErrorLog(c.acquire, &c.snapshot);
}

struct CaseDefinition {
  InstructionCase info;
  void (*prepare)(CaseBoard &board);
  void (*operation)(void *context);
  // Throws when the operation did not do what the case is about.
  void (*check)(CaseBoard &board);
};

void NoCheck(CaseBoard &) {}

void CheckAppended(CaseBoard &c) {
  if (c.status != EFI_SUCCESS) throw std::runtime_error("AddErrorLog failed");
}

template <unsigned Entries>
void CheckDrained(CaseBoard &c) {
  if (c.status != EFI_SUCCESS || c.snapshot.EntryCount != Entries) {
    throw std::runtime_error("the drain returned " + std::to_string(c.snapshot.EntryCount) + " entries, not " +
                             std::to_string(Entries));
  }
}

const std::vector<CaseDefinition> &CaseDefinitions() {
  static const std::vector<CaseDefinition> cases = {
      {{"filtered", "DEBUG(0x40, \"filtered %a\\n\", \"text\") at level 0x80000000"},
       [](CaseBoard &c) { c.repetitions = 1000; },
       FilteredMessages,
       NoCheck},
      {{"passing", "DEBUG(DEBUG_ERROR, \"passing %a\\n\", \"text\"), UARTs idle"},
       [](CaseBoard &c) { c.repetitions = 10; },
       PassingMessages,
       NoCheck},
      {{"add", "AddErrorLog into a log filling up (entries 1-100)"},
       [](CaseBoard &c) { c.repetitions = 100; },
       Appends,
       CheckAppended},
      {{"add-128th", "AddErrorLog, the 128th: installs the full marker"},
       [](CaseBoard &c) {
         c.Append(127);
         c.repetitions = 1;
       },
       Appends,
       CheckAppended},
      {{"add-full", "AddErrorLog into a full log (overwrites the oldest)"},
       [](CaseBoard &c) {
         c.Append(300);
         c.repetitions = 100;
       },
       Appends,
       CheckAppended},
      {{"drain-0", "AcquireErrorLog, 0 unread entries"}, [](CaseBoard &) {}, Drain, CheckDrained<0>},
      {{"drain-1", "AcquireErrorLog, 1 unread entry"}, [](CaseBoard &c) { c.Append(1); }, Drain, CheckDrained<1>},
      {{"drain-64", "AcquireErrorLog, 64 unread entries"}, [](CaseBoard &c) { c.Append(64); }, Drain, CheckDrained<64>},
      {{"drain-128", "AcquireErrorLog, 128 unread entries"},
       [](CaseBoard &c) { c.Append(128); },
       Drain,
       CheckDrained<128>},
  };
  return cases;
}

}  // namespace

const std::vector<InstructionCase> &InstructionCases() {
  static const std::vector<InstructionCase> cases = [] {
    std::vector<InstructionCase> list;
    for (const CaseDefinition &definition : CaseDefinitions()) list.push_back(definition.info);
    return list;
  }();
  return cases;
}

bool CanProfile() { return ERRLOG_BENCH_CALLGRIND != 0; }

std::optional<CaseCounts> RunInstructionCase(const std::string &name) {
  for (const CaseDefinition &definition : CaseDefinitions()) {
    if (name != definition.info.name) continue;
    auto board = std::make_unique<CaseBoard>();
    definition.prepare(*board);
    sim::IoBus &bus = board->board.Machine().GetIoBus();
    const uint64_t accessesBefore = bus.TotalAccesses();
    const uint64_t start = board->board.Now();
    MeasuredRegion(Operation{definition.operation, board.get()});
    CaseCounts counts;
    counts.repetitions = board->repetitions;
    counts.portAccesses = bus.TotalAccesses() - accessesBefore;
    counts.simulatedNs = board->board.Now() - start - board->idleNs;
    definition.check(*board);
    return counts;
  }
  return std::nullopt;
}

}  // namespace bench
