// errlog_bench: what the driver costs a boot, as tables.
//
//   errlog_bench tables              figures on the simulated board
//   errlog_bench image FILE          sizes of a PE32+ image and its sections
//   errlog_bench image-figures FILE  the instructions of a built image itself
//   errlog_bench image-speed FILE [SCENARIO...]  how fast it runs on its emulated processor
//                                    (its .map beside it), run in the simulator
//   errlog_bench cases               names of the instruction cases
//   errlog_bench run-case NAME FILE  runs one case (under callgrind) and
//                                    writes its port accesses to FILE
//   errlog_bench instructions DIR    the instruction table, from
//                                    DIR/NAME.callgrind and DIR/NAME.counts
//   errlog_bench peak-memory COMMAND...  runs COMMAND, prints its exit status
//                                    and its peak memory in bytes
//
// bench/run.sh runs them all. Exit status 1 when a figure could not be
// taken or a run did not do what it measures, 2 on bad usage.
#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "HostLib/PeImage.h"
#include "bench/Callgrind.h"
#include "bench/ImageFigures.h"
#include "bench/ImageSpeed.h"
#include "bench/Measure.h"
#include "bench/PeakMemory.h"
#include "bench/Table.h"

namespace bench {

namespace {

// The quicker of the two port access times used in the tables, printed as 0.1 µs.
constexpr uint64_t kLowAccessCostNs = 100;

std::string Baud(uint32_t baud) { return std::to_string(baud); }

// A total over `calls` calls, per call: whole when it divides.
std::string PerCall(uint64_t total, unsigned calls) {
  // 1200 over 100 calls gives 12, and 1250 gives 12.5. `calls` must not be zero; PrintInstructions
  // checks the repetitions before it gets here.
  return total % calls == 0 ? Count(total / calls) : Decimal(double(total) / calls, 1);
}

// Measures each writer at each selectable baud rate with 1 and with 20 messages, every combination
// at both access costs. The SerialPortWrite runs are kept for the second table, which breaks down
// the time not spent sending. A bad run is reported and clears the result, but its row is still
// printed.
bool PrintLineEfficiency(std::ostream &out) {
  bool ok = true;
  const size_t kLength = 255;
  out << "### Serial line efficiency\n\n"
      << "A 255-character message, and 20 of them back to back, on a booted board. Efficiency is the time the "
         "bytes need on the wire (bytes x 10 / baud) over the simulated time from the start of the first call "
         "until both UARTs have sent the last stop bit; 1.0 is the physical limit.\n\n";
  Table table({"writer", "baud", "messages", "bytes per UART", "wire time (µs)", "to last stop bit, 1 µs/access (µs)",
               "efficiency", "to last stop bit, 0.1 µs/access (µs)", "efficiency "});
  std::vector<WireRun> detail;
  for (Writer writer : {Writer::SerialPortWrite, Writer::DebugMessage}) {
    for (const BaudSelect &select : kBaudSelects) {
      for (unsigned messages : {1u, 20u}) {
        // No cost is passed, so this run uses MeasureWire's default, which the column titles give
        // as 1 µs per access.
        const WireRun slow = MeasureWire(writer, select.cmos, kLength, messages);
        const WireRun fast = MeasureWire(writer, select.cmos, kLength, messages, kLowAccessCostNs);
        for (const WireRun *run : {&slow, &fast}) {
          // An efficiency means something only if all bytes arrived at the intended rate, so the
          // text, the rate and the overrun count are checked for both access costs.
          if (!run->wiresMatch || run->baud != select.baud || run->overruns != 0) {
            std::cerr << "line efficiency: " << WriterName(writer) << " at CMOS " << int(select.cmos)
                      << ": wire text wrong, baud " << run->baud << " or " << run->overruns << " bytes lost\n";
            ok = false;
          }
        }
        // The wire time is taken from the slow run alone because it depends on bytes and baud, not
        // on access cost: 255 bytes at 115200 baud need 2550 bit times, about 22,135 µs. If the
        // last stop bit came after 22,500 µs, the efficiency would be 0.9838.
        table.Row({WriterName(writer), Baud(slow.baud), std::to_string(messages), Count(slow.bytesPerUart),
                   Micros(slow.WireTimeNs()), Micros(double(slow.lastStopBitNs)), Fixed(slow.Efficiency(), 4),
                   Micros(double(fast.lastStopBitNs)), Fixed(fast.Efficiency(), 4)});
        if (writer == Writer::SerialPortWrite) {
          detail.push_back(slow);
          detail.push_back(fast);
        }
      }
    }
  }
  table.Print(out);

  out << "\nWhere the rest of the time goes (SerialPortWrite; idle gaps counted on the first UART's line, "
         "between two bytes):\n\n";
  Table idle({"baud", "messages", "µs/access", "first start bit after (µs)", "idle gaps", "idle in all (µs)",
              "per gap (µs)", "last call returns after (µs)", "port accesses", "LSR polls"});
  // The runs come in pairs, 1 µs per access and then 0.1 µs, in the order they were measured. The
  // mean gap is shown as "-" when there was no gap to divide by.
  for (const WireRun &run : detail) {
    idle.Row({Baud(run.baud), std::to_string(run.messages), Fixed(double(run.accessCostNs) / 1000.0, 1),
              Micros(double(run.firstStartBitNs)), Count(run.idleGaps), Micros(run.idleNs),
              run.idleGaps ? Micros(run.idleNs / double(run.idleGaps)) : "-", Micros(double(run.returnNs)),
              Count(run.portAccesses), Count(run.lsrPolls)});
  }
  idle.Print(out);
  return ok;
}

// The default run is measured once and used three times: for the accesses by device, for the
// 115200 baud row, and as the byte count that the other runs must match.
bool PrintStartup(std::ostream &out) {
  bool ok = true;
  const StartupRun base = MeasureStartup();
  out << "\n### Start-up\n\n"
      << "The image entry on sim::DefaultMachineConfig() (both UARTs behind a Super I/O that has not enabled "
         "them, CMOS 0x6F selecting 115200 baud, level 0x80000000) with a log HOB published: status "
      << base.status << ", " << base.bytesPerUart << " bytes (the two banners) on each UART. Port accesses by "
      << "device, 1 µs per access:\n\n";
  Table devices({"device", "port accesses"});
  for (const auto &[device, count] : base.accessesByDevice) devices.Row({device, Count(count)});
  devices.Row({"unclaimed", Count(base.unclaimedAccesses)});
  devices.Row({"all", Count(base.portAccesses)});
  devices.Print(out);
  out << "\nSimulated time, and the share spent polling the UARTs' line status (every poll takes one access "
         "time), at each baud rate CMOS 0x6F can select:\n\n";
  Table times({"baud", "µs/access", "entry to return (µs)", "port accesses", "LSR polls", "polling (µs)",
               "polling share", "entry to last stop bit (µs)"});
  // `cost` only labels the row, so it must be the access cost the run was measured with. A run
  // fails on a non-zero status, on a port access no device claimed, or when its UARTs got a
  // different number of bytes than the base run's, since the banners are the same at every rate.
  // The polling share is poll time over time to return: 900 of 1000 gives 0.9.
  auto row = [&](const StartupRun &run, uint64_t cost) {
    if (run.status != 0 || run.unclaimedAccesses != 0 || run.bytesPerUart != base.bytesPerUart) ok = false;
    times.Row({Baud(run.baud), Fixed(double(cost) / 1000.0, 1), Micros(double(run.returnNs)), Count(run.portAccesses),
               Count(run.lsrPolls), Micros(double(run.lsrPollNs)),
               Fixed(double(run.lsrPollNs) / double(run.returnNs), 4), Micros(double(run.lastStopBitNs))});
  };
  for (const BaudSelect &select : kBaudSelects) {
    // CMOS 0x00 selects the rate of the base run, so that run is reused instead of measured again.
    // This is right only as long as MeasureStartup's defaults mean that rate and
    // kDefaultAccessCostNs.
    row(select.cmos == 0x00 ? base : MeasureStartup(select.cmos), kDefaultAccessCostNs);
    // Only this rate gets a second row, at the lower access cost.
    if (select.cmos == 0x00) row(MeasureStartup(select.cmos, kLowAccessCostNs), kLowAccessCostNs);
  }
  times.Print(out);
  return ok;
}

// Sets the cost of finding the UART once beside the cost of a write that has to find it again and
// again, for growing numbers of bridges. Both come from the same DiscoveryRun, so they belong to
// the same board.
bool PrintDiscovery(std::ostream &out) {
  bool ok = true;
  out << "\n### Discovery against bridge depth\n\n"
      << "GetSerialRegisterBase with a SerialPciDeviceList of N bridges and then the UART (bus numbers, windows "
         "and the BAR already assigned, no power management), then a 255-byte SerialPortWrite on the same board "
         "at 115200 baud, which walks the list once per call and once per 16-byte chunk.\n\n";
  Table table({"bridges", "discovery: port accesses", "configuration cycles", "time (µs)",
               "255-byte write: port accesses", "configuration cycles ", "LSR polls", "to last stop bit (µs)",
               "efficiency"});
  // nullopt stands for a fixed base with no device list at all, while 0 is a list holding just the
  // UART. The row label therefore tests whether a depth is present, not its value, and 0 prints as
  // "0".
  const std::vector<std::optional<unsigned>> depths = {std::nullopt, 0u, 1u, 2u, 4u};
  for (const std::optional<unsigned> &depth : depths) {
    const DiscoveryRun run = MeasureDiscovery(depth);
    // With a wrong base address the write would have gone elsewhere and its figures would say
    // nothing about the UART. The row is still printed, and the result becomes false.
    if (run.base != run.expectedBase || !run.write.wiresMatch) {
      std::cerr << "discovery: base " << run.base << ", expected " << run.expectedBase << ", wire text "
                << (run.write.wiresMatch ? "right" : "wrong") << '\n';
      ok = false;
    }
    table.Row({depth ? std::to_string(*depth) : "none (fixed base)", Count(run.portAccesses), Count(run.configCycles),
               Micros(double(run.ns)), Count(run.write.portAccesses), Count(run.writeConfigCycles),
               Count(run.write.lsrPolls), Micros(double(run.write.lastStopBitNs)), Fixed(run.write.Efficiency(), 4)});
  }
  table.Print(out);
  return ok;
}

// Sends one message per length, each in its own measurement, so no row includes waiting for the
// bytes of the row before.
bool PrintMessageGrowth(std::ostream &out) {
  bool ok = true;
  out << "\n### Message cost against length\n\n"
      << "One DEBUG message of N characters at 115200 baud, 1 µs per port access, UARTs idle.\n\n";
  Table table({"characters", "port accesses", "uart0", "uart1", "LSR polls", "call returns after (µs)",
               "to last stop bit (µs)", "wire time (µs)", "efficiency"});
  // 16 and 17 lie on either side of the 16-byte chunk in which the serial port code writes, so the
  // pair shows what one more chunk costs.
  for (size_t length : {size_t{1}, size_t{16}, size_t{17}, size_t{64}, size_t{255}}) {
    const WireRun run = MeasureWire(Writer::DebugMessage, 0x00, length, 1);
    if (!run.wiresMatch) {
      std::cerr << "message growth: wire text wrong for " << length << " characters\n";
      ok = false;
    }
    // A device that was not accessed has no entry in the map and is shown as 0.
    auto device = [&](const char *name) {
      auto found = run.accessesByDevice.find(name);
      return Count(found == run.accessesByDevice.end() ? 0 : found->second);
    };
    table.Row({std::to_string(length), Count(run.portAccesses), device("uart0"), device("uart1"), Count(run.lsrPolls),
               Micros(double(run.returnNs)), Micros(double(run.lastStopBitNs)), Micros(run.WireTimeNs()),
               Fixed(run.Efficiency(), 4)});
  }
  table.Print(out);
  return ok;
}

// Lists the sections and adds them up beside the headers. The table is printed before the sizes
// are checked, so a mismatch can be looked up in it.
bool PrintImage(std::ostream &out, const std::string &path) {
  std::string error;
  const std::optional<pe::Image> image = pe::ReadImage(path, &error);
  if (!image) {
    std::cerr << error << '\n';
    return false;
  }
  out << "\n### Image size\n\n"
      << "ErrorLogDxe.efi: " << Count(image->fileSize) << " bytes in the file, " << Count(image->sizeOfImage)
      << " bytes once loaded (headers " << Count(image->sizeOfHeaders) << ", file alignment " << image->fileAlignment
      << ", section alignment " << image->sectionAlignment << ").\n\n";
  Table table({"section", "bytes used (virtual size)", "bytes in the file", "kind", "access"});
  uint64_t used = 0;
  uint64_t raw = 0;
  for (const pe::Section &section : image->sections) {
    table.Row({section.name, Count(section.virtualSize), Count(section.rawSize), section.Kind(), section.Access()});
    used += section.virtualSize;
    raw += section.rawSize;
  }
  // The headers count the same in both size columns, which lets the last row cover the whole file.
  table.Row({"headers", Count(image->sizeOfHeaders), Count(image->sizeOfHeaders), "", ""});
  // The first sum adds the virtual sizes as they are, without rounding to the section alignment,
  // so it can be smaller than the loaded size given above the table.
  table.Row({"all", Count(used + image->sizeOfHeaders), Count(raw + image->sizeOfHeaders), "", ""});
  table.Print(out);
  // Headers and raw section data must account for every byte of the file: headers of 1024 with
  // sections of 8192 and 512 need a file of 9728. Data appended after the sections makes this
  // false.
  return raw + image->sizeOfHeaders == image->fileSize;
}

// Reads the three numbers in the order in which run-case writes them, so the two places must
// change together. A missing file and a malformed number both give nullopt; anything after the
// third number is ignored.
std::optional<CaseCounts> ReadCounts(const std::string &path) {
  std::ifstream in(path);
  CaseCounts counts;
  if (!(in >> counts.repetitions >> counts.portAccesses >> counts.simulatedNs)) return std::nullopt;
  return counts;
}

// Needs two files per case, the profile for the instructions and the counts for the repetitions to
// divide by. A case lacking either is reported and skipped, and the others still get their rows.
bool PrintInstructions(std::ostream &out, const std::string &directory) {
  bool ok = true;
  out << "\n### Instructions\n\n"
      << "Counted by callgrind in the optimised host build: bench::MeasuredRegion has callgrind dump its "
         "counters (CALLGRIND_DUMP_STATS_AT from <valgrind/callgrind.h>) right before and right after the "
         "operation, and the second dump is the operation alone. \"driver\" leaves out the simulator behind "
         "the seam (port accesses, the interrupt flag's cli and sti, the simulated firmware's services such as "
         "RaiseTPL/RestoreTPL, and the C++ library they use) and the harness's own instructions; a DEBUG's call "
         "site counts as the driver's. \"all\" is everything in the region. The last two columns are totals over "
         "all calls.\n\n";
  Table table({"case", "calls", "driver, per call", "all, per call", "port accesses, per call", "AsciiVSPrint calls",
               "DebugPrint calls"});
  for (const InstructionCase &c : InstructionCases()) {
    std::string error;
    // The second dump: the first is the set-up's.
    const std::optional<CallgrindProfile> profile = ReadCallgrind(directory + "/" + c.name + ".callgrind.2", &error);
    const std::optional<CaseCounts> counts = ReadCounts(directory + "/" + c.name + ".counts");
    // The trigger shows that the dump was the one requested at the end of the region. A dump made
    // for another reason could hold set-up or shutdown work and would otherwise pass for the
    // case's cost.
    const std::string regionTrigger = std::string("Client Request: ") + kRegionDumpName;
    // Zero repetitions are refused here because PerCall divides by them.
    if (!profile || !counts || counts->repetitions == 0 || profile->trigger != regionTrigger) {
      std::cerr << c.name << ": "
                << (!profile  ? error
                    : !counts ? "no counts"
                              : "not the profile of the measured region")
                << '\n';
      ok = false;
      continue;
    }
    const CostSplit split = SplitCost(*profile);
    const unsigned calls = counts->repetitions;
    // Costs are divided by the repetitions, but the two call columns stay totals, so a single
    // unexpected formatter call is not rounded away. The opening bracket in each prefix ends the
    // function's name, so only that function is counted.
    table.Row({c.description, Count(calls), PerCall(split.driver, calls), PerCall(split.total, calls),
               PerCall(counts->portAccesses, calls), Count(profile->CallsTo("AsciiVSPrint(")),
               Count(profile->CallsTo("DebugPrint("))});
  }
  table.Print(out);

  // Where a filtered message's instructions go.
  std::string error;
  // Reads the filtered case again for its breakdown. If either file is unusable the breakdown is
  // left out, without changing the result.
  const std::optional<CallgrindProfile> filtered = ReadCallgrind(directory + "/filtered.callgrind.2", &error);
  const std::optional<CaseCounts> counts = ReadCounts(directory + "/filtered.counts");
  if (filtered && counts && counts->repetitions != 0) {
    out << "\nThe filtered message by function (instructions in the function itself, per message):\n\n";
    Table functions({"function", "instructions"});
    std::vector<std::pair<uint64_t, std::string>> byCost;
    for (const auto &[function, cost] : filtered->self) {
      // Keeps driver functions that cost at least one instruction per message on average. With
      // 1000 repetitions, a function that ran once for 12 instructions is dropped.
      if (OwnerOf(function) == CostOwner::Driver && cost >= counts->repetitions) byCost.emplace_back(cost, function);
    }
    // Sorting through reverse iterators puts the highest cost first. The cost is the first member
    // of the pair, so it decides, and equal costs fall back to the name.
    std::sort(byCost.rbegin(), byCost.rend());
    uint64_t sum = 0;
    for (const auto &[cost, function] : byCost) {
      functions.Row({function, PerCall(cost, counts->repetitions)});
      sum += cost;
    }
    // The sum covers the functions listed above it, not those dropped for costing too little, so
    // it can be below the driver's figure in the main table.
    functions.Row({"all", PerCall(sum, counts->repetitions)});
    functions.Print(out);
  }
  return ok;
}

int Usage() {
  std::cerr
      << "usage: errlog_bench tables | image FILE | image-figures FILE | image-speed FILE [SCENARIO...] | cases | "
         "run-case NAME COUNTS_FILE | instructions DIR | peak-memory COMMAND...\n";
  return 2;
}

int Main(const std::vector<std::string> &args) {
  if (args.empty()) return Usage();
  const std::string &command = args[0];
  std::ostringstream out;
  bool ok = true;
  if (command == "tables" && args.size() == 1) {
    ok = PrintLineEfficiency(out) & PrintStartup(out) & PrintDiscovery(out) & PrintMessageGrowth(out);
  } else if (command == "image" && args.size() == 2) {
    ok = PrintImage(out, args[1]);
  } else if (command == "image-figures" && args.size() == 2) {
    ok = PrintImageFigures(out, args[1]);
  } else if (command == "image-speed" && args.size() >= 2) {
    std::vector<std::string> scenarios(args.begin() + 2, args.end());
    if (scenarios.empty()) scenarios.push_back("");
    ok = PrintImageSpeed(out, args[1], scenarios);
  } else if (command == "cases" && args.size() == 1) {
    for (const InstructionCase &c : InstructionCases()) out << c.name << '\n';
  } else if (command == "run-case" && args.size() == 3) {
    if (!CanProfile()) {
      std::cerr << "built without <valgrind/callgrind.h>: no profile can be taken\n";
      return 1;
    }
    const std::optional<CaseCounts> counts = RunInstructionCase(args[1]);
    if (!counts) {
      std::cerr << "no case " << args[1] << '\n';
      return 2;
    }
    std::ofstream file(args[2]);
    file << counts->repetitions << ' ' << counts->portAccesses << ' ' << counts->simulatedNs << '\n';
    ok = bool(file);
  } else if (command == "instructions" && args.size() == 2) {
    ok = PrintInstructions(out, args[1]);
  } else if (command == "peak-memory" && args.size() >= 2) {
    const std::optional<PeakRun> run = RunForPeakMemory(std::vector<std::string>(args.begin() + 1, args.end()));
    if (!run) {
      std::cerr << "peak-memory: cannot run " << args[1] << '\n';
      return 1;
    }
    out << run->status << ' ' << run->maxResidentBytes << '\n';
  } else {
    return Usage();
  }
  std::cout << out.str();
  return ok ? 0 : 1;
}

}  // namespace

}  // namespace bench

// Drops the program's name, so that args[0] is the command. A standard exception from anywhere
// below, such as a board that fails to start, ends as a message and status 1 instead of
// terminating the process.
int main(int argc, char **argv) {
  try {
    return bench::Main(std::vector<std::string>(argv + 1, argv + argc));
  } catch (const std::exception &error) {
    std::cerr << "errlog_bench: " << error.what() << '\n';
    return 1;
  }
}
