#include "Tools/Decode/DecodeReport.h"

#include "Tools/Report/Counted.h"
#include "Tools/Report/LogText.h"
#include "Tools/Report/Names.h"
#include "Tools/Report/TextPieces.h"

namespace errlogsim {

using json = nlohmann::ordered_json;

void PrintDecodeReport(const json &report, const std::string &file, bool allSlots, std::ostream &out) {
  if (report.contains("search")) {
    const json &search = report["search"];
    out << file << ": error log GUID HOB found at offset " << Hex(search["guidHobOffset"].get<uint64_t>());
    if (search["hobListOffset"].is_null()) {
      out << ", with no handoff HOB before it from which the walk lands on it: decoding the GUID HOB alone\n";
    } else {
      out << ", in the HOB list from the handoff HOB at offset " << Hex(search["hobListOffset"].get<uint64_t>())
          << ": decoding that list\n";
    }
  }
  out << file;
  if (report.contains("offset")) out << " from offset " << Hex(report["offset"].get<uint64_t>());
  out << ": " << Counted(report["fileSize"].get<uint64_t>(), "byte", "bytes");
  if (report.contains("format")) out << ", read as " << report["format"].get<std::string>();
  if (report.contains("logHob")) {
    const json &hob = report["logHob"];
    out << "; error log HOB at offset " << Hex(hob["offset"].get<uint64_t>()) << " (HobLength "
        << hob["hobLength"].get<unsigned>() << "), log at offset " << Hex(hob["dataOffset"].get<uint64_t>());
  }
  out << "\n";
  if (report.contains("note")) out << "Note: " << report["note"].get<std::string>() << "\n";
  if (report.contains("hobs") && report["format"] == "hob-list") {
    out << "HOBs walked:\n";
    for (const json &hob : report["hobs"]) {
      out << "  " << Hex(hob["offset"].get<uint64_t>(), 4) << "  type " << Hex(hob["type"].get<uint64_t>(), 4)
          << "  HobLength " << hob["hobLength"].get<unsigned>();
      if (hob.contains("guid")) out << "  " << hob["guid"].get<std::string>();
      out << "\n";
    }
    out << "  walk stopped at " << report["walkEnd"].get<std::string>() << "\n";
  }
  if (report.contains("log")) {
    const json &log = report["log"];
    if (!log["header"].is_null()) {
      out << "Header: " << HeaderText(log["header"]) << "\nState: " << StateText(log) << "\n";
      if (std::string count = TotalCountText(log); !count.empty()) out << "TotalCount: " << count << "\n";
      if (!log["entries"].empty()) {
        out << "Unread entries, oldest first:\n";
        unsigned number = 1;
        for (const json &entry : log["entries"]) {
          char prefix[16];
          std::snprintf(prefix, sizeof(prefix), "  %4u  ", number++);
          out << prefix;
          PrintSlot(entry, out);
        }
      }
      if (allSlots) {
        out << "All slots:\n";
        for (const json &slot : log["slots"]) {
          out << "        ";
          PrintSlot(slot, out);
        }
      }
    }
    PrintFindings(log, "", out);
  }
}

}  // namespace errlogsim
