#include "Tools/Report/LogText.h"

#include <cstdio>

#include "Tools/Report/Counted.h"
#include "Tools/Report/TextPieces.h"

namespace errlogsim {

using json = nlohmann::ordered_json;

std::string HeaderText(const json &header) {
  return "EmptyFlag " + std::to_string(header["emptyFlag"].get<unsigned>()) + "  TotalCount " +
         std::to_string(header["totalCount"].get<unsigned>()) + "  ReadIndex " +
         std::to_string(header["readIndex"].get<unsigned>()) + "  WriteIndex " +
         std::to_string(header["writeIndex"].get<unsigned>());
}

std::string StateText(const json &log) {
  std::string text = log["state"];
  if (!log["unread"].is_null()) text += ", " + std::to_string(log["unread"].get<unsigned>()) + " unread";
  if (log.contains("stateNote")) text += " (" + log["stateNote"].get<std::string>() + ")";
  return text;
}

std::string TotalCountText(const json &log) {
  const json &count = log["totalCount"];
  if (count.is_null()) return "";
  const unsigned gone = count["notInLog"];
  const unsigned overwritten = count["overwrittenUnreadAtMost"];
  std::string text =
      std::to_string(gone) + " appended " + (gone == 1 ? "entry is" : "entries are") + " no longer in the log";
  if (overwritten == 0) {
    text += "; none was overwritten unread";
  } else {
    text += "; up to " + std::to_string(overwritten) + " of them may have been overwritten unread";
    if (count["exactIfNeverDrained"].get<bool>())
      text += ", all " + std::to_string(overwritten) + " if nothing has drained the log";
  }
  return text + " (" + log["assumption"].get<std::string>() + ")";
}

void PrintFindings(const json &log, const std::string &indent, std::ostream &out) {
  std::vector<std::string> certain, assumed;
  for (const json &finding : log["inconsistencies"]) {
    (finding["certain"].get<bool>() ? certain : assumed).push_back(finding["message"]);
  }
  out << indent << "Inconsistencies:" << (certain.empty() ? " none" : "") << "\n";
  for (const std::string &message : certain) out << indent << "  - " << message << "\n";
  if (!assumed.empty()) {
    out << indent << "Doubtful, " << log["assumption"].get<std::string>() << ":\n";
    for (const std::string &message : assumed) out << indent << "  - " << message << "\n";
  }
}

void PrintSlot(const json &slot, std::ostream &out) {
  char text[64];
  std::snprintf(text, sizeof(text), "slot %3u  SlotNumber %5u  Reserved %5u  ", slot["slot"].get<unsigned>(),
                slot["slotNumber"].get<unsigned>(), slot["reserved"].get<unsigned>());
  out << text << ValuesText(slot["values"]) << "\n";
}

}  // namespace errlogsim
