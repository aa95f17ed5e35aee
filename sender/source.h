// The file being sent: opened once, hashed once (XXH64, seed 0) before the transfer, then read
// in whole blocks of chunks straight into the datagram buffers, and chunk by chunk for repairs.
// Reads use pread, so a file that shrinks while it is sent gives an error, not a crash.
// Owned and used by the sender's session thread.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>

#include "platform/error.h"

namespace sender {

class FileSource {
 public:
  FileSource(FileSource&& other) noexcept;
  FileSource& operator=(FileSource&& other) noexcept;
  FileSource(const FileSource&) = delete;
  FileSource& operator=(const FileSource&) = delete;
  ~FileSource();

  uint64_t Size() const { return size_; }
  const std::string& Path() const { return path_; }

  // XXH64 with seed 0 of the whole file, read from start to end. `onProgress`, when set, is told
  // the bytes hashed so far every few megabytes (and before the first); when it returns false the
  // hashing stops with ErrHashStopped.
  platform::Result<uint64_t> Hash(const std::function<bool(uint64_t)>& onProgress = {}) const;

  // Fills each of `dst` with the next chunkSize bytes of the file from `offset` on, in one
  // system call. Bytes past the end of the file are set to zero; the file must hold at least
  // one byte of the last buffer.
  platform::Result<void> ReadChunks(uint64_t offset, uint64_t chunkSize,
                                    std::span<uint8_t* const> dst) const;

  // Reads exactly dst.size() bytes at offset.
  platform::Result<void> ReadAt(uint64_t offset, std::span<uint8_t> dst) const;

 private:
  friend platform::Result<FileSource> OpenFileSource(const std::string& path);
  FileSource(int fd, uint64_t size, std::string path)
      : fd_(fd), size_(size), path_(std::move(path)) {}
  int fd_ = -1;
  uint64_t size_ = 0;
  std::string path_;
};

// Opens a regular file for reading. Errors name the path: "open x: no such file or directory",
// "x is a directory, not a file".
platform::Result<FileSource> OpenFileSource(const std::string& path);

// The error for a file that ended before its size said it would (it changed while being sent).
extern const platform::Error ErrFileChanged;  // "file changed while being sent"
extern const platform::Error ErrHashStopped;  // "hashing stopped"

}  // namespace sender
