#include "receiver/outpath.h"

#include <gtest/gtest.h>

namespace receiver {
namespace {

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
  EXPECT_EQ(BaseName("\\\\host\\share"), "/");
  EXPECT_EQ(BaseName("\\\\host"), "host");
  EXPECT_EQ(BaseName("..."), "...");
  EXPECT_EQ(BaseName("a b\tc"), "a b\tc");
}

}  // namespace
}  // namespace receiver
