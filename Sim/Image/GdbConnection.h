// gdb's remote serial protocol on a connected socket: packets framed as
// $payload#checksum, each acknowledged with '+' (or '-' to have it sent
// again) until gdb asks for no acknowledgements, and the interrupt byte
// 0x03 that gdb sends between packets for Ctrl-C.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace sim::image {

class GdbConnection {
 public:
  // Takes over `socket`, and closes it.
  explicit GdbConnection(int socket) : socket_(socket) {}
  ~GdbConnection();
  GdbConnection(const GdbConnection &) = delete;
  GdbConnection &operator=(const GdbConnection &) = delete;

  // The next packet's payload, '}' escapes undone; nullopt once gdb has
  // closed the connection. An interrupt byte met here is dropped: the image
  // stands still already.
  std::optional<std::string> Receive();
  // Sends the payload; false once the connection is gone.
  bool Send(std::string_view payload);
  // Without waiting: whether gdb sent the interrupt byte, or closed the
  // connection (Open turns false), since the last look.
  bool Interrupted();
  bool Open() const { return socket_ >= 0; }
  void StopAcknowledging() { acknowledge_ = false; }
  void Close();

 private:
  // More bytes into pending_, waiting for them when `wait`; false when
  // there were none to read or the connection is gone.
  bool Fill(bool wait);

  int socket_;
  bool acknowledge_ = true;
  std::string pending_;
  std::string lastSent_;  // framed, for a '-'
};

// nullopt for an odd count of digits or anything but hex digits.
std::optional<std::vector<uint8_t>> BytesOfHex(std::string_view hex);
// A hex number of at most 16 digits, none missing.
std::optional<uint64_t> NumberOfHex(std::string_view hex);
// Binary data in a reply: '#', '$', '}' and '*' escaped.
std::string EscapeBinary(std::string_view data);

}  // namespace sim::image
