// Reading a callgrind profile: instructions by function and the calls
// between functions, and which part of a measured region's instructions the
// driver executed itself.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace bench {

struct CallgrindProfile {
  struct Calls {
    uint64_t count = 0;
    uint64_t inclusive = 0;  // the callee's instructions, callees included
  };
  // What made callgrind write the profile, e.g. "Client Request: region".
  std::string trigger;
  uint64_t total = 0;
  std::map<std::string, uint64_t> self;                        // instructions in the function itself
  std::map<std::pair<std::string, std::string>, Calls> calls;  // (caller, callee)

  // Calls of every function whose name starts with `prefix`.
  uint64_t CallsTo(std::string_view prefix) const;
};

// Reads the first event (Ir) of a profile written by valgrind --tool=callgrind
// with its default options. nullopt with `error` set when it cannot.
std::optional<CallgrindProfile> ReadCallgrind(const std::string &path, std::string *error);

// Who a function's instructions belong to. The simulator is the host side of
// the machine seam (Arch*), everything in namespace sim, the simulated
// firmware's services included, and the C++ library, which only the
// simulator uses: in the image those are single port instructions and the
// platform's firmware. The harness is namespace bench. Everything else, the
// C library's memset and memcpy included, is the driver's: the C library
// calls nothing back, so what it does for the simulator stays inside the
// simulator's share.
enum class CostOwner { Driver, Simulator, Harness };
CostOwner OwnerOf(std::string_view function);

struct CostSplit {
  uint64_t total = 0;
  uint64_t driver = 0;
  uint64_t simulator = 0;
  uint64_t harness = 0;
};

// Simulator: the inclusive cost of every call into the simulator from outside
// it. Harness: the harness's own instructions. Driver: the rest.
CostSplit SplitCost(const CallgrindProfile &profile);

}  // namespace bench
