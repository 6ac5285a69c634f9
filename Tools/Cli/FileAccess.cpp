#include "Tools/Cli/FileAccess.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <streambuf>

namespace errlogsim {

namespace {

// Why a file of this type is no input or output of the tool, or nullptr.
const char *Unusable(mode_t mode) {
  if (S_ISDIR(mode)) return "Is a directory";
  if (S_ISFIFO(mode)) return "Is a FIFO, not a file";
  if (S_ISSOCK(mode)) return "Is a socket, not a file";
  return nullptr;
}

class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  ~Descriptor() {
    if (fd_ >= 0) close(fd_);
  }
  Descriptor(const Descriptor &) = delete;
  Descriptor &operator=(const Descriptor &) = delete;
  int Get() const { return fd_; }
  int Release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_;
};

// Opens without waiting (a FIFO would block the open) and refuses what is no
// file; the descriptor is then made blocking again.
int OpenUsable(const std::string &path, int flags, const char *verb, std::ostream &err) {
  Descriptor file(open(path.c_str(), flags | O_NONBLOCK | O_CLOEXEC | O_NOCTTY, 0666));
  if (file.Get() < 0) {
    // A FIFO without a reader refuses a writer that does not wait.
    err << path << ": cannot " << verb << ": " << (errno == ENXIO ? "Is a FIFO, not a file" : std::strerror(errno))
        << "\n";
    return -1;
  }
  struct stat info {};
  if (fstat(file.Get(), &info) != 0) {
    err << path << ": cannot " << verb << ": " << std::strerror(errno) << "\n";
    return -1;
  }
  if (const char *why = Unusable(info.st_mode)) {
    err << path << ": cannot " << verb << ": " << why << "\n";
    return -1;
  }
  fcntl(file.Get(), F_SETFL, fcntl(file.Get(), F_GETFL) & ~O_NONBLOCK);
  return file.Release();
}

// Reads up to `limit` + 1 bytes through `read` (which returns what it got,
// 0 at the end, or -1 after setting errno), dropping the first `skip`. The
// buffer grows as the bytes come, so a small file costs little whatever the
// bound.
template <typename Read>
std::optional<InputFile> ReadBounded(Read read, const std::string &name, uint64_t skip, size_t limit,
                                     std::ostream &err) {
  constexpr size_t kChunk = 1 << 20;
  if (skip > kMaxSkipped) {
    err << name << ": cannot read: it cannot seek, and at most " << kMaxSkipped << " bytes are read to skip, not "
        << skip << "\n";
    return std::nullopt;
  }
  InputFile input;
  std::string &data = input.data;
  data.resize(std::min(limit + 1, kChunk));
  size_t size = 0;
  while (size <= limit) {
    const bool dropping = skip != 0;
    if (!dropping && size == data.size()) data.resize(std::min(limit + 1, 2 * data.size()));
    const size_t room = dropping ? size_t(std::min<uint64_t>(skip, data.size())) : data.size() - size;
    const ssize_t got = read(data.data() + (dropping ? 0 : size), room);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      err << name << ": cannot read: " << std::strerror(errno) << "\n";
      return std::nullopt;
    }
    if (got == 0) break;
    if (dropping) {
      skip -= uint64_t(got);
    } else {
      size += size_t(got);
    }
  }
  input.truncated = size > limit;
  data.resize(std::min(size, limit));
  return input;
}

}  // namespace

std::optional<InputFile> ReadInput(const std::string &path, uint64_t skip, size_t limit, std::ostream &err) {
  Descriptor file(OpenUsable(path, O_RDONLY, "open", err));
  if (file.Get() < 0) return std::nullopt;
  struct stat info {};
  // A regular file starts at `skip` directly; what cannot seek reads the
  // bytes before it and drops them.
  if (fstat(file.Get(), &info) == 0 && S_ISREG(info.st_mode) && skip != 0) {
    if (skip >= uint64_t(info.st_size)) return InputFile{};
    if (lseek(file.Get(), off_t(skip), SEEK_SET) < 0) {
      err << path << ": cannot read: " << std::strerror(errno) << "\n";
      return std::nullopt;
    }
    skip = 0;
  }
  const int fd = file.Get();
  return ReadBounded([fd](char *into, size_t size) { return read(fd, into, size); }, path, skip, limit, err);
}

std::optional<InputFile> ReadStream(std::istream &in, const std::string &name, uint64_t skip, size_t limit,
                                    std::ostream &err) {
  auto readStream = [&in](char *into, size_t size) -> ssize_t {
    in.read(into, std::streamsize(size));
    if (in.bad()) {
      errno = EIO;
      return -1;
    }
    return ssize_t(in.gcount());
  };
  return ReadBounded(readStream, name, skip, limit, err);
}

namespace {

// A stream buffer over a descriptor: what is put goes out in blocks, and the
// first write that fails stops it and keeps its errno.
class DescriptorWriter : public std::streambuf {
 public:
  explicit DescriptorWriter(int fd) : fd_(fd) { setp(buffer_, buffer_ + sizeof(buffer_)); }
  int Error() const { return error_; }

 protected:
  int_type overflow(int_type c) override {
    if (!Drain()) return traits_type::eof();
    if (!traits_type::eq_int_type(c, traits_type::eof())) {
      *pptr() = traits_type::to_char_type(c);
      pbump(1);
    }
    return traits_type::not_eof(c);
  }
  int sync() override { return Drain() ? 0 : -1; }

 private:
  bool Drain() {
    for (const char *next = pbase(); error_ == 0 && next < pptr();) {
      const ssize_t put = write(fd_, next, size_t(pptr() - next));
      if (put < 0 && errno == EINTR) continue;
      if (put <= 0) error_ = put < 0 ? errno : ENOSPC;
      if (put > 0) next += put;
    }
    setp(buffer_, buffer_ + sizeof(buffer_));
    return error_ == 0;
  }

  int fd_;
  int error_ = 0;
  char buffer_[1 << 16];
};

}  // namespace

bool WriteOutput(const std::string &path, const std::function<void(std::ostream &)> &produce, std::ostream &err) {
  // O_TRUNC waits until the file is known to be one.
  Descriptor file(OpenUsable(path, O_WRONLY | O_CREAT, "write", err));
  if (file.Get() < 0) return false;
  struct stat info {};
  const bool regular = fstat(file.Get(), &info) == 0 && S_ISREG(info.st_mode);
  if (regular && ftruncate(file.Get(), 0) != 0) {
    err << path << ": cannot write: " << std::strerror(errno) << "\n";
    return false;
  }
  DescriptorWriter writer(file.Get());
  std::ostream out(&writer);
  produce(out);
  out.flush();
  if (writer.Error() == 0) return true;
  err << path << ": cannot write: " << std::strerror(writer.Error()) << "\n";
  // Cut short: a partial file is worse than none.
  if (regular) unlink(path.c_str());
  return false;
}

}  // namespace errlogsim
