#include "Tools/Run/RunCoverage.h"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <span>
#include <sstream>

#include "HostLib/PeImage.h"
#include "Sim/Image/Decoder.h"
#include "Tools/Cli/CliUsage.h"
#include "Tools/Cli/ExitStatus.h"
#include "Tools/Cli/FileAccess.h"
#include "Tools/Run/LcovTrace.h"

namespace errlogsim {

namespace {

constexpr const char *kCoverageDirVariable = "ERRLOG_IMAGE_COVERAGE_DIR";

struct PeFile {
  std::string bytes;
  pe::Image headers;

  // The bytes of a section that the file holds, at most its loaded size.
  std::span<const uint8_t> Bytes(const pe::Section &section) const {
    const size_t size = std::min(section.virtualSize, section.rawSize);
    return std::span(reinterpret_cast<const uint8_t *>(bytes.data()) + section.rawOffset, size);
  }
};

std::optional<PeFile> ReadPe(const std::string &path, std::string *error) {
  std::ostringstream why;
  std::optional<InputFile> file = ReadInput(path, 0, kMaxInputFile, why);
  if (!file) {
    *error = why.str().substr(0, why.str().find('\n'));
    return std::nullopt;
  }
  std::string problem;
  std::optional<pe::Image> headers =
      pe::ParseImage(std::span(reinterpret_cast<const uint8_t *>(file->data.data()), file->data.size()), &problem);
  if (!headers) {
    *error = path + ": " + problem;
    return std::nullopt;
  }
  return PeFile{std::move(file->data), std::move(*headers)};
}

bool IsCode(const pe::Section &section) { return (section.characteristics & pe::kSectionExecute) != 0; }

// FNV-1a over the code sections' names and bytes: the same code, whatever
// the link's timestamp or the data around it.
uint64_t CodeId(const PeFile &file) {
  uint64_t hash = 0xcbf29ce484222325;
  auto add = [&hash](uint8_t byte) { hash = (hash ^ byte) * 0x100000001b3; };
  for (const pe::Section &section : file.headers.sections) {
    if (!IsCode(section)) continue;
    for (char c : section.name) add(static_cast<uint8_t>(c));
    for (uint8_t byte : file.Bytes(section)) add(byte);
  }
  return hash;
}

bool SameCode(const PeFile &a, const PeFile &b) {
  auto code = [](const PeFile &file) {
    std::vector<const pe::Section *> sections;
    for (const pe::Section &section : file.headers.sections) {
      if (IsCode(section)) sections.push_back(&section);
    }
    return sections;
  };
  const std::vector<const pe::Section *> left = code(a), right = code(b);
  if (left.size() != right.size()) return false;
  for (size_t i = 0; i < left.size(); i++) {
    const std::span<const uint8_t> x = a.Bytes(*left[i]), y = b.Bytes(*right[i]);
    if (left[i]->virtualAddress != right[i]->virtualAddress || !std::ranges::equal(x, y)) return false;
  }
  return true;
}

// Every instruction of the code sections, decoded one after the other from
// each section's start; a byte that starts none is passed over.
std::vector<uint32_t> SweepCode(const PeFile &file) {
  const sim::image::Decoder decoder;
  std::vector<uint32_t> instructions;
  for (const pe::Section &section : file.headers.sections) {
    if (!IsCode(section)) continue;
    const std::span<const uint8_t> bytes = file.Bytes(section);
    for (size_t at = 0; at < bytes.size();) {
      const uint32_t rva = section.virtualAddress + static_cast<uint32_t>(at);
      const std::optional<sim::image::Instruction> instruction =
          decoder.Decode(bytes.subspan(at), file.headers.imageBase + rva);
      if (!instruction || instruction->length == 0) {
        at++;
        continue;
      }
      instructions.push_back(rva);
      at += instruction->length;
    }
  }
  return instructions;
}

}  // namespace

std::string DebugFileFor(const std::string &image) {
  if (image.ends_with(".debug.efi")) return image;
  const std::string stem = image.ends_with(".efi") ? image.substr(0, image.size() - 4) : image;
  return stem + ".debug.efi";
}

std::optional<std::string> CoverageTrace(const std::string &image, const InstructionCounts &executed,
                                         std::string *error) {
  const std::string debugFile = DebugFileFor(image);
  std::optional<PeFile> code = ReadPe(image, error);
  if (!code) return std::nullopt;
  std::optional<PeFile> debug = ReadPe(debugFile, error);
  if (!debug) {
    *error += " (the debug file of " + image + ": the coverage needs its line table)";
    return std::nullopt;
  }
  if (!SameCode(*code, *debug)) {
    *error = debugFile + ": not the debug file of " + image + ": its code differs";
    return std::nullopt;
  }

  CodeLines lines;
  lines.image = image;
  lines.codeId = CodeId(*code);
  lines.instructions = SweepCode(*debug);
  std::vector<uint64_t> addresses;
  addresses.reserve(lines.instructions.size());
  for (uint32_t rva : lines.instructions) addresses.push_back(debug->headers.imageBase + rva);
  std::optional<std::vector<SourceLine>> source = ReadSourceLines(debugFile, addresses, error);
  if (!source) return std::nullopt;
  lines.lines = std::move(*source);
  std::optional<std::vector<CodeSymbol>> symbols = ReadCodeSymbols(debugFile, error);
  if (!symbols) return std::nullopt;
  for (const CodeSymbol &symbol : *symbols) {
    if (symbol.address >= debug->headers.imageBase && symbol.address - debug->headers.imageBase < UINT32_MAX) {
      lines.functions.emplace_back(static_cast<uint32_t>(symbol.address - debug->headers.imageBase), symbol.name);
    }
  }
  return LcovTrace(lines, executed);
}

std::optional<std::string> CoverageOutput(const RunRequest &request) {
  if (!request.coverage) return request.image ? EnvironmentCoverageFile(*request.image) : std::nullopt;
  if (!request.image) throw UsageError("--coverage needs --image: it counts the built image's instructions");
  return request.coverage;
}

bool WriteCoverage(const std::string &path, const std::string &image, const InstructionCounts &executed, bool requested,
                   CliIo &io) {
  std::string error;
  const std::optional<std::string> trace = CoverageTrace(image, executed, &error);
  if (!trace) {
    if (requested) io.err << "errlog-sim: run: --coverage: " << error << "\n";
    return !requested;
  }
  if (requested) return WriteArgument(io, path, std::span(trace->data(), trace->size()), false);
  std::ostringstream unsaid;
  WriteOutput(
      path, [&](std::ostream &out) { out << *trace; }, unsaid);
  return true;
}

std::optional<std::string> EnvironmentCoverageFile(const std::string &image) {
  const char *dir = std::getenv(kCoverageDirVariable);
  if (dir == nullptr || *dir == '\0') return std::nullopt;
  std::error_code ignored;
  if (!std::filesystem::is_regular_file(DebugFileFor(image), ignored)) return std::nullopt;
  // A process id comes back in time: a file an earlier process left stays.
  static unsigned runs = 0;
  std::string path;
  do {
    path = std::string(dir) + "/run-" + std::to_string(getpid()) + "-" + std::to_string(runs++) + ".info";
  } while (std::filesystem::exists(path, ignored));
  return path;
}

}  // namespace errlogsim
