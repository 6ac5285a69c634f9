#include "Tools/Run/RunGdb.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include "HostLib/Numbers.h"
#include "HostLib/PeImage.h"
#include "Sim/Image/Processor.h"
#include "Tools/Cli/ExitStatus.h"

namespace errlogsim {

namespace {

constexpr char kSymbolSuffix[] = ".debug.efi";

// X.debug.efi beside X.efi; FILE itself when it is the one with DWARF.
std::string SymbolPathFor(const std::string &path) {
  if (path.ends_with(kSymbolSuffix)) return path;
  const std::string stem = path.ends_with(".efi") ? path.substr(0, path.size() - 4) : path;
  return stem + kSymbolSuffix;
}

std::string Signed(int64_t value) { return value < 0 ? "-" + Hex(static_cast<uint64_t>(-value)) : Hex(value); }

}  // namespace

std::optional<uint16_t> ParseGdbPort(const std::string &text) {
  if (text.empty() || text.size() > 5 || text.find_first_not_of("0123456789") != std::string::npos) {
    return std::nullopt;
  }
  const unsigned long port = std::stoul(text);
  if (port == 0 || port > 65535) return std::nullopt;
  return static_cast<uint16_t>(port);
}

std::unique_ptr<GdbSession> GdbSession::Listen(uint16_t port, std::string *error) {
  const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listener < 0) {
    *error = std::string("cannot open a socket: ") + std::strerror(errno);
    return nullptr;
  }
  const int on = 1;
  setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(listener, reinterpret_cast<const sockaddr *>(&address), sizeof(address)) != 0 || listen(listener, 1) != 0) {
    const int why = errno;
    close(listener);
    *error = "cannot listen on 127.0.0.1:" + std::to_string(port) + ": " +
             (why == EADDRINUSE ? std::string("the port is in use") : std::string(std::strerror(why)));
    return nullptr;
  }
  return std::unique_ptr<GdbSession>(new GdbSession(listener, port));
}

GdbSession::~GdbSession() {
  server_.reset();
  if (listener_ >= 0) close(listener_);
}

std::string SymbolFileCommand(const RunImage &image) {
  const std::string symbols = SymbolPathFor(image.path);
  std::error_code ignored;
  if (!std::filesystem::is_regular_file(symbols, ignored)) {
    return "(no symbols: " + symbols + " is not there; the uefi preset writes it beside the image)";
  }
  std::string error;
  const std::optional<pe::Image> headers = pe::ReadImage(symbols, &error);
  const sim::image::MappedImage &loaded = image.run->Image();
  if (!headers) return "(no symbols: " + error + ")";
  if (headers->timeDateStamp != loaded.TimeDateStamp()) {
    return "(no symbols: " + symbols + " is of another link than " + image.path + ")";
  }
  const int64_t offset = static_cast<int64_t>(loaded.Base() - headers->imageBase);
  return "symbol-file -o " + Signed(offset) + " " + symbols;
}

void GdbSession::Attach(const RunImage &image, std::ostream &err) {
  err << "errlog-sim: run: waiting for gdb on 127.0.0.1:" << port_ << " before the image's entry; in gdb:\n"
      << "  " << SymbolFileCommand(image) << "\n"
      << "  target remote 127.0.0.1:" << port_ << "\n";
  err.flush();
  int connection;
  do {
    connection = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
  } while (connection < 0 && errno == EINTR);
  close(listener_);
  listener_ = -1;
  if (connection < 0) throw std::runtime_error(std::string("gdb: accept: ") + std::strerror(errno));
  const int on = 1;
  setsockopt(connection, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));

  const sim::image::MappedImage &loaded = image.run->Image();
  sim::image::GdbServer::Setup setup;
  setup.stepStopsAt = [&loaded](uint64_t rip) { return loaded.InCode(rip); };
  setup.kill = [&err] {
    std::fflush(stdout);
    err << "errlog-sim: run: gdb killed the run\n";
    err.flush();
    _exit(kFailure);
  };
  server_ = std::make_unique<sim::image::GdbServer>(std::make_unique<sim::image::GdbConnection>(connection),
                                                    image.run->Engine(), std::move(setup));
}

void GdbSession::Exited(int status) {
  if (server_) server_->Exited(status);
}

}  // namespace errlogsim
