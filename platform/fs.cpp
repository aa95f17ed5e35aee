/*
 * Wraps the POSIX calls that make, remove, rename and sync paths, and turns a failure into an
 * Error built from errno. To make a rename last, a caller follows it with SyncDir on the directory
 * that DirName gives for the target. No state is kept between calls.
 */
#include "platform/fs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/textfmt.h"

namespace platform {

Error PathError(std::string_view op, std::string_view path, int errnum) {
  return Errorf("{} {}: {}", op, Quote(path), ErrnoText(errnum));
}

// Recurses on the parent until a level exists, then creates the levels on the way back, so an
// error names the level that stopped it.
Result<void> MkdirAll(const std::string& path, mode_t mode) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return Fail(PathError("mkdir", path, ENOTDIR));
  }
  // Parents first, from the longest existing prefix down.
  size_t end = path.size();
  while (end > 1 && path[end - 1] == '/') --end;
  // Searching from the last character before trailing slashes gives "a/b/" the parent "a", not
  // "a/b". A slash at 0 is the root, which needs no creating.
  const size_t slash = path.rfind('/', end - 1);
  if (slash != std::string::npos && slash > 0) {
    if (auto r = MkdirAll(path.substr(0, slash), mode); !r) return r;
  }
  if (::mkdir(path.c_str(), mode) != 0) {
    // Saved because the stat below can overwrite errno.
    const int err = errno;
    // Another process may have made it meanwhile; only a directory will do.
    if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return Fail(PathError("mkdir", path, err));
  }
  return {};
}

Result<void> RemoveFile(const std::string& path) {
  if (::unlink(path.c_str()) != 0) return Fail(PathError("remove", path, errno));
  return {};
}

Result<void> RenameFile(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) {
    return Fail(Errorf("rename {} {}: {}", Quote(from), Quote(to), ErrnoText(errno)));
  }
  return {};
}

Result<void> SyncDir(const std::string& dir) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return Fail(PathError("sync dir", dir, errno));
  int rc;
  do {
    rc = ::fsync(fd);
  } while (rc != 0 && errno == EINTR);
  // close can change errno too, so the fsync error is kept first.
  const int err = errno;
  ::close(fd);
  // Some file systems cannot sync a directory at all; their renames need no sync to last.
  if (rc != 0 && err != EINVAL) return Fail(PathError("sync dir", dir, err));
  return {};
}

std::string DirName(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

}  // namespace platform
