#include "Tools/Scenario/Boards.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "HostLib/BoardFile.h"
#include "HostLib/BoardSettings.h"

namespace errlogsim {

std::optional<BoardText> BoardCatalogue::Find(std::string_view name) const {
  if (!directory_) {
    for (const BoardText &board : BuiltInBoards()) {
      if (board.name == name) return board;
    }
    return std::nullopt;
  }
  // A name is a file name without its directory: "../x" names no board.
  if (name.empty() || name.find('/') != std::string_view::npos) return std::nullopt;
  const std::filesystem::path path = std::filesystem::path(*directory_) / (std::string(name) + ".board");
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return BoardText{std::string(name), path.string(), std::move(text)};
}

std::vector<std::string> BoardCatalogue::Names() const {
  std::vector<std::string> names;
  if (!directory_) {
    for (const BoardText &board : BuiltInBoards()) names.push_back(board.name);
  } else {
    std::error_code error;
    for (const auto &entry : std::filesystem::directory_iterator(*directory_, error)) {
      if (entry.path().extension() == ".board") names.push_back(entry.path().stem().string());
    }
  }
  std::sort(names.begin(), names.end());
  return names;
}

void ApplyBoard(const BoardText &board, BuildSettings &settings) {
  std::vector<BoardValue> values = ParseBoardFile(board.text);
  CheckBoardValues(values);
  ApplyBoardValues(values, settings);
}

}  // namespace errlogsim
