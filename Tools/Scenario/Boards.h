// The boards a scenario can name: the Boards/*.board texts errlog-sim
// embeds when the build is configured, or the files of a directory given
// with `run --boards DIR`.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "Settings.h"

namespace errlogsim {

struct BoardText {
  std::string name;
  std::string origin;  // the file, as error messages name it
  std::string text;
};

// Boards/*.board as they were when the build was configured, by name.
std::span<const BoardText> BuiltInBoards();

class BoardCatalogue {
 public:
  // The built-in boards.
  BoardCatalogue() = default;
  // DIR/NAME.board for every board NAME.
  explicit BoardCatalogue(std::string directory) : directory_(std::move(directory)) {}

  std::optional<BoardText> Find(std::string_view name) const;
  // Sorted.
  std::vector<std::string> Names() const;
  // "built in", or "in DIR".
  std::string Where() const { return directory_ ? "in " + *directory_ : "built in"; }

 private:
  std::optional<std::string> directory_;
};

// Gives `settings` the board's values. Throws BoardFileError for a board
// file that is wrong.
void ApplyBoard(const BoardText &board, BuildSettings &settings);

}  // namespace errlogsim
