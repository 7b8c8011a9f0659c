// Fakes of the outside effects for tests: a settable clock, an in-memory file
// system that records every write and every open for reading, and a random
// source that hands out scripted bytes or a scripted failure.
//
// Each fake guards its state with its own mutex, so tests may share one
// between several threads exactly like the real forms.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/effects.h"
#include "core/thread_annotations.h"

namespace loomcore {

class FakeClock final : public Clock {
 public:
  // Starts at 2025-03-14T09:26:53.5Z unless told otherwise.
  FakeClock();
  explicit FakeClock(std::chrono::system_clock::time_point start) : now_(start) {}

  std::chrono::system_clock::time_point now() override;
  void set(std::chrono::system_clock::time_point t);
  void advance(std::chrono::system_clock::duration d);

 private:
  Mutex mu_;
  std::chrono::system_clock::time_point now_ GUARDED_BY(mu_);
};

class FakeFileSystem final : public FileSystem {
 public:
  struct Write {
    std::string path;
    std::string data;
    unsigned mode = 0;
  };

  // A handle over the file's content as it is at the open; changing or
  // removing the file afterwards leaves it alone, as with a real descriptor.
  Result<std::unique_ptr<ReadableFile>> openRead(const std::string& path) override;
  Result<std::string> readFile(const std::string& path) override;
  Status makeDirs(const std::string& path, unsigned mode) override;
  Status writeFileAtomic(const std::string& path, std::string_view data, unsigned mode) override;
  Status removeFile(const std::string& path) override;

  // Puts a file in place without recording a write.
  void setFile(const std::string& path, std::string data);
  std::optional<std::string> file(const std::string& path);
  // Every successful atomic write, oldest first.
  std::vector<Write> writes();
  std::size_t writeCount();
  // The directories created, with the mode of their creation.
  std::map<std::string, unsigned> dirs();
  // Every path opened for reading (openRead), oldest first.
  std::vector<std::string> opens();
  // Scripted failures; OK clears them. A read failure fails readFile and
  // openRead.
  void failReads(Status err);
  void failMakeDirs(Status err);
  void failWrites(Status err);
  // Holds every atomic write before it reaches the file, as a slow disk's
  // sync would, until releaseWrites(); heldWrites() counts the writes
  // waiting meanwhile.
  void holdWrites();
  void releaseWrites();
  std::size_t heldWrites();

 private:
  Mutex mu_;
  CondVar released_;
  bool holding_ GUARDED_BY(mu_) = false;
  std::size_t held_ GUARDED_BY(mu_) = 0;
  std::map<std::string, std::string> files_ GUARDED_BY(mu_);
  std::map<std::string, unsigned> dirs_ GUARDED_BY(mu_);
  std::vector<Write> writes_ GUARDED_BY(mu_);
  std::vector<std::string> opens_ GUARDED_BY(mu_);
  Status readErr_ GUARDED_BY(mu_);
  Status dirErr_ GUARDED_BY(mu_);
  Status writeErr_ GUARDED_BY(mu_);
};

class FakeRandom final : public RandomSource {
 public:
  // Bytes handed out in this order. Without script, each fill holds a
  // counter in its last bytes (big-endian, the rest zero), so that every
  // fill differs from every other.
  void script(const std::vector<unsigned char>& bytes);
  // The next fill fails with `err` (once), or every fill does.
  void failNext(Status err);
  void failAlways(Status err);
  Status fill(unsigned char* out, std::size_t n) override;
  std::size_t fills();

 private:
  Mutex mu_;
  std::deque<unsigned char> bytes_ GUARDED_BY(mu_);
  std::uint64_t counter_ GUARDED_BY(mu_) = 0;
  std::optional<Status> failOnce_ GUARDED_BY(mu_);
  std::optional<Status> failAlways_ GUARDED_BY(mu_);
  std::size_t fills_ GUARDED_BY(mu_) = 0;
};

}  // namespace loomcore
