// `run --image FILE --coverage OUT`: the lcov tracefile of the image's
// instructions that the run executed (Tools/Run/LcovTrace.h), their lines from
// the DWARF of the debug file beside FILE (Tools/Run/SourceLines.h). With
// ERRLOG_IMAGE_COVERAGE_DIR set, every run of an image whose debug file is
// beside it writes one to that directory as well, unless it has --coverage
// of its own: how the test command gathers what its runs executed.
#pragma once

#include <optional>
#include <string>

#include "Tools/Cli/CliIo.h"
#include "Tools/Run/ImageCoverage.h"
#include "Tools/Run/RunCommand.h"

namespace errlogsim {

// X.debug.efi beside X.efi; a debug file is its own.
std::string DebugFileFor(const std::string &image);

// The tracefile of a run of `image` that executed `executed`; nullopt with
// `error` set (one line naming the file) when the debug file is missing or
// cannot be read, is not the debug file of this image (its code differs),
// or addr2line or nm cannot read it.
std::optional<std::string> CoverageTrace(const std::string &image, const InstructionCounts &executed,
                                         std::string *error);

// Where the run's tracefile goes: --coverage, or a file of
// ERRLOG_IMAGE_COVERAGE_DIR (EnvironmentCoverageFile); nullopt for none.
// Throws UsageError for --coverage without --image (the file arguments'
// own rules are RunFiles').
std::optional<std::string> CoverageOutput(const RunRequest &request);

// Writes the tracefile to `path` ("-": standard output); false after one
// line on io.err. A file the environment asked for (`requested` false) is
// left out quietly instead: the tests compare what the tool prints.
bool WriteCoverage(const std::string &path, const std::string &image, const InstructionCounts &executed, bool requested,
                   CliIo &io);

// A new file in ERRLOG_IMAGE_COVERAGE_DIR for a run of `image`; nullopt when
// the variable is unset or empty, or no debug file is beside the image (a
// copy a test made).
std::optional<std::string> EnvironmentCoverageFile(const std::string &image);

}  // namespace errlogsim
