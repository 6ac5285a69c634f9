// `run --image FILE --gdb PORT`: the image waits for gdb before its entry,
// on 127.0.0.1:PORT and no other address, and runs under it
// (Sim/Image/GdbServer.h). The tool prints to stderr the gdb command that
// loads the image's symbols (ErrorLogDxe.debug.efi beside FILE, which has
// the DWARF) where the image was placed, and the one that connects.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <ostream>
#include <string>

#include "Sim/Image/GdbServer.h"
#include "Tools/Run/RunImage.h"

namespace errlogsim {

// "1234" as a port: a whole number 1-65535; nullopt otherwise.
std::optional<uint16_t> ParseGdbPort(const std::string &text);

class GdbSession {
 public:
  // Listens on 127.0.0.1:PORT; nullptr with `error` set (one line's worth)
  // when the port cannot be had.
  static std::unique_ptr<GdbSession> Listen(uint16_t port, std::string *error);
  ~GdbSession();
  GdbSession(const GdbSession &) = delete;
  GdbSession &operator=(const GdbSession &) = delete;

  // Once the image is loaded and before it runs: the commands for gdb on
  // `err`, then waits for gdb to connect. gdb's kill ends the process with
  // one line on `err` and status 1.
  void Attach(const RunImage &image, std::ostream &err);
  // The run is over with this exit status; gdb hears it.
  void Exited(int status);

 private:
  GdbSession(int listener, uint16_t port) : listener_(listener), port_(port) {}

  int listener_;
  uint16_t port_;
  std::unique_ptr<sim::image::GdbServer> server_;
};

// The gdb command that loads `image`'s symbols where it was placed, or a
// line that says why there is none.
std::string SymbolFileCommand(const RunImage &image);

}  // namespace errlogsim
