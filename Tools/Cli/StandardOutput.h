// The process's standard output as errlog-sim writes it: buffered writes
// to descriptor 1 that keep the first error, so that a failed write is
// reported with its reason when the command ends. A reader that closed the
// pipe (EPIPE) ends the process as SIGPIPE does, quietly, even where the
// signal is ignored: `errlog-sim run | head -1` says nothing.
#pragma once

#include <array>
#include <streambuf>

namespace errlogsim {

class StandardOutputBuffer : public std::streambuf {
 public:
  StandardOutputBuffer();
  StandardOutputBuffer(const StandardOutputBuffer &) = delete;
  StandardOutputBuffer &operator=(const StandardOutputBuffer &) = delete;

  // The errno of the first failed write, 0 for none.
  int Error() const { return error_; }
  // Writes what is buffered and closes descriptor 1: some file systems
  // report a failed write only there. The errno of the first failure, 0
  // for none.
  int Close();

 protected:
  int_type overflow(int_type c) override;
  std::streamsize xsputn(const char *data, std::streamsize size) override;
  int sync() override;

 private:
  bool Drain();
  bool WriteAll(const char *data, size_t size);

  std::array<char, 1 << 16> buffer_;
  int error_ = 0;
};

}  // namespace errlogsim
