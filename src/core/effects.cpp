// The real clock, file system and random source behind core/effects.h.
//
// None of them keeps state between calls (the file system's flush function
// is fixed at construction), so all are safe from any thread; an open file
// for reading holds its descriptor and is used by one thread at a time.
// File writes are made durable before they replace a file: the data file is
// the only copy of the deployment records, and a rename that reaches the disk
// before the data it points at leaves an empty or partial file after a power
// loss, which the service then refuses to load.
#include "core/effects.h"

#include <cerrno>
#include <cstring>
#include <string>
#include <utility>

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/log.h"

namespace loomcore {
namespace {

Status errnoError(std::string_view op, std::string_view path, int err) {
  std::string msg(op);
  msg += ' ';
  msg += path;
  msg += ": ";
  msg += std::strerror(err);
  if (err == ENOENT) return Status::NotFound(std::move(msg));
  return Status::Error(std::move(msg));
}

// Closes a descriptor on every path out of a function.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  // Closes now and reports the close error (write errors may surface here).
  int close() {
    int rc = ::close(fd_);
    fd_ = -1;
    return rc;
  }

 private:
  int fd_;
};

std::string parentDir(const std::string& path) {
  auto slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

class RealClock final : public Clock {
 public:
  std::chrono::system_clock::time_point now() override { return std::chrono::system_clock::now(); }
};

int fsyncErrno(int fd) { return ::fsync(fd) == 0 ? 0 : errno; }

// A file opened for reading is an upload's source: read once, from start to
// end. The kernel is told so, and the pages behind the reader are dropped
// from the page cache every kDropBehindBytes. A model of many gigabytes then
// passes through a few megabytes of cache instead of filling it: filling it
// pushes out what other programs cached and makes the kernel reclaim while
// it reads, which cost more system time per gigabyte than the whole upload
// otherwise does. Only clean pages are dropped; a failed advice changes
// nothing but speed and is ignored.
constexpr off_t kDropBehindBytes = 8 << 20;

class RealReadableFile final : public ReadableFile {
 public:
  RealReadableFile(int fd, std::string path) : fd_(fd), path_(std::move(path)) {
    (void)::posix_fadvise(fd_, 0, 0, POSIX_FADV_SEQUENTIAL);
  }
  ~RealReadableFile() override { ::close(fd_); }
  RealReadableFile(const RealReadableFile&) = delete;
  RealReadableFile& operator=(const RealReadableFile&) = delete;

  Result<std::int64_t> size() override {
    struct stat st {};
    if (::fstat(fd_, &st) != 0) return errnoError("stat", path_, errno);
    return static_cast<std::int64_t>(st.st_size);
  }

  Result<std::size_t> read(char* out, std::size_t n) override {
    for (;;) {
      ssize_t got = ::read(fd_, out, n);
      if (got >= 0) {
        readTo_ += got;
        if (got == 0 || readTo_ - droppedTo_ >= kDropBehindBytes) dropBehind();
        return static_cast<std::size_t>(got);
      }
      if (errno != EINTR) return errnoError("read", path_, errno);
    }
  }

  Status rewind() override {
    if (::lseek(fd_, 0, SEEK_SET) != 0) return errnoError("seek", path_, errno);
    readTo_ = 0;
    droppedTo_ = 0;
    return Status::OK();
  }

 private:
  void dropBehind() {
    if (readTo_ > droppedTo_) {
      (void)::posix_fadvise(fd_, droppedTo_, readTo_ - droppedTo_, POSIX_FADV_DONTNEED);
    }
    droppedTo_ = readTo_;
  }

  const int fd_;
  const std::string path_;
  off_t readTo_ = 0;     // the file's bytes read so far
  off_t droppedTo_ = 0;  // the first byte whose page may still be cached
};

class RealFileSystem final : public FileSystem {
 public:
  explicit RealFileSystem(SyncFunction sync) : sync_(std::move(sync)) {}

  Result<std::unique_ptr<ReadableFile>> openRead(const std::string& path) override {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return errnoError("open", path, errno);
    return std::unique_ptr<ReadableFile>(std::make_unique<RealReadableFile>(fd, path));
  }

  Result<std::string> readFile(const std::string& path) override {
    Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) return errnoError("open", path, errno);
    std::string data;
    char buf[65536];
    for (;;) {
      ssize_t n = ::read(fd.get(), buf, sizeof buf);
      if (n < 0) {
        if (errno == EINTR) continue;
        return errnoError("read", path, errno);
      }
      if (n == 0) break;
      data.append(buf, static_cast<std::size_t>(n));
    }
    return data;
  }

  Status makeDirs(const std::string& path, unsigned mode) override {
    if (path.empty()) return Status::Error("mkdir: empty path");
    // Create each missing component in turn, as `mkdir -p` does.
    std::size_t pos = 0;
    while (pos != std::string::npos) {
      pos = path.find('/', pos + 1);
      std::string prefix = path.substr(0, pos);
      if (prefix.empty() || prefix == "/") continue;
      if (::mkdir(prefix.c_str(), static_cast<mode_t>(mode)) == 0) continue;
      int err = errno;
      struct stat st {};
      if (err == EEXIST && ::stat(prefix.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) continue;
        return errnoError("mkdir", prefix, ENOTDIR);
      }
      return errnoError("mkdir", prefix, err);
    }
    return Status::OK();
  }

  Status writeFileAtomic(const std::string& path, std::string_view data, unsigned mode) override {
    const std::string tmp = atomicWriteTemporary(path);
    Fd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, static_cast<mode_t>(mode)));
    if (fd.get() < 0) return errnoError("open", tmp, errno);
    std::size_t done = 0;
    while (done < data.size()) {
      ssize_t n = ::write(fd.get(), data.data() + done, data.size() - done);
      if (n < 0) {
        if (errno == EINTR) continue;
        return errnoError("write", tmp, errno);
      }
      done += static_cast<std::size_t>(n);
    }
    // The content must be on disk before the name points at it.
    if (int err = sync_(fd.get()); err != 0) return errnoError("sync", tmp, err);
    if (fd.close() != 0) return errnoError("close", tmp, errno);
    if (::rename(tmp.c_str(), path.c_str()) != 0) {
      std::string what = "rename " + tmp;
      return errnoError(what, path, errno);
    }
    // From here on the file holds the new content. Flushing the directory
    // makes the rename survive a crash; when that fails the save is still
    // done (reporting it as failed would have the caller treat the old
    // content as current), so it is logged and not returned.
    const std::string dir = parentDir(path);
    Fd dfd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    const char* op = "open";
    int err = errno;
    if (dfd.get() >= 0) {
      op = "sync";
      err = sync_(dfd.get());
      // Some file systems cannot sync a directory (EINVAL); the rename is
      // then as durable as that file system allows.
      if (err == EINVAL) err = 0;
    }
    if (err != 0) {
      logLine("save " + path + ": " + errnoError(op, dir, err).message() +
              "; the file is replaced but may revert after a crash");
    }
    return Status::OK();
  }

  Status removeFile(const std::string& path) override {
    if (::unlink(path.c_str()) == 0) return Status::OK();
    return errnoError("remove", path, errno);
  }

 private:
  const SyncFunction sync_;
};

class RealRandom final : public RandomSource {
 public:
  Status fill(unsigned char* out, std::size_t n) override {
    std::size_t done = 0;
    while (done < n) {
      ssize_t got = ::getrandom(out + done, n - done, 0);
      if (got < 0) {
        if (errno == EINTR) continue;
        return Status::Error(std::string("read random: ") + std::strerror(errno));
      }
      done += static_cast<std::size_t>(got);
    }
    return Status::OK();
  }
};

}  // namespace

std::unique_ptr<Clock> makeRealClock() { return std::make_unique<RealClock>(); }
std::unique_ptr<FileSystem> makeRealFileSystem() { return makeRealFileSystem(fsyncErrno); }
std::unique_ptr<FileSystem> makeRealFileSystem(SyncFunction sync) {
  return std::make_unique<RealFileSystem>(std::move(sync));
}
std::unique_ptr<RandomSource> makeRealRandom() { return std::make_unique<RealRandom>(); }

}  // namespace loomcore
