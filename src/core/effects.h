// Narrow interfaces for the outside effects of the service: the wall clock,
// the file system (the data directory's files, and the model files read
// from the user's network drive) and the cryptographic random source.
//
// Production uses the real forms; tests use the fakes in core/fake_effects.h,
// which record what they saw. Every implementation must be safe to call from
// several threads; a ReadableFile is used by one thread at a time.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "core/status.h"

namespace loomcore {

class Clock {
 public:
  virtual ~Clock() = default;
  virtual std::chrono::system_clock::time_point now() = 0;
};

// A file opened for reading. Its size and its bytes come from the one open
// file, so they belong together even when the path is replaced or removed
// while it is open. Closed when destroyed. Meant to be read once from start
// to end (an upload's source): the real form reads ahead and drops what was
// read from the page cache, so a rewind reads from the drive again.
class ReadableFile {
 public:
  virtual ~ReadableFile() = default;
  // The size of the open file ("stat <path>: ..." when it cannot be read).
  virtual Result<std::int64_t> size() = 0;
  // Up to `n` bytes from the current position into `out`; 0 at the end
  // ("read <path>: ..." on failure).
  virtual Result<std::size_t> read(char* out, std::size_t n) = 0;
  // Back to the first byte, for a body that must be sent again.
  virtual Status rewind() = 0;
};

// The file that writeFileAtomic writes before renaming it over `path`; a
// crash can leave it behind.
inline std::string atomicWriteTemporary(const std::string& path) { return path + ".tmp"; }

class FileSystem {
 public:
  virtual ~FileSystem() = default;
  // Every error that names a path which does not exist is of the not-found
  // kind (Status::isNotFound), so callers tell "none yet" from a failure.
  //
  // Opens the file for reading ("open <path>: ..." on failure).
  virtual Result<std::unique_ptr<ReadableFile>> openRead(const std::string& path) = 0;
  // The whole file.
  virtual Result<std::string> readFile(const std::string& path) = 0;
  // Creates the directory and missing parents with `mode`; an existing
  // directory stays as it is.
  virtual Status makeDirs(const std::string& path, unsigned mode) = 0;
  // Writes `data` to atomicWriteTemporary(path) (mode `mode` if new), flushes it to disk,
  // renames it over `path` and flushes the directory, so that after a crash
  // the file holds either the old or the new content. Once the rename is
  // done the write has succeeded: a directory that cannot be flushed is
  // logged, not reported, because the file is replaced all the same.
  virtual Status writeFileAtomic(const std::string& path, std::string_view data, unsigned mode) = 0;
  // Removes the file; when there was none, the error is of the not-found
  // kind.
  virtual Status removeFile(const std::string& path) = 0;
};

class RandomSource {
 public:
  virtual ~RandomSource() = default;
  virtual Status fill(unsigned char* out, std::size_t n) = 0;
};

std::unique_ptr<Clock> makeRealClock();
std::unique_ptr<FileSystem> makeRealFileSystem();

// Flushes an open descriptor to disk: 0, or the errno value of the failure.
// Called from any thread.
using SyncFunction = std::function<int(int fd)>;
// The real file system flushing through `sync` in place of fsync(2), so that
// tests can make a flush fail where no real disk would.
std::unique_ptr<FileSystem> makeRealFileSystem(SyncFunction sync);
std::unique_ptr<RandomSource> makeRealRandom();

}  // namespace loomcore
