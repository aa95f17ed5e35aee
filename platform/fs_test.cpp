/*
 * Runs the file-system helpers on real files and checks both the effect on disk and the exact
 * error text. The fixture sets up a TempDir before each test, and the tests build their paths
 * under it.
 */
#include "platform/fs.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>

#include "testsupport/tempdir.h"

namespace platform {
namespace {

class FsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tmp_.emplace("fs_test");
    dir_ = tmp_->Path();
  }
  static bool IsDir(const std::string& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
  }
  // Optional so that SetUp, not the fixture's constructor, creates the directory; it is held until
  // the fixture is destroyed.
  std::optional<testsupport::TempDir> tmp_;
  std::string dir_;
};

TEST_F(FsTest, MkdirAllCreatesEveryMissingLevel) {
  // Three levels are missing, so MkdirAll recurses up to dir_, which exists, and then creates a, b
  // and c in turn. The trailing slash exercises its trimming.
  const std::string deep = dir_ + "/a/b/c/";
  ASSERT_TRUE(MkdirAll(deep, 0755).has_value());
  EXPECT_TRUE(IsDir(dir_ + "/a/b/c"));
  EXPECT_TRUE(MkdirAll(deep, 0755).has_value()) << "an existing directory is fine";
}

TEST_F(FsTest, MkdirAllRefusesARegularFile) {
  const std::string file = dir_ + "/f";
  std::ofstream(file) << "x";
  auto r = MkdirAll(file, 0755);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), "mkdir \"" + file + "\": not a directory");
  // The stat of "f/sub" fails, so MkdirAll recurses to "f" and stops there: the error names the
  // file, not the path asked for.
  r = MkdirAll(file + "/sub", 0755);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), "mkdir \"" + file + "\": not a directory");
}

TEST_F(FsTest, RemoveFile) {
  const std::string file = dir_ + "/f";
  std::ofstream(file) << "x";
  EXPECT_TRUE(RemoveFile(file).has_value());
  auto r = RemoveFile(file);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), "remove \"" + file + "\": no such file or directory");
}

TEST_F(FsTest, RenameReplacesTheNameButNotOtherLinks) {
  const std::string part = dir_ + "/f.part", final = dir_ + "/f", other = dir_ + "/g";
  std::ofstream(final) << "old";
  // Both names now share one inode. The rename repoints only f, so g still reads "old"; writing
  // through f would have changed both.
  ASSERT_EQ(::link(final.c_str(), other.c_str()), 0);
  std::ofstream(part) << "new";
  ASSERT_TRUE(RenameFile(part, final).has_value());
  auto slurp = [](const std::string& p) {
    std::ifstream f(p);
    return std::string(std::istreambuf_iterator<char>(f), {});
  };
  EXPECT_EQ(slurp(final), "new");
  EXPECT_EQ(slurp(other), "old");
  EXPECT_FALSE(std::ifstream(part).good());
  // The first rename took the name f.part away, so the source is missing now.
  auto r = RenameFile(part, final);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(),
            "rename \"" + part + "\" \"" + final + "\": no such file or directory");
}

TEST_F(FsTest, SyncDirAndDirName) {
  EXPECT_TRUE(SyncDir(dir_).has_value());
  auto r = SyncDir(dir_ + "/missing");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), "sync dir \"" + dir_ + "/missing\": no such file or directory");
  EXPECT_EQ(DirName("out/x.bin"), "out");
  EXPECT_EQ(DirName("/x.bin"), "/");
  EXPECT_EQ(DirName("x.bin"), ".");
  EXPECT_EQ(DirName("/a/b/x"), "/a/b");
}

}  // namespace
}  // namespace platform
