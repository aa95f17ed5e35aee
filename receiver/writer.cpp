#include "receiver/writer.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <utility>

#include "platform/textfmt.h"

namespace receiver {

const platform::Error ErrFileClosed = platform::NewError("file already closed");
const platform::Error ErrFileIncomplete = platform::NewError("writer: file incomplete");

int StartWriteback(int fd, off_t offset, off_t len) {
#ifdef __linux__
  return ::sync_file_range(fd, offset, len, SYNC_FILE_RANGE_WRITE);
#else
  (void)fd, (void)offset, (void)len;
  return 0;
#endif
}

int DropCached(int fd, off_t offset, off_t len) {
#ifdef POSIX_FADV_DONTNEED
  const int rc = ::posix_fadvise(fd, offset, len, POSIX_FADV_DONTNEED);
  if (rc == 0) return 0;
  errno = rc;
  return -1;
#else
  (void)fd, (void)offset, (void)len;
  return 0;
#endif
}

platform::Result<std::unique_ptr<DiskWriter>> NewDiskWriter(ReceiveBuffer& buf,
                                                            std::string outputPath,
                                                            uint64_t fileSize, int64_t chunkSize,
                                                            FileOps ops) {
  if (chunkSize <= 0) {
    return platform::Fail(platform::Errorf("writer: chunk size {} is not positive", chunkSize));
  }
  const uint64_t cs = static_cast<uint64_t>(chunkSize);
  const uint64_t chunks = fileSize / cs + (fileSize % cs != 0 ? 1 : 0);
  const uint64_t bufChunks = buf.Stats().TotalChunks;
  if (chunks != bufChunks) {
    return platform::Fail(
        platform::Errorf("writer: {} bytes in chunks of {} do not fit a buffer of {} chunks",
                         fileSize, chunkSize, bufChunks));
  }
  DiskWriter::Hasher hasher(XXH64_createState());
  if (!hasher || XXH64_reset(hasher.get(), 0) != XXH_OK) {
    return platform::Fail(platform::NewError("writer: cannot start digest"));
  }

  // O_NOFOLLOW: the file name comes from the network, and a link planted at it must not send
  // the write elsewhere; the open then fails with "too many levels of symbolic links".
  const int fd =
      ::open(outputPath.c_str(), O_CREAT | O_TRUNC | O_RDWR | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0) {
    return platform::Fail(
        platform::Errorf("open {}: {}", platform::Quote(outputPath), platform::ErrnoText(errno)));
  }
  // Positional writes need a regular file; a FIFO or device would only fail at the first write.
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    const int e = errno;
    ::close(fd);
    return platform::Fail(
        platform::Errorf("open {}: {}", platform::Quote(outputPath), platform::ErrnoText(e)));
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return platform::Fail(
        platform::Errorf("open {}: not a regular file", platform::Quote(outputPath)));
  }
  return std::unique_ptr<DiskWriter>(new DiskWriter(
      buf, fd, std::move(hasher), std::move(outputPath), fileSize, chunkSize, std::move(ops)));
}

DiskWriter::DiskWriter(ReceiveBuffer& buffer, int file, Hasher digest, std::string path,
                       uint64_t size, int64_t chunkBytes, FileOps fileOps)
    : buf_(buffer),
      fd_(file),
      hasher_(std::move(digest)),
      filePath_(std::move(path)),
      fileSize_(size),
      chunkSize_(chunkBytes),
      done_(donePromise_.get_future().share()),
      ops_(std::move(fileOps)) {}

DiskWriter::~DiskWriter() {
  (void)stopDurable();
  if (fd_ >= 0) ::close(fd_);
}

void DiskWriter::requestDurable() {
  std::lock_guard lock(durableMu_);
  if (durableStopped_) return;
  durableWanted_ = true;
  if (!durableThread_.joinable()) {
    try {
      durableThread_ = std::thread(&DiskWriter::durableLoop, this, fd_);
    } catch (...) {
      // Without the thread Finalize's fsync does all of it, as it would for a small file.
      durableStopped_ = true;
      return;
    }
  }
  durableCv_.notify_one();
}

// Requests that come while a sync runs are served by one more sync after it, which covers them
// all.
void DiskWriter::durableLoop(int fd) {
  std::unique_lock lock(durableMu_);
  for (;;) {
    durableCv_.wait(lock, [this] { return durableWanted_ || durableStopped_; });
    if (durableStopped_) return;
    durableWanted_ = false;
    lock.unlock();
    int rc;
    do {
      rc = ops_.DataSync(fd);
    } while (rc != 0 && errno == EINTR);
    const int e = rc != 0 ? errno : 0;
    int none = 0;
    if (e != 0) durableErrno_.compare_exchange_strong(none, e);
    lock.lock();
  }
}

int DiskWriter::stopDurable() {
  {
    std::lock_guard lock(durableMu_);
    durableStopped_ = true;
  }
  durableCv_.notify_one();
  if (durableThread_.joinable()) durableThread_.join();
  return durableErrno_.load();
}

platform::Error DiskWriter::osError(const char* op, int errnum) const {
  return platform::Errorf("{} {}: {}", op, platform::Quote(filePath_), platform::ErrnoText(errnum));
}

platform::Error DiskWriter::keepSyncError(int errnum) {
  err_ = osError("sync", errnum);
  return *err_;
}

platform::Result<void> DiskWriter::appendLocked(std::span<const uint8_t> bytes) {
  if (fd_ < 0) {
    return platform::Fail(
        platform::Wrap(ErrFileClosed, fmt::format("write {}", platform::Quote(filePath_))));
  }
  // At offset bytesWritten_ rather than the file position: whatever an earlier failed write left
  // behind the counted bytes is overwritten, so the file never holds bytes the digest lacks.
  const uint64_t at = bytesWritten_.load(std::memory_order_relaxed);
  size_t written = 0;
  while (written < bytes.size()) {
    const ssize_t n = ops_.WriteAt(fd_, bytes.data() + written, bytes.size() - written,
                                   static_cast<off_t>(at + written));
    if (n < 0) {
      if (errno == EINTR) continue;
      return platform::Fail(osError("write", errno));
    }
    if (n == 0) {
      // No progress and no error: give up rather than spin.
      return platform::Fail(platform::Errorf("write {}: short write", platform::Quote(filePath_)));
    }
    written += static_cast<size_t>(n);
  }
  XXH64_update(hasher_.get(), bytes.data(), bytes.size());
  const uint64_t end = at + bytes.size();
  bytesWritten_.store(end, std::memory_order_release);
  if (end - writebackFrom_ >= ops_.WritebackStep) {
    // Requests only: a storage error they would meet is reported again by Finalize's fsync, and
    // pages not yet written out are kept by the system whatever is asked.
    if (writebackFrom_ > dropFrom_) {
      (void)ops_.Drop(fd_, static_cast<off_t>(dropFrom_),
                      static_cast<off_t>(writebackFrom_ - dropFrom_));
      dropFrom_ = writebackFrom_;
    }
    (void)ops_.Writeback(fd_, static_cast<off_t>(writebackFrom_),
                         static_cast<off_t>(end - writebackFrom_));
    writebackFrom_ = end;
  }
  // The file's last bytes are left to Finalize's own fsync.
  if (ops_.DurableStep > 0 && end < fileSize_ && end - durableFrom_ >= ops_.DurableStep) {
    durableFrom_ = end;
    requestDurable();
  }
  return {};
}

platform::Result<int64_t> DiskWriter::writeContiguousLocked(uint64_t maxBytes) {
  auto data = buf_.ReadContiguous();
  if (data.empty()) return 0;
  if (data.size() > maxBytes) {
    const uint64_t chunks = std::max<uint64_t>(maxBytes / chunkSize_, 1);
    data = data.first(std::min<size_t>(data.size(), static_cast<size_t>(chunks * chunkSize_)));
  }
  // The view is whole slots; the last one's zero tail lies past fileSize and is cut off here.
  const size_t writeLen = static_cast<size_t>(
      std::min<uint64_t>(data.size(), fileSize_ - bytesWritten_.load(std::memory_order_relaxed)));
  if (writeLen > 0) {
    if (auto r = appendLocked(data.first(writeLen)); !r) {
      if (!platform::Is(r.error(), ErrFileClosed)) err_ = r.error();
      return platform::Fail(r.error());
    }
  }
  buf_.AdvanceReader(data.size() / static_cast<size_t>(chunkSize_));
  return static_cast<int64_t>(writeLen);
}

platform::Result<int64_t> DiskWriter::Flush() { return Flush(UINT64_MAX); }

platform::Result<int64_t> DiskWriter::Flush(uint64_t maxBytes) {
  std::lock_guard lock(mu_);
  if (err_) return platform::Fail(*err_);
  // Bytes already written may not reach storage: the session ends now rather than after the
  // rest of the file has arrived.
  if (const int e = durableErrno_.load(); e != 0) return platform::Fail(keepSyncError(e));
  return writeContiguousLocked(maxBytes);
}

platform::Result<uint64_t> DiskWriter::Finalize() {
  std::lock_guard lock(mu_);
  if (hashReady_) return finalHash_;
  // The kept error is not consulted: a failed Flush left the read cursor where it was, so this
  // starts again from the first byte not yet counted.
  if (auto written = writeContiguousLocked(UINT64_MAX); !written) {
    return platform::Fail(written.error());
  }
  // A digest of a prefix must never pass for the file's.
  const uint64_t written = bytesWritten_.load(std::memory_order_relaxed);
  if (written < fileSize_) {
    return platform::Fail(
        platform::WithDetails(ErrFileIncomplete, "{} of {} bytes written", written, fileSize_));
  }
  if (fd_ < 0) {
    return platform::Fail(
        platform::Wrap(ErrFileClosed, fmt::format("sync {}", platform::Quote(filePath_))));
  }
  if (const int e = stopDurable(); e != 0) return platform::Fail(keepSyncError(e));
  int rc;
  do {
    rc = ops_.Sync(fd_);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return platform::Fail(keepSyncError(errno));
  finalHash_ = XXH64_digest(hasher_.get());
  hashReady_ = true;
  donePromise_.set_value();
  return finalHash_;
}

uint64_t DiskWriter::BytesWritten() const {
  // Without the lock: a write or an fsync in progress holds it, for as long as the storage takes.
  return bytesWritten_.load(std::memory_order_acquire);
}

platform::Result<void> DiskWriter::Close() {
  std::lock_guard lock(mu_);
  if (fd_ < 0) {
    return platform::Fail(
        platform::Wrap(ErrFileClosed, fmt::format("close {}", platform::Quote(filePath_))));
  }
  // The durability thread syncs this descriptor: it must be done before the number is freed.
  (void)stopDurable();
  const int rc = ::close(fd_);
  const int e = errno;
  // The descriptor is released even when close reports an error (EINTR included on Linux), so
  // it is never closed again.
  fd_ = -1;
  if (rc != 0 && e != EINTR) return platform::Fail(osError("close", e));
  return {};
}

std::shared_future<void> DiskWriter::Done() const { return done_; }

std::optional<platform::Error> DiskWriter::Err() const {
  std::lock_guard lock(mu_);
  return err_;
}

}  // namespace receiver
