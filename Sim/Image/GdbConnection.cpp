#include "Sim/Image/GdbConnection.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace sim::image {

namespace {

constexpr char kInterrupt = 0x03;
constexpr char kEscape = '}';
constexpr char kEscapeXor = 0x20;

int DigitOf(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

uint8_t Checksum(std::string_view text) {
  uint8_t sum = 0;
  for (char c : text) sum = static_cast<uint8_t>(sum + static_cast<uint8_t>(c));
  return sum;
}

}  // namespace

GdbConnection::~GdbConnection() { Close(); }

void GdbConnection::Close() {
  if (socket_ >= 0) close(socket_);
  socket_ = -1;
}

bool GdbConnection::Fill(bool wait) {
  if (socket_ < 0) return false;
  if (!wait) {
    pollfd ready{socket_, POLLIN, 0};
    if (poll(&ready, 1, 0) <= 0) return false;
  }
  char buffer[4096];
  ssize_t n;
  do {
    n = recv(socket_, buffer, sizeof(buffer), 0);
  } while (n < 0 && errno == EINTR);
  if (n <= 0) {
    Close();
    return false;
  }
  pending_.append(buffer, static_cast<size_t>(n));
  return true;
}

std::optional<std::string> GdbConnection::Receive() {
  for (;;) {
    const size_t start = pending_.find('$');
    // Before a packet: acknowledgements, interrupts and noise.
    for (size_t i = 0; i < std::min(start, pending_.size()); i++) {
      if (pending_[i] == '-' && !lastSent_.empty()) send(socket_, lastSent_.data(), lastSent_.size(), MSG_NOSIGNAL);
    }
    if (start == std::string::npos) {
      pending_.clear();
    } else {
      pending_.erase(0, start);
      const size_t end = pending_.find('#');
      if (end != std::string::npos && end + 2 < pending_.size()) {
        const std::string_view body(pending_.data() + 1, end - 1);
        const int high = DigitOf(pending_[end + 1]), low = DigitOf(pending_[end + 2]);
        const bool good = high >= 0 && low >= 0 && Checksum(body) == high * 16 + low;
        std::string payload;
        for (size_t i = 0; i < body.size(); i++) {
          payload += body[i] == kEscape && i + 1 < body.size() ? static_cast<char>(body[++i] ^ kEscapeXor) : body[i];
        }
        pending_.erase(0, end + 3);
        if (acknowledge_) send(socket_, good ? "+" : "-", 1, MSG_NOSIGNAL);
        if (good) return payload;
        continue;
      }
    }
    if (!Fill(true)) return std::nullopt;
  }
}

bool GdbConnection::Send(std::string_view payload) {
  if (socket_ < 0) return false;
  char tail[4];
  std::snprintf(tail, sizeof(tail), "#%02x", Checksum(payload));
  lastSent_.assign(1, '$');
  lastSent_.append(payload);
  lastSent_.append(tail);
  for (size_t sent = 0; sent < lastSent_.size();) {
    const ssize_t n = send(socket_, lastSent_.data() + sent, lastSent_.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      Close();
      return false;
    }
    sent += static_cast<size_t>(n);
  }
  return true;
}

bool GdbConnection::Interrupted() {
  Fill(false);
  if (socket_ < 0) return true;
  const size_t at = pending_.find(kInterrupt);
  if (at == std::string::npos) return false;
  pending_.erase(at, 1);
  return true;
}

std::optional<std::vector<uint8_t>> BytesOfHex(std::string_view hex) {
  if (hex.size() % 2 != 0) return std::nullopt;
  std::vector<uint8_t> bytes;
  for (size_t i = 0; i < hex.size(); i += 2) {
    const int high = DigitOf(hex[i]), low = DigitOf(hex[i + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    bytes.push_back(static_cast<uint8_t>(high * 16 + low));
  }
  return bytes;
}

std::optional<uint64_t> NumberOfHex(std::string_view hex) {
  if (hex.empty() || hex.size() > 16) return std::nullopt;
  uint64_t value = 0;
  for (char c : hex) {
    const int digit = DigitOf(c);
    if (digit < 0) return std::nullopt;
    value = value << 4 | static_cast<uint64_t>(digit);
  }
  return value;
}

std::string EscapeBinary(std::string_view data) {
  std::string text;
  for (char c : data) {
    if (c == '#' || c == '$' || c == kEscape || c == '*') {
      text += kEscape;
      text += static_cast<char>(c ^ kEscapeXor);
    } else {
      text += c;
    }
  }
  return text;
}

}  // namespace sim::image
