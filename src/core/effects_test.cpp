// The real file system and random source in a temporary directory: modes,
// whole-file replacement, missing files, flushes that fail. Single-threaded.
#include "core/effects.h"

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/magic.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include "core/log.h"

namespace loomcore {
namespace {

namespace fs = std::filesystem;

// Gives each test a directory of its own, made in SetUp and deleted with its content in TearDown,
// so files left by one test cannot sway another. The tests drive a real file system through the
// interface, then check many outcomes a second way: stat for modes, std::filesystem for existence,
// mincore for cached pages. Flush failures come from a flush function passed to the factory, and
// log lines from a sink swapped in for one write. The random source test needs no directory and so
// uses no fixture.
class RealFileSystemTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "effects_test.XXXXXX").string();
    // mkdtemp replaces the X's in place, so it needs a writable string, and root_ is set only
    // after it has succeeded.
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    root_ = tmpl;
  }
  void TearDown() override { fs::remove_all(root_); }
  static unsigned modeOf(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    // Drops the file type bits, so that a directory's mode compares equal to a plain 0700.
    return st.st_mode & 0777;
  }
  fs::path root_;
};

TEST_F(RealFileSystemTest, MakeDirsCreatesParentsWithModeAndKeepsExisting) {
  auto files = makeRealFileSystem();
  fs::path dir = root_ / "a" / "b" / "c";
  ASSERT_TRUE(files->makeDirs(dir.string(), 0700).ok());
  EXPECT_EQ(modeOf(root_ / "a"), 0700u);
  EXPECT_EQ(modeOf(dir), 0700u);
  ::chmod(dir.c_str(), 0750);
  // Asks for 0700 on a directory that now has 0750; the mode must survive, since existing
  // directories are left alone.
  ASSERT_TRUE(files->makeDirs(dir.string(), 0700).ok());
  EXPECT_EQ(modeOf(dir), 0750u);

  fs::path plain = root_ / "plain";
  ASSERT_TRUE(files->writeFileAtomic(plain.string(), "x", 0600).ok());
  // A regular file stands where a parent directory is needed, so no directory can be made below
  // it.
  EXPECT_FALSE(files->makeDirs((plain / "sub").string(), 0700).ok());
}

TEST_F(RealFileSystemTest, AtomicWriteReplacesWholeFileAndLeavesNoTemp) {
  auto files = makeRealFileSystem();
  std::string path = (root_ / "deployments.json").string();
  ASSERT_TRUE(files->writeFileAtomic(path, "first content", 0600).ok());
  // The second text is shorter on purpose: written over the first without truncation, it would
  // read back as "secondcontent".
  ASSERT_TRUE(files->writeFileAtomic(path, "second", 0600).ok());
  auto got = files->readFile(path);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(*got, "second");
  EXPECT_EQ(modeOf(path), 0600u);
  EXPECT_FALSE(fs::exists(path + ".tmp"));
}

TEST_F(RealFileSystemTest, StaleTempFileIsTruncated) {
  auto files = makeRealFileSystem();
  std::string path = (root_ / "deployment.json").string();
  // Plants 1000 bytes under the very name the next write uses for its temporary. Were they not cut
  // off, the file would hold "{}\n" followed by 997 x's.
  ASSERT_TRUE(files->writeFileAtomic(path + ".tmp", std::string(1000, 'x'), 0600).ok());
  ASSERT_TRUE(files->writeFileAtomic(path, "{}\n", 0600).ok());
  auto got = files->readFile(path);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(*got, "{}\n");
}

TEST_F(RealFileSystemTest, ReadReportsMissingFiles) {
  auto files = makeRealFileSystem();
  auto got = files->readFile((root_ / "none").string());
  EXPECT_FALSE(got.ok());
  EXPECT_TRUE(got.status().isNotFound());
  // A directory cannot be read as a file, and it is not "missing".
  got = files->readFile(root_.string());
  EXPECT_FALSE(got.ok());
  EXPECT_FALSE(got.status().isNotFound());
}

TEST_F(RealFileSystemTest, RemoveTellsAMissingFileFromOtherFailures) {
  auto files = makeRealFileSystem();
  const std::string path = (root_ / "deployments.json.tmp").string();
  ASSERT_TRUE(files->writeFileAtomic(path, "half", 0600).ok());
  EXPECT_TRUE(files->removeFile(path).ok());
  EXPECT_FALSE(fs::exists(path));

  Status again = files->removeFile(path);
  EXPECT_EQ(again.message(), "remove " + path + ": No such file or directory");
  EXPECT_TRUE(again.isNotFound());
  // A directory is not removed as a file, and it is not "missing".
  Status dir = files->removeFile(root_.string());
  EXPECT_FALSE(dir.ok());
  EXPECT_FALSE(dir.isNotFound());
  EXPECT_TRUE(fs::is_directory(root_));
}

TEST_F(RealFileSystemTest, AnOpenFileKeepsItsSizeAndBytesWhenThePathIsReplaced) {
  auto fsys = makeRealFileSystem();
  const std::string path = (root_ / "weights.bin").string();
  ASSERT_TRUE(fsys->writeFileAtomic(path, "first content", 0600).ok());
  auto opened = fsys->openRead(path);
  ASSERT_TRUE(opened.ok()) << opened.status().message();
  // The first star yields the unique_ptr in the result, the second the file; the reference is good
  // only while `opened` lives.
  ReadableFile& file = **opened;
  // Replaced and then removed while it is open.
  ASSERT_TRUE(fsys->writeFileAtomic(path, "the second, longer content", 0600).ok());
  fs::remove(path);

  ASSERT_TRUE(file.size().ok());
  // "first content" has 13 bytes and the replacement 26, so a size taken from the path instead of
  // the open file would show.
  EXPECT_EQ(*file.size(), 13);
  auto readAll = [&file] {
    std::string out;
    // Smaller than the content, so reading 13 bytes takes at least four calls and the position
    // must carry over between them.
    char buf[4];
    for (;;) {
      Result<std::size_t> got = file.read(buf, sizeof buf);
      // A failed read ends the loop just as the end of the file does; it then shows as missing
      // text in the comparison.
      if (!got.ok() || *got == 0) return out;
      out.append(buf, *got);
    }
  };
  EXPECT_EQ(readAll(), "first content");
  // The position is at the end here, so without the rewind the second pass would return an empty
  // text.
  ASSERT_TRUE(file.rewind().ok());
  EXPECT_EQ(readAll(), "first content");

  EXPECT_EQ(fsys->openRead(path).status().message(),
            "open " + path + ": No such file or directory");
  // A directory opens but does not read.
  auto dir = fsys->openRead(root_.string());
  ASSERT_TRUE(dir.ok());
  char byte;
  EXPECT_EQ((*dir)->read(&byte, 1).status().message(),
            "read " + root_.string() + ": Is a directory");
}

// An upload of a large model must not leave the whole file in the page
// cache. A file system without a page cache of its own (tmpfs) keeps it.
TEST_F(RealFileSystemTest, AFileReadToItsEndLeavesLittleOfItInThePageCache) {
  struct statfs sfs {};
  ASSERT_EQ(::statfs(root_.c_str(), &sfs), 0);
  if (sfs.f_type == TMPFS_MAGIC) GTEST_SKIP() << "tmpfs keeps its pages";
  auto fsys = makeRealFileSystem();
  const std::string path = (root_ / "weights.bin").string();
  // 32 MiB, far more than the 1 MiB allowed to stay cached at the end.
  constexpr std::size_t kSize = 32 << 20;
  // Written and flushed, so every page of it is cached and clean.
  ASSERT_TRUE(fsys->writeFileAtomic(path, std::string(kSize, 'w'), 0600).ok());

  auto opened = fsys->openRead(path);
  ASSERT_TRUE(opened.ok()) << opened.status().message();
  std::vector<char> buf(512 << 10);
  std::size_t total = 0;
  for (;;) {
    Result<std::size_t> got = (*opened)->read(buf.data(), buf.size());
    ASSERT_TRUE(got.ok()) << got.status().message();
    if (*got == 0) break;
    // A read may return less than the buffer holds, so the bytes are summed and only a 0 ends the
    // loop.
    total += *got;
  }
  EXPECT_EQ(total, kSize);

  // A second descriptor, opened while the reading one is still open, so the measurement does not
  // depend on what closing that one does.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  // Mapping alone reads no page in, and mincore only asks which pages are resident, so the check
  // does not fill the cache it measures. The mapping outlives the descriptor closed next.
  void* map = ::mmap(nullptr, kSize, PROT_READ, MAP_SHARED, fd, 0);
  ::close(fd);
  ASSERT_NE(map, MAP_FAILED);
  const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  // One byte per page, rounded up so a partial last page counts; with 4096-byte pages that is 8192
  // entries.
  std::vector<unsigned char> resident((kSize + page - 1) / page);
  ASSERT_EQ(::mincore(map, kSize, resident.data()), 0);
  ::munmap(map, kSize);
  std::size_t cached = 0;
  // Only the lowest bit of each entry tells whether the page is resident; the others must be
  // masked out.
  for (unsigned char r : resident) cached += (r & 1) * page;
  EXPECT_LE(cached, std::size_t{1} << 20) << cached << " bytes of the file stay cached";
}

TEST_F(RealFileSystemTest, WriteIntoMissingDirectoryFails) {
  auto files = makeRealFileSystem();
  EXPECT_FALSE(files->writeFileAtomic((root_ / "no" / "f").string(), "x", 0600).ok());
}

// Once the new content has its name, the save is done: only a failed flush
// of the content itself fails it.
TEST_F(RealFileSystemTest, OnlyAFailedContentFlushFailsTheWrite) {
  struct Case {
    bool failDirectory;  // else the file's flush fails
    int err;
    bool ok;
    const char* content;
    bool logged;
  } cases[] = {
      {false, EIO, false, "old", false},
      {true, EIO, true, "new", true},
      {true, EINVAL, true, "new", false},  // a file system that cannot sync directories
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.failDirectory ? "directory " : "file ") + std::to_string(c.err));
    std::string path = (root_ / "deployments.json").string();
    // Resets the content through a flush that works, so that each case starts from "old" whatever
    // the case before it left.
    ASSERT_TRUE(makeRealFileSystem()->writeFileAtomic(path, "old", 0600).ok());
    // Sees the content's descriptor and the directory's, and tells them apart by fstat. The kind
    // the case picks gets the scripted error without being flushed; the other goes to the real
    // fsync.
    auto files = makeRealFileSystem([&c](int fd) {
      struct stat st {};
      if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode) == c.failDirectory) return c.err;
      return ::fsync(fd) == 0 ? 0 : errno;
    });
    std::vector<std::string> lines;
    // The sink writes into `lines` by reference, so the previous one is put back right after the
    // write, before a failed ASSERT could leave the loop body and destroy `lines`.
    LogSink previous = setLogSink([&](std::string_view l) { lines.emplace_back(l); });
    Status s = files->writeFileAtomic(path, "new", 0600);
    setLogSink(previous);
    EXPECT_EQ(s.ok(), c.ok) << s.message();
    if (!s.ok()) {
      // The message names the temporary because the content is flushed before the rename.
      EXPECT_NE(s.message().find("sync " + path + ".tmp"), std::string::npos) << s.message();
    }
    auto got = files->readFile(path);
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(*got, c.content);
    // Fatal on a mismatch, since lines[0] is read below.
    ASSERT_EQ(lines.size(), c.logged ? 1u : 0u);
    if (c.logged) {
      EXPECT_NE(lines[0].find("sync " + root_.string()), std::string::npos) << lines[0];
    }
  }
}

TEST(RealRandom, FillsDistinctBuffers) {
  auto random = makeRealRandom();
  std::set<std::string> seen;
  for (int i = 0; i < 50; ++i) {
    unsigned char buf[16];
    ASSERT_TRUE(random->fill(buf, sizeof buf).ok());
    // The length is passed explicitly, as a random zero byte would otherwise end the string early.
    seen.insert(std::string(reinterpret_cast<char*>(buf), sizeof buf));
  }
  EXPECT_EQ(seen.size(), 50u);
}

}  // namespace
}  // namespace loomcore
