// The disk writer: streams the receive buffer's contiguous prefix into the output file and feeds
// the same bytes to a running XXH64 digest (seed 0), so the file is never read back.
//
// The session thread creates the writer right after the buffer, calls Flush periodically during
// the transfer, Finalize once every chunk is present, and Close in its clean-up; the heartbeat
// thread calls BytesWritten. A durability thread of the writer's own, started by the first
// DurableStep written and joined by Finalize, Close or the destructor, makes the written bytes
// durable in the background; it touches only the descriptor and its own request state. Flush,
// Finalize, Close and Err hold the writer's lock for their whole length, file write and fsync
// included; inside it the writer takes the buffer's lock (lock order: writer, then buffer).
// BytesWritten takes no lock, so the heartbeats never wait for a slow disk. The bytes themselves
// are written and hashed straight from the buffer's storage without the buffer's lock: present
// chunks never change and only this writer moves the buffer's read cursor.
//
// Digest contract: once Finalize succeeds, its value is the XXH64 of exactly the file's fileSize
// bytes in file order, and the file holds exactly those bytes. The zero tail of the last chunk
// slot reaches neither. Every range is written at its own file offset, so a write that fails
// part-way is overwritten by the retry and the file keeps matching the digest.
#pragma once

#include <sys/types.h>
#include <unistd.h>
#include <xxhash.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>

#include "platform/error.h"
#include "receiver/buffer.h"

namespace receiver {

// The output file was already closed; Is() finds it inside "close <path>: file already closed".
extern const platform::Error ErrFileClosed;
// Finalize found bytes of the file still missing (the buffer was not complete).
extern const platform::Error ErrFileIncomplete;

// Asks the system to start writing the file's bytes [offset, offset + len) to storage without
// waiting for it. Returns 0, or -1 and errno; where the system has no such request it does nothing.
int StartWriteback(int fd, off_t offset, off_t len);
// Tells the system that the file's bytes [offset, offset + len) will not be read again, so their
// cached pages that are already on storage can be reused. Returns 0, or -1 and errno.
int DropCached(int fd, off_t offset, off_t len);

// Left to itself the system holds written bytes in memory until a share of all memory is dirty,
// so the whole file could wait for Finalize's fsync, which the sender waits for. Started in steps
// of this size, the write-out runs beside the transfer and the fsync finds little left. The
// cached pages of the step before are then let go: the file is never read back, a large file does
// not push everything else out of the cache, and later writes reuse those pages, which costs the
// session thread far less than fresh memory.
inline constexpr uint64_t DefaultWritebackStep = uint64_t{8} << 20;

// Started write-out still leaves the bytes in the storage's own cache, and on a virtual disk
// that cache is the host's memory: Finalize's fsync then waits for the whole file to reach the
// medium (about half a second per gigabyte on a host that takes 2 GB/s). Every this many bytes
// written, a thread of the writer's own makes them durable while the transfer goes on, so the
// fsync that the sender waits for finds only the last step.
inline constexpr uint64_t DefaultDurableStep = uint64_t{16} << 20;

// The writer's file operations, each with the system call's contract (-1 and errno on failure),
// and the steps of its write-out and durability requests (a step of 0 asks for none). Tests
// replace them to make them fail on demand, which an OS will not, or to watch them; everyone
// else keeps the defaults.
struct FileOps {
  std::function<ssize_t(int fd, const void* data, size_t len, off_t offset)> WriteAt = ::pwrite;
  std::function<int(int fd)> Sync = ::fsync;
  std::function<int(int fd, off_t offset, off_t len)> Writeback = StartWriteback;
  std::function<int(int fd, off_t offset, off_t len)> Drop = DropCached;
  // Called on the writer's durability thread, never while the writer's lock is held.
  std::function<int(int fd)> DataSync = ::fdatasync;
  uint64_t WritebackStep = DefaultWritebackStep;
  uint64_t DurableStep = DefaultDurableStep;
};

class DiskWriter {
 public:
  DiskWriter(const DiskWriter&) = delete;
  DiskWriter& operator=(const DiskWriter&) = delete;
  // Closes the file if Close has not; writes nothing.
  ~DiskWriter();

  // Appends the buffer's contiguous chunks beyond the read cursor to the file (cut at fileSize),
  // feeds them to the digest and moves the cursor past them. Returns the bytes written: 0 when
  // nothing new is contiguous. On a write error nothing moves (the chunks stay for a retry), the
  // error is kept, and every later Flush returns it without writing. A background sync that
  // failed is returned and kept the same way ("sync PATH: ...").
  platform::Result<int64_t> Flush();
  // The same for at most the first `maxBytes` of them (in whole chunks, at least one), so that
  // one call's write stays short; the rest waits for the next.
  platform::Result<int64_t> Flush(uint64_t maxBytes);

  // Writes whatever is left from the read cursor (whatever Flush's kept error), syncs the file to
  // stable storage and returns the digest of the whole file. Once it has succeeded it returns the
  // same digest again without writing or syncing. A failed write or fsync is kept and returned,
  // and a later call tries again. A failed background sync fails this call and every later one:
  // the system reports a lost write-out only once, so an fsync after it could pass although the
  // file is damaged. Fails with ErrFileIncomplete, keeping nothing, when the buffer does not yet
  // hold the whole file.
  platform::Result<uint64_t> Finalize();

  // Bytes written to the file so far (at most fileSize). Never waits, not even while a write or an
  // fsync is in progress.
  uint64_t BytesWritten() const;

  // Closes the file without flushing. A second call returns ErrFileClosed (wrapped with the path)
  // and does nothing else: the descriptor number may belong to someone else by then.
  platform::Result<void> Close();

  // Raised once, by the first successful Finalize; never reset.
  std::shared_future<void> Done() const;

  // The kept write or fsync error, if any; never cleared.
  std::optional<platform::Error> Err() const;

 private:
  struct HasherDeleter {
    void operator()(XXH64_state_t* s) const { XXH64_freeState(s); }
  };
  using Hasher = std::unique_ptr<XXH64_state_t, HasherDeleter>;

  DiskWriter(ReceiveBuffer& buf, int fd, Hasher hasher, std::string filePath, uint64_t fileSize,
             int64_t chunkSize, FileOps ops);
  friend platform::Result<std::unique_ptr<DiskWriter>> NewDiskWriter(ReceiveBuffer&, std::string,
                                                                     uint64_t, int64_t, FileOps);

  // Writes bytes at file offset bytesWritten_, continuing short writes, then feeds them to the
  // digest and counts them. On failure nothing is fed or counted.
  // Every ops.WritebackStep bytes written, their write-out to storage is started at once and the
  // cached pages of the range started the time before are let go.
  platform::Result<void> appendLocked(std::span<const uint8_t> bytes);
  // Appends the buffer's contiguous run beyond the read cursor (cut at fileSize, and to at most
  // maxBytes in whole chunks) and moves the cursor past it; returns the bytes written. A failed
  // write is kept in err.
  platform::Result<int64_t> writeContiguousLocked(uint64_t maxBytes);
  platform::Error osError(const char* op, int errnum) const;
  // Keeps a failed sync (the final one or a background one) as the writer's error and returns it.
  platform::Error keepSyncError(int errnum);
  // Asks the durability thread (started on the first call) for a sync of what is written now.
  void requestDurable();
  // Stops the durability thread, after the sync it may be in, and joins it; no thread is started
  // after this. Returns the errno of the first failed background sync, or 0.
  int stopDurable();
  void durableLoop(int fd);

  mutable std::mutex mu_;
  ReceiveBuffer& buf_;
  int fd_;  // -1 once closed
  Hasher hasher_;
  const std::string filePath_;
  // Written under mu, read by BytesWritten without it.
  std::atomic<uint64_t> bytesWritten_{0};
  // Start of the written bytes whose write-out has not been requested yet.
  uint64_t writebackFrom_ = 0;
  // Start of the written bytes whose cached pages have not been let go yet.
  uint64_t dropFrom_ = 0;
  const uint64_t fileSize_;
  const int64_t chunkSize_;
  std::promise<void> donePromise_;
  const std::shared_future<void> done_;
  uint64_t finalHash_ = 0;
  bool hashReady_ = false;
  std::optional<platform::Error> err_;
  const FileOps ops_;
  // Where the next durability request falls due.
  uint64_t durableFrom_ = 0;
  // The durability thread's requests. Its lock is a leaf, taken under the writer's.
  std::mutex durableMu_;
  std::condition_variable durableCv_;
  bool durableWanted_ = false;
  bool durableStopped_ = false;
  // The errno of the first failed background sync, or 0; read by Flush without the thread's lock.
  std::atomic<int> durableErrno_{0};
  std::thread durableThread_;
};

// Creates (or truncates) the output file at outputPath, mode 0666 less the umask, for a file of
// fileSize bytes held by buf in slots of chunkSize bytes. A symbolic link at outputPath is
// refused rather than followed (the name comes from the network), as is anything that is not a
// regular file. Open errors carry the system's text ("open /x/y: permission denied"). Fails
// without creating the file when chunkSize is not positive or the sizes do not fit the buffer.
platform::Result<std::unique_ptr<DiskWriter>> NewDiskWriter(ReceiveBuffer& buf,
                                                            std::string outputPath,
                                                            uint64_t fileSize, int64_t chunkSize,
                                                            FileOps ops = {});

}  // namespace receiver
