// `run --image FILE`: the built image a run boots on the simulated machine
// in place of the host build (Sim/Image/ImageRun.h), read with the link's
// map beside it (FILE with .map for .efi, and without a .debug before it:
// ErrorLogDxe.map for ErrorLogDxe.efi and ErrorLogDxe.debug.efi), and what
// the report says of it.
#pragma once

#include <memory>
#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

#include "Sim/Image/ImageRun.h"

namespace errlogsim {

// FILE cannot be read (status kFailure) or is not an image that runs
// (kUsageError); what() is the one line to print, naming FILE.
class ImageLoadError : public std::runtime_error {
 public:
  ImageLoadError(const std::string &message, int status) : std::runtime_error(message), status_(status) {}
  int Status() const { return status_; }

 private:
  int status_;
};

struct RunImage {
  std::string path;
  std::string mapPath;  // empty without a map of this link
  std::unique_ptr<sim::image::ImageRun> run;
};

// The map beside the image at `path`, or "" when there is none.
std::string MapPathFor(const std::string &path);

// Throws ImageLoadError.
RunImage LoadRunImage(const std::string &path, sim::Machine &machine, sim::Firmware &firmware);

// "image" of the JSON report: file, map, where it was loaded, instructions.
nlohmann::ordered_json RunImageJson(const RunImage &image);

}  // namespace errlogsim
