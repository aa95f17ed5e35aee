// A directory of its own for one test: made empty under the system's temporary directory and
// removed, with everything in it, when the object goes. For one thread.
#pragma once

#include <string>
#include <string_view>

namespace testsupport {

class TempDir {
 public:
  // A new directory named after `prefix` ("receiver_test" gives /tmp/receiver_test.XXXXXX); a
  // failure to make it fails the test.
  explicit TempDir(std::string_view prefix = "test");
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir();

  const std::string& Path() const { return path_; }
  // Path() + "/" + name.
  std::string File(std::string_view name) const;

 private:
  std::string path_;
};

}  // namespace testsupport
