/*
 * Reads a callgrind profile's text into instruction counts per function and per call edge, then
 * divides a region's total between driver, simulator and harness. The reader goes line by line and
 * keeps the current function, the callee and a pending call count, so what a cost line means
 * depends on the lines before it. The split works on the finished maps and decides ownership from
 * the beginning of each function's name alone.
 */
#include "bench/Callgrind.h"

#include <charconv>
#include <fstream>
#include <vector>

namespace bench {

namespace {

// substr clamps to the text's length, so a text shorter than the prefix compares unequal instead
// of throwing.
bool StartsWith(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

// A name with compression: "(id) name" defines id, "(id)" refers to it, and
// a plain name stands for itself.
class NameTable {
 public:
  // "(12) main" stores main under 12, and a later "(12)" gives main back. An id must be defined
  // before it is used, so lines have to be resolved in file order, callers and callees through the
  // same table. A missing bracket or an unknown id gives nullopt.
  std::optional<std::string> Resolve(std::string_view text) {
    if (!StartsWith(text, "(")) return std::string(text);
    const size_t close = text.find(')');
    if (close == std::string_view::npos) return std::nullopt;
    const std::string id(text.substr(1, close - 1));
    std::string_view rest = text.substr(close + 1);
    if (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
    if (!rest.empty()) {
      names_[id] = std::string(rest);
      return std::string(rest);
    }
    auto found = names_.find(id);
    if (found == names_.end()) return std::nullopt;
    return found->second;
  }

 private:
  std::map<std::string, std::string> names_;
};

// Splits at runs of spaces and yields no empty fields. The views point into the caller's line and
// die when the next line is read into it.
std::vector<std::string_view> Fields(std::string_view line) {
  std::vector<std::string_view> fields;
  size_t at = 0;
  while (at < line.size()) {
    while (at < line.size() && line[at] == ' ') at++;
    const size_t end = line.find(' ', at);
    const size_t stop = end == std::string_view::npos ? line.size() : end;
    if (stop > at) fields.push_back(line.substr(at, stop - at));
    at = stop;
  }
  return fields;
}

// Takes the text only when all of it is one decimal number: an empty text, "+3", "12x" and a value
// beyond 64 bits all give nullopt.
std::optional<uint64_t> Number(std::string_view text) {
  uint64_t value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

bool IsCostLine(std::string_view line) {
  const char c = line.empty() ? '\0' : line.front();
  return (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '*';
}

}  // namespace

// Adds up the calls from all callers. A prefix ending in "(" keeps longer names that start alike
// out of the count.
uint64_t CallgrindProfile::CallsTo(std::string_view prefix) const {
  uint64_t count = 0;
  for (const auto &[edge, value] : calls) {
    if (StartsWith(edge.second, prefix)) count += value.count;
  }
  return count;
}

std::optional<CallgrindProfile> ReadCallgrind(const std::string &path, std::string *error) {
  std::ifstream in(path);
  if (!in) {
    *error = path + ": cannot open";
    return std::nullopt;
  }
  CallgrindProfile profile;
  NameTable functions;
  // How many position columns precede the costs. "positions: instr line" makes it 2, and the first
  // event is then fields[2].
  size_t positions = 1;
  bool haveSummary = false;
  std::string function;
  std::string callee;
  // The next cost line is the inclusive cost of this many calls.
  bool callPending = false;
  uint64_t pendingCalls = 0;
  std::string line;
  size_t lineNumber = 0;
  auto fail = [&](const std::string &what) {
    *error = path + ":" + std::to_string(lineNumber) + ": " + what;
    return std::nullopt;
  };
  while (std::getline(in, line)) {
    lineNumber++;
    std::string_view text(line);
    if (StartsWith(text, "desc: Trigger:")) {
      std::string_view trigger = text.substr(14);
      while (!trigger.empty() && trigger.front() == ' ') trigger.remove_prefix(1);
      profile.trigger = std::string(trigger);
    } else if (StartsWith(text, "positions:")) {
      positions = Fields(text.substr(10)).size();
    } else if (StartsWith(text, "events:")) {
      if (Fields(text.substr(7)).empty()) return fail("no events");
    } else if (StartsWith(text, "summary:") || StartsWith(text, "totals:")) {
      const std::vector<std::string_view> fields = Fields(text.substr(text.find(':') + 1));
      if (fields.empty() || !Number(fields[0])) return fail("bad total");
      // The first summary or totals line wins; a later one must still parse but changes nothing.
      if (!haveSummary) profile.total = *Number(fields[0]);
      haveSummary = true;
    } else if (StartsWith(text, "fn=")) {
      std::optional<std::string> name = functions.Resolve(text.substr(3));
      if (!name) return fail("unknown function id");
      function = *name;
    } else if (StartsWith(text, "cfn=")) {
      std::optional<std::string> name = functions.Resolve(text.substr(4));
      if (!name) return fail("unknown function id");
      callee = *name;
    } else if (StartsWith(text, "calls=")) {
      const std::vector<std::string_view> fields = Fields(text.substr(6));
      if (fields.empty() || !Number(fields[0])) return fail("bad call count");
      pendingCalls = *Number(fields[0]);
      callPending = true;
    } else if (IsCostLine(text)) {
      const std::vector<std::string_view> fields = Fields(text);
      uint64_t cost = 0;  // trailing zero events may be left out
      if (fields.size() > positions) {
        std::optional<uint64_t> value = Number(fields[positions]);
        if (!value) return fail("bad cost");
        cost = *value;
      }
      if (callPending) {
        // One caller can call the same function from several places, so counts and costs add up
        // per edge. The cost stays out of the caller's self cost.
        CallgrindProfile::Calls &edge = profile.calls[{function, callee}];
        edge.count += pendingCalls;
        edge.inclusive += cost;
        callPending = false;
      } else {
        profile.self[function] += cost;
      }
    }
    // Other lines (file and object names, jumps, headers) carry no
    // instruction counts.
  }
  if (!haveSummary) return fail("no summary line");
  return profile;
}

CostOwner OwnerOf(std::string_view function) {
  for (std::string_view host : {"sim::", "Arch", "std::", "__gnu_cxx::", "operator new", "operator delete"}) {
    if (StartsWith(function, host)) return CostOwner::Simulator;
  }
  if (StartsWith(function, "bench::")) return CostOwner::Harness;
  return CostOwner::Driver;
}

// Only calls that enter the simulator count, since their inclusive cost already holds its inner
// calls: with sim::A at 30 calling sim::B at 10, the share is 30, not 40. The harness gets self
// costs, because its inclusive cost would take in the driver it calls.
CostSplit SplitCost(const CallgrindProfile &profile) {
  CostSplit split;
  split.total = profile.total;
  for (const auto &[edge, calls] : profile.calls) {
    if (OwnerOf(edge.first) != CostOwner::Simulator && OwnerOf(edge.second) == CostOwner::Simulator) {
      split.simulator += calls.inclusive;
    }
  }
  for (const auto &[function, cost] : profile.self) {
    if (OwnerOf(function) == CostOwner::Harness) split.harness += cost;
  }
  const uint64_t excluded = split.simulator + split.harness;
  // A total of 100 with 30 and 5 excluded leaves 65. The comparison keeps the unsigned difference
  // from wrapping.
  split.driver = excluded <= split.total ? split.total - excluded : 0;
  return split;
}

}  // namespace bench
