/*
 * Pins down how announced names become output and part paths, and which existing files may be
 * replaced. The path tests compare strings only; the last one creates a file, a link and a fifo in
 * a temporary directory and compares the full error messages.
 */
#include "receiver/outpath.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include "testsupport/tempdir.h"

namespace receiver {
namespace {

// Covers both separators, drive and share prefixes, and directories that need cleaning themselves.
// For "C:x.bin" the two-byte volume name goes and "x.bin" is left to join.
TEST(OutputPathTest, AnnouncedNamesStayInTheOutputDirectory) {
  struct Case {
    const char* dir;
    const char* name;
    const char* want;
  };
  const Case cases[] = {
      {"out", "x.bin", "out/x.bin"},
      {"out", "../../x.bin", "out/x.bin"},
      {"out", "/etc/passwd", "out/passwd"},
      {"out", "a/b/x.bin", "out/x.bin"},
      {"out", "C:\\tmp\\x.bin", "out/x.bin"},
      {"out", "C:x.bin", "out/x.bin"},
      {"out", "\\\\host\\share\\dir\\x.bin", "out/x.bin"},
      {"out", "//host/share/x.bin", "out/x.bin"},
      {"out", "dir\\sub/", "out/sub"},
      {"out", "x.bin\\\\", "out/x.bin"},
      {"out", "..\\..\\x.bin", "out/x.bin"},
      {".", "x.bin", "x.bin"},
      {"./a//b/", "x", "a/b/x"},
      {"/srv/in", "x", "/srv/in/x"},
      {"a/../b", "x", "b/x"},
      {"../up", "x", "../up/x"},
      {"/", "x", "/x"},
      // Names that leave no file name: the result is the directory or its parent, which cannot
      // be opened as a file, so the session fails instead of writing somewhere unexpected.
      {"out", ".", "out"},
      {"out", "..", "."},
      {"a/b", "..", "a"},
      {"out", "/", "out"},
      {"out", "\\\\\\", "out"},
      {"out", "C:", "out"},
      {".", "..", ".."},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(OutputPath(c.dir, c.name), c.want) << "dir=" << c.dir << " name=" << c.name;
  }
}

TEST(OutputPathTest, BaseName) {
  EXPECT_EQ(BaseName("a/b"), "b");
  EXPECT_EQ(BaseName("b"), "b");
  EXPECT_EQ(BaseName("///"), "/");
  // Host and share together are a volume name, which leaves nothing; a host alone is an ordinary
  // element and is kept.
  EXPECT_EQ(BaseName("\\\\host\\share"), "/");
  EXPECT_EQ(BaseName("\\\\host"), "host");
  EXPECT_EQ(BaseName("..."), "...");
  EXPECT_EQ(BaseName("a b\tc"), "a b\tc");
}

TEST(OutputPathTest, PartFileLiesBesideTheFinalName) {
  EXPECT_EQ(PartPath("out/x.bin"), "out/x.bin.part");
  EXPECT_EQ(PartPath("x.bin"), "x.bin.part");
  // 250 bytes plus the 5 of ".part" make 255, the longest name that is not cut.
  const std::string fits(250, 'a');
  EXPECT_EQ(PartPath("out/" + fits), "out/" + fits + ".part");
  // Longest names: the part name still fits one path element and differs per name.
  const std::string longA = std::string(254, 'a') + "1", longB = std::string(254, 'a') + "2";
  const std::string partA = PartPath("out/" + longA), partB = PartPath("out/" + longB);
  EXPECT_EQ(partA.size(), 4u + 255u);
  // rfind with position 0 tests for a prefix: 233 bytes of the name survive, then the dot of the
  // tag.
  EXPECT_EQ(partA.rfind("out/" + std::string(233, 'a') + ".", 0), 0u) << partA;
  EXPECT_EQ(partA.substr(partA.size() - 5), ".part");
  EXPECT_NE(partA, partB);
  // The same name must give the same part path each time, as nothing random goes into it.
  EXPECT_EQ(partA, PartPath("out/" + longA));
}

TEST(OutputPathTest, OnlyAbsentNamesAndRegularFilesMayBeReplaced) {
  const testsupport::TempDir tmp("outpath_test");
  const std::string& dir = tmp.Path();
  std::ofstream(dir + "/file") << "x";
  // The link points to a regular file that would itself be allowed, so its refusal shows that the
  // link is not followed.
  ASSERT_EQ(::symlink((dir + "/file").c_str(), (dir + "/link").c_str()), 0);
  ASSERT_EQ(::mkfifo((dir + "/fifo").c_str(), 0600), 0);
  struct Case {
    std::string path;
    std::string wantErr;  // empty: allowed
  };
  // The last path goes through a regular file, so lstat fails with something other than "no such
  // file" and the error is passed on.
  const Case cases[] = {
      {dir + "/absent", ""},
      {dir + "/file", ""},
      {dir + "/link", "open \"" + dir + "/link\": too many levels of symbolic links"},
      {dir, "open \"" + dir + "\": is a directory"},
      {dir + "/fifo", "open \"" + dir + "/fifo\": not a regular file"},
      {dir + "/file/x", "open \"" + dir + "/file/x\": not a directory"},
  };
  for (const auto& c : cases) {
    auto r = CheckOutputPath(c.path);
    if (c.wantErr.empty()) {
      EXPECT_TRUE(r.has_value()) << c.path << ": " << r.error().Message();
    } else {
      // Must stop the test here: the next line reads the error, which a successful result does not
      // have.
      ASSERT_FALSE(r.has_value()) << c.path;
      EXPECT_EQ(r.error().Message(), c.wantErr);
    }
  }
}

}  // namespace
}  // namespace receiver
