#include "Tools/Run/RunImage.h"

#include <filesystem>
#include <sstream>

#include "Tools/Cli/ExitStatus.h"
#include "Tools/Cli/FileAccess.h"

namespace errlogsim {

std::string MapPathFor(const std::string &path) {
  std::string stem = path.ends_with(".efi") ? path.substr(0, path.size() - 4) : path;
  for (int tries = 0; tries < 2; tries++) {
    std::error_code error;
    if (std::filesystem::is_regular_file(stem + ".map", error)) return stem + ".map";
    if (!stem.ends_with(".debug")) break;
    stem.resize(stem.size() - 6);
  }
  return "";
}

RunImage LoadRunImage(const std::string &path, sim::Machine &machine, sim::Firmware &firmware) {
  std::ostringstream why;
  std::optional<InputFile> file = ReadInput(path, 0, kMaxInputFile, why);
  if (!file) {
    std::string line = why.str();
    if (!line.empty() && line.back() == '\n') line.pop_back();
    throw ImageLoadError(line, kFailure);
  }
  if (file->truncated) throw ImageLoadError(path + ": larger than the most this tool reads", kUsageError);
  RunImage image;
  image.path = path;
  image.mapPath = MapPathFor(path);
  std::optional<InputFile> map;
  if (!image.mapPath.empty()) {
    std::ostringstream ignored;
    map = ReadInput(image.mapPath, 0, kMaxInputFile, ignored);
  }
  std::string error;
  image.run = sim::image::ImageRun::Load(
      std::span(reinterpret_cast<const uint8_t *>(file->data.data()), file->data.size()),
      map ? std::optional<std::string_view>(map->data) : std::nullopt, path, machine, firmware, &error);
  if (!image.run) throw ImageLoadError(path + ": cannot run it: " + error, kUsageError);
  if (!image.run->HasSymbols()) image.mapPath.clear();
  return image;
}

nlohmann::ordered_json RunImageJson(const RunImage &image) {
  return {{"file", image.path},
          {"map", image.mapPath.empty() ? nlohmann::ordered_json(nullptr) : nlohmann::ordered_json(image.mapPath)},
          {"loadedAt", image.run->Image().Base()},
          {"size", image.run->Image().Size()},
          {"instructions", image.run->Instructions()}};
}

}  // namespace errlogsim
