// Fakes of the outside effects for tests; each guards its state with its own
// mutex, so tests may share them between threads.
#include "core/fake_effects.h"

namespace loomcore {

// ---- FakeClock ----

FakeClock::FakeClock()
    : now_(std::chrono::sys_days(std::chrono::year{2025} / 3 / 14) + std::chrono::hours(9) +
           std::chrono::minutes(26) + std::chrono::seconds(53) + std::chrono::milliseconds(500)) {}

// Time stands still between calls: without set or advance, two calls return the same instant.
std::chrono::system_clock::time_point FakeClock::now() {
  MutexLock lock(mu_);
  return now_;
}

void FakeClock::set(std::chrono::system_clock::time_point t) {
  MutexLock lock(mu_);
  now_ = t;
}

void FakeClock::advance(std::chrono::system_clock::duration d) {
  MutexLock lock(mu_);
  now_ += d;
}

// ---- FakeFileSystem ----

namespace {

// The content as it was at the open; used by one thread at a time.
class FakeReadableFile final : public ReadableFile {
 public:
  explicit FakeReadableFile(std::string data) : data_(std::move(data)) {}
  // The full size, wherever the read position is.
  Result<std::int64_t> size() override { return static_cast<std::int64_t>(data_.size()); }
  Result<std::size_t> read(char* out, std::size_t n) override {
    // Copies at most what is left, so at_ never passes the end and a read there returns 0. With 5
    // bytes and n = 4, the calls return 4, 1, 0.
    const std::size_t got = data_.copy(out, n, at_);
    at_ += got;
    return got;
  }
  Status rewind() override {
    at_ = 0;
    return Status::OK();
  }

 private:
  // A private copy, so reading needs no lock and later changes to the file map cannot reach it.
  const std::string data_;
  std::size_t at_ = 0;
};

}  // namespace

Result<std::unique_ptr<ReadableFile>> FakeFileSystem::openRead(const std::string& path) {
  MutexLock lock(mu_);
  // Comes before the lookup: while a read failure is scripted, even a missing path reports it, and
  // no open is recorded.
  if (!readErr_.ok()) return readErr_;
  auto it = files_.find(path);
  if (it == files_.end()) return Status::NotFound("open " + path + ": No such file or directory");
  opens_.push_back(path);
  return std::unique_ptr<ReadableFile>(std::make_unique<FakeReadableFile>(it->second));
}

Result<std::string> FakeFileSystem::readFile(const std::string& path) {
  MutexLock lock(mu_);
  if (!readErr_.ok()) return readErr_;
  auto it = files_.find(path);
  if (it == files_.end()) return Status::NotFound("open " + path + ": No such file or directory");
  return it->second;
}

// Enters only the path itself; parents do not appear in dirs().
Status FakeFileSystem::makeDirs(const std::string& path, unsigned mode) {
  MutexLock lock(mu_);
  if (!dirErr_.ok()) return dirErr_;
  dirs_.emplace(path, mode);  // an existing directory keeps its mode
  return Status::OK();
}

Status FakeFileSystem::writeFileAtomic(const std::string& path, std::string_view data,
                                       unsigned mode) {
  MutexLock lock(mu_);
  // Counted under the mutex, so heldWrites() can see this write only while the wait below has
  // given the mutex up. An unheld write goes up and down again unseen.
  ++held_;
  while (holding_) released_.wait(mu_);
  --held_;
  // Checked after the hold, so a failure scripted while a write waits still decides its outcome. A
  // failed write changes neither the files nor the record.
  if (!writeErr_.ok()) return writeErr_;
  files_[path] = std::string(data);
  writes_.push_back(Write{path, std::string(data), mode});
  return Status::OK();
}

void FakeFileSystem::holdWrites() {
  MutexLock lock(mu_);
  holding_ = true;
}

void FakeFileSystem::releaseWrites() {
  {
    MutexLock lock(mu_);
    holding_ = false;
  }
  // Wakes every waiter, since several writes may be held at once; each checks holding_ again under
  // the mutex.
  released_.notifyAll();
}

std::size_t FakeFileSystem::heldWrites() {
  MutexLock lock(mu_);
  return held_;
}

void FakeFileSystem::setFile(const std::string& path, std::string data) {
  MutexLock lock(mu_);
  files_[path] = std::move(data);
}

Status FakeFileSystem::removeFile(const std::string& path) {
  MutexLock lock(mu_);
  if (files_.erase(path) == 0) {
    return Status::NotFound("remove " + path + ": No such file or directory");
  }
  return Status::OK();
}

std::optional<std::string> FakeFileSystem::file(const std::string& path) {
  MutexLock lock(mu_);
  auto it = files_.find(path);
  if (it == files_.end()) return std::nullopt;
  return it->second;
}

std::vector<FakeFileSystem::Write> FakeFileSystem::writes() {
  MutexLock lock(mu_);
  return writes_;
}

std::size_t FakeFileSystem::writeCount() {
  MutexLock lock(mu_);
  return writes_.size();
}

std::map<std::string, unsigned> FakeFileSystem::dirs() {
  MutexLock lock(mu_);
  return dirs_;
}

std::vector<std::string> FakeFileSystem::opens() {
  MutexLock lock(mu_);
  return opens_;
}

void FakeFileSystem::failReads(Status err) {
  MutexLock lock(mu_);
  readErr_ = std::move(err);
}

void FakeFileSystem::failMakeDirs(Status err) {
  MutexLock lock(mu_);
  dirErr_ = std::move(err);
}

void FakeFileSystem::failWrites(Status err) {
  MutexLock lock(mu_);
  writeErr_ = std::move(err);
}

// ---- FakeRandom ----

void FakeRandom::script(const std::vector<unsigned char>& bytes) {
  MutexLock lock(mu_);
  // Appends to what earlier scripts left unread.
  bytes_.insert(bytes_.end(), bytes.begin(), bytes.end());
}

void FakeRandom::failNext(Status err) {
  MutexLock lock(mu_);
  failOnce_ = std::move(err);
}

void FakeRandom::failAlways(Status err) {
  MutexLock lock(mu_);
  failAlways_ = std::move(err);
}

Status FakeRandom::fill(unsigned char* out, std::size_t n) {
  MutexLock lock(mu_);
  // Counts failed fills too.
  ++fills_;
  // Takes precedence over failNext, whose error stays pending meanwhile. Neither failure uses up
  // scripted bytes or moves the counter.
  if (failAlways_) return *failAlways_;
  if (failOnce_) {
    Status err = std::move(*failOnce_);
    failOnce_.reset();
    return err;
  }
  if (!bytes_.empty()) {
    for (std::size_t i = 0; i < n; ++i) {
      // A script that runs out within a fill is padded with zeros: bytes 1, 2 and n = 4 give 1, 2,
      // 0, 0. The next fill finds the script empty and uses the counter.
      if (bytes_.empty()) {
        out[i] = 0;
        continue;
      }
      out[i] = bytes_.front();
      bytes_.pop_front();
    }
    return Status::OK();
  }
  // Incremented first, so the first such fill with n = 4 gives 0, 0, 0, 1 and the 256th 0, 0, 1,
  // 0. Below 8 bytes the high part is cut off, so one-byte fills repeat after 256.
  std::uint64_t v = ++counter_;
  for (std::size_t i = n; i > 0; --i) {
    out[i - 1] = static_cast<unsigned char>(v & 0xff);
    v >>= 8;
  }
  return Status::OK();
}

std::size_t FakeRandom::fills() {
  MutexLock lock(mu_);
  return fills_;
}

}  // namespace loomcore
