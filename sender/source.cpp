/*
 * Opens a regular file, fixes its size at that moment and serves positioned reads from the
 * descriptor. Hash and ReadChunks take that size as the end of the file, while ReadAt goes by the
 * length its caller asks for. No read position is kept between calls, so they can come in any
 * order. The three share one loop shape: a short read goes on where it stopped, EINTR repeats the
 * request, and zero bytes before the goal means ErrFileChanged.
 */
#include "sender/source.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>
#include <xxhash.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <utility>
#include <vector>

#include "platform/fs.h"

namespace sender {

// The header declares both extern, which gives these const objects external linkage, so callers
// can test for them with platform::Is.
const platform::Error ErrFileChanged = platform::NewError("file changed while being sent");
const platform::Error ErrHashStopped = platform::NewError("hashing stopped");

namespace {

platform::Error readError(const std::string& path, int e) {
  return platform::PathError("read", path, e);
}

}  // namespace

platform::Result<FileSource> OpenFileSource(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return platform::Fail(platform::PathError("open", path, errno));
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    // Keeps fstat's errno, since close may overwrite it.
    const int e = errno;
    ::close(fd);
    return platform::Fail(platform::PathError("stat", path, e));
  }
  // open with O_RDONLY succeeds on a directory, so the type has to be checked here.
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return platform::Fail(platform::Errorf("{} is not a regular file", path));
  }
  ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
  return FileSource(fd, static_cast<uint64_t>(st.st_size), path);
}

// Leaves -1 in the source object, so only one of the two closes the descriptor.
FileSource::FileSource(FileSource&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), size_(other.size_), path_(std::move(other.path_)) {}

FileSource& FileSource::operator=(FileSource&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    size_ = other.size_;
    path_ = std::move(other.path_);
  }
  return *this;
}

FileSource::~FileSource() {
  if (fd_ >= 0) ::close(fd_);
}

// An empty file skips the loop: no report is made and the result is the digest of no input.
platform::Result<uint64_t> FileSource::Hash(const std::function<bool(uint64_t)>& onProgress) const {
  constexpr size_t bufSize = 1 << 20;
  auto buf = std::make_unique<uint8_t[]>(bufSize);
  std::unique_ptr<XXH64_state_t, decltype(&XXH64_freeState)> st(XXH64_createState(),
                                                                &XXH64_freeState);
  XXH64_reset(st.get(), 0);
  uint64_t done = 0;
  // Reports fall due at 0, 4 MiB, 8 MiB and so on, each made before the next read.
  uint64_t nextReport = 0;
  while (done < size_) {
    if (onProgress && done >= nextReport) {
      if (!onProgress(done)) return platform::Fail(ErrHashStopped);
      nextReport += 4 << 20;  // often enough for an interrupt to be felt at once
    }
    // Never asks past size_, so bytes appended after the open stay out of the hash.
    const size_t want = static_cast<size_t>(std::min<uint64_t>(bufSize, size_ - done));
    const ssize_t n = ::pread(fd_, buf.get(), want, static_cast<off_t>(done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return platform::Fail(readError(path_, errno));
    }
    if (n == 0) return platform::Fail(ErrFileChanged);
    XXH64_update(st.get(), buf.get(), static_cast<size_t>(n));
    done += static_cast<uint64_t>(n);
  }
  return XXH64_digest(st.get());
}

platform::Result<void> FileSource::ReadChunks(uint64_t offset, uint64_t chunkSize,
                                              std::span<uint8_t* const> dst) const {
  const uint64_t room = dst.size() * chunkSize;
  // Past this check size_ - offset cannot wrap, except when room is 0, where min gives 0 anyway.
  if (offset >= size_ && room > 0) return platform::Fail(ErrFileChanged);
  // The file's size was fixed when it was opened (and hashed): read up to there, pad the rest.
  const uint64_t expect = std::min(room, size_ - offset);
  constexpr size_t maxIov = 256;
  iovec iov[maxIov];
  uint64_t got = 0;
  while (got < expect) {
    // The iovecs for the bytes still missing, at most maxIov of them.
    size_t idx = static_cast<size_t>(got / chunkSize);
    // After a short read the next call resumes inside a buffer: with 1376-byte chunks, got = 2000
    // gives buffer 1 and into = 624, so the first iovec covers the remaining 752 bytes.
    const uint64_t into = got % chunkSize;
    size_t n = 0;
    uint64_t asked = 0;
    for (; idx < dst.size() && n < maxIov && got + asked < expect; ++idx, ++n) {
      const uint64_t from = n == 0 ? into : 0;
      const uint64_t len = std::min(chunkSize - from, expect - got - asked);
      iov[n] = iovec{dst[idx] + from, static_cast<size_t>(len)};
      asked += len;
    }
    const ssize_t r = ::preadv(fd_, iov, static_cast<int>(n), static_cast<off_t>(offset + got));
    if (r < 0) {
      if (errno == EINTR) continue;
      return platform::Fail(readError(path_, errno));
    }
    if (r == 0) return platform::Fail(ErrFileChanged);  // shorter than when it was opened
    got += static_cast<uint64_t>(r);
  }
  // Zero padding after the file's last byte, so the last data shard encodes as 1376 bytes.
  for (uint64_t pos = expect; pos < room;) {
    // If the last 1376-byte buffer got 100 file bytes, this pass clears the other 1276; a further
    // pass would clear a whole buffer.
    const size_t idx = static_cast<size_t>(pos / chunkSize);
    const uint64_t into = pos % chunkSize;
    std::memset(dst[idx] + into, 0, static_cast<size_t>(chunkSize - into));
    pos += chunkSize - into;
  }
  return {};
}

platform::Result<void> FileSource::ReadAt(uint64_t offset, std::span<uint8_t> dst) const {
  size_t got = 0;
  while (got < dst.size()) {
    const ssize_t r =
        ::pread(fd_, dst.data() + got, dst.size() - got, static_cast<off_t>(offset + got));
    if (r < 0) {
      if (errno == EINTR) continue;
      return platform::Fail(readError(path_, errno));
    }
    if (r == 0) return platform::Fail(ErrFileChanged);
    got += static_cast<size_t>(r);
  }
  return {};
}

}  // namespace sender
