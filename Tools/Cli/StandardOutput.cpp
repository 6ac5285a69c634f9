#include "Tools/Cli/StandardOutput.h"

#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>

namespace errlogsim {

namespace {

// What a pipe's writer does when its reader has gone, with the signal's
// default action whatever the parent left it at.
[[noreturn]] void EndByBrokenPipe() {
  std::signal(SIGPIPE, SIG_DFL);
  sigset_t pipe;
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  sigprocmask(SIG_UNBLOCK, &pipe, nullptr);
  std::raise(SIGPIPE);
  std::_Exit(128 + SIGPIPE);
}

}  // namespace

StandardOutputBuffer::StandardOutputBuffer() { setp(buffer_.data(), buffer_.data() + buffer_.size()); }

bool StandardOutputBuffer::WriteAll(const char *data, size_t size) {
  if (error_ != 0) return false;
  while (size > 0) {
    const ssize_t put = write(STDOUT_FILENO, data, size);
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) {
      error_ = put < 0 ? errno : ENOSPC;
      if (error_ == EPIPE) EndByBrokenPipe();
      return false;
    }
    data += put;
    size -= size_t(put);
  }
  return true;
}

bool StandardOutputBuffer::Drain() {
  const bool written = WriteAll(pbase(), size_t(pptr() - pbase()));
  setp(buffer_.data(), buffer_.data() + buffer_.size());
  return written;
}

StandardOutputBuffer::int_type StandardOutputBuffer::overflow(int_type c) {
  if (!Drain()) return traits_type::eof();
  if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
  *pptr() = traits_type::to_char_type(c);
  pbump(1);
  return c;
}

std::streamsize StandardOutputBuffer::xsputn(const char *data, std::streamsize size) {
  if (size <= epptr() - pptr()) {
    std::memcpy(pptr(), data, size_t(size));
    pbump(int(size));
    return size;
  }
  // Larger than the room left: what is buffered, then the data directly.
  if (!Drain() || !WriteAll(data, size_t(size))) return 0;
  return size;
}

int StandardOutputBuffer::sync() { return Drain() ? 0 : -1; }

int StandardOutputBuffer::Close() {
  Drain();
  if (close(STDOUT_FILENO) != 0 && error_ == 0 && errno != EBADF) error_ = errno;
  return error_;
}

}  // namespace errlogsim
