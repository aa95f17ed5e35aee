#include "receiver/writer.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#include <xxhash.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "protocol/types.h"
#include "testsupport/tempdir.h"

namespace receiver {
namespace {

using protocol::MaxPayload;
using namespace std::chrono_literals;

constexpr uint64_t threeChunkFile = 2 * MaxPayload + 248;

// The file's bytes: not periodic in the chunk size, so misplaced chunks show.
std::vector<uint8_t> fileBytes(uint64_t size) {
  std::vector<uint8_t> v(size);
  uint64_t x = 0x9E3779B97F4A7C15ull;
  for (auto& b : v) {
    x ^= x << 13, x ^= x >> 7, x ^= x << 17;
    b = static_cast<uint8_t>(x);
  }
  return v;
}

uint64_t digestOf(const std::vector<uint8_t>& v) { return XXH64(v.data(), v.size(), 0); }

std::span<const uint8_t> chunkOf(const std::vector<uint8_t>& file, uint64_t k) {
  const uint64_t off = k * MaxPayload;
  return std::span<const uint8_t>(file).subspan(off,
                                                std::min<uint64_t>(MaxPayload, file.size() - off));
}

std::vector<uint8_t> readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

// Real file operations, counted.
struct CountingOps {
  std::atomic<int> writes{0};
  std::atomic<int> syncs{0};
  FileOps Ops() {
    return FileOps{
        .WriteAt =
            [this](int fd, const void* d, size_t n, off_t off) {
              ++writes;
              return ::pwrite(fd, d, n, off);
            },
        .Sync =
            [this](int fd) {
              ++syncs;
              return ::fsync(fd);
            },
    };
  }
};

class DiskWriterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tmp.emplace("writer_test");
    dir = tmp->Path();
    path = dir + "/out.bin";
  }

  // A buffer for file, holding the listed chunks.
  std::unique_ptr<ReceiveBuffer> bufferWith(const std::vector<uint8_t>& file,
                                            std::initializer_list<uint64_t> chunks) {
    auto b = NewReceiveBuffer(file.size(), MaxPayload);
    EXPECT_TRUE(b.has_value());
    if (!b) return nullptr;
    for (uint64_t k : chunks) insert(**b, file, k);
    return std::move(*b);
  }
  static void insert(ReceiveBuffer& b, const std::vector<uint8_t>& file, uint64_t k) {
    auto r = b.Insert(k, chunkOf(file, k));
    ASSERT_TRUE(r.has_value() && *r) << "chunk " << k;
  }
  std::unique_ptr<DiskWriter> writerFor(ReceiveBuffer& b, uint64_t fileSize, FileOps ops = {}) {
    auto w = NewDiskWriter(b, path, fileSize, MaxPayload, std::move(ops));
    EXPECT_TRUE(w.has_value()) << (w ? "" : w.error().Message());
    return w ? std::move(*w) : nullptr;
  }

  std::optional<testsupport::TempDir> tmp;
  std::string dir;
  std::string path;
};

TEST_F(DiskWriterTest, WholeFileInOneFlushLeavesOutTheZeroTail) {
  const auto file = fileBytes(threeChunkFile);
  auto b = bufferWith(file, {0, 1, 2});
  CountingOps counts;
  auto w = writerFor(*b, file.size(), counts.Ops());
  ASSERT_TRUE(w);

  auto n = w->Flush();
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(*n, static_cast<int64_t>(threeChunkFile));
  EXPECT_EQ(counts.writes, 1);
  EXPECT_EQ(b->ReadCursor(), 3u);
  EXPECT_EQ(w->BytesWritten(), threeChunkFile);

  auto h = w->Finalize();
  ASSERT_TRUE(h.has_value());
  EXPECT_EQ(*h, digestOf(file));
  EXPECT_EQ(counts.writes, 1);  // nothing left to write
  EXPECT_EQ(counts.syncs, 1);
  EXPECT_EQ(readFile(path), file);
}

TEST_F(DiskWriterTest, FlushThenFinalizeWritesTheRest) {
  const auto file = fileBytes(threeChunkFile);
  auto b = bufferWith(file, {});
  auto w = writerFor(*b, file.size());
  ASSERT_TRUE(w);

  // Nothing contiguous yet: chunk 0 absent.
  insert(*b, file, 1);
  EXPECT_EQ(w->Flush().value_or(-1), 0);

  insert(*b, file, 0);
  EXPECT_EQ(w->Flush().value_or(-1), 2 * MaxPayload);
  EXPECT_EQ(b->ReadCursor(), 2u);
  EXPECT_EQ(w->Flush().value_or(-1), 0);  // nothing new since
  EXPECT_EQ(w->BytesWritten(), 2u * MaxPayload);

  insert(*b, file, 2);
  auto h = w->Finalize();
  ASSERT_TRUE(h.has_value());
  EXPECT_EQ(*h, digestOf(file));
  EXPECT_EQ(b->ReadCursor(), 3u);
  EXPECT_EQ(w->BytesWritten(), threeChunkFile);
  EXPECT_EQ(readFile(path), file);
  // Final: a later Flush finds nothing to do.
  EXPECT_EQ(w->Flush().value_or(-1), 0);
}

TEST_F(DiskWriterTest, ALimitedFlushWritesWholeChunksUpToTheLimitAndLeavesTheRest) {
  // Ten chunks contiguous at once, as when a repaired hole lets a long run through.
  const uint64_t chunks = 10;
  const auto file = fileBytes(chunks * MaxPayload - 100);
  auto b = bufferWith(file, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9});
  auto w = writerFor(*b, file.size());
  ASSERT_TRUE(w);
  struct Step {
    uint64_t limit;
    int64_t want;  // bytes written
  };
  const Step steps[] = {
      {3 * MaxPayload + MaxPayload / 2, 3 * MaxPayload},  // whole chunks only
      {1, MaxPayload},                                    // always at least one
      {2 * MaxPayload, 2 * MaxPayload},
      {UINT64_MAX, 4 * MaxPayload - 100},  // the rest, cut at the file's end
      {UINT64_MAX, 0},
  };
  uint64_t cursor = 0;
  for (const Step& st : steps) {
    auto n = w->Flush(st.limit);
    ASSERT_TRUE(n.has_value()) << n.error().Message();
    EXPECT_EQ(*n, st.want) << "limit " << st.limit;
    cursor += static_cast<uint64_t>(st.want + MaxPayload - 1) / MaxPayload;
    EXPECT_EQ(b->ReadCursor(), std::min(cursor, chunks)) << "limit " << st.limit;
  }
  auto h = w->Finalize();
  ASSERT_TRUE(h.has_value());
  EXPECT_EQ(*h, digestOf(file)) << "the slices hash as the whole";
  EXPECT_EQ(readFile(path), file);
}

TEST_F(DiskWriterTest, FinalizeOnceThenSameDigestWithoutIO) {
  const auto file = fileBytes(5 * MaxPayload);  // exact multiple: last slot full
  auto b = bufferWith(file, {0, 1, 2, 3, 4});
  CountingOps counts;
  auto w = writerFor(*b, file.size(), counts.Ops());
  ASSERT_TRUE(w);
  EXPECT_EQ(w->Done().wait_for(0s), std::future_status::timeout);

  auto h1 = w->Finalize();
  ASSERT_TRUE(h1.has_value());
  EXPECT_EQ(*h1, digestOf(file));
  EXPECT_EQ(w->Done().wait_for(0s), std::future_status::ready);
  auto h2 = w->Finalize();
  ASSERT_TRUE(h2.has_value());
  EXPECT_EQ(*h2, *h1);
  EXPECT_EQ(counts.writes, 1);
  EXPECT_EQ(counts.syncs, 1);
  EXPECT_FALSE(w->Err().has_value());
  EXPECT_EQ(readFile(path), file);
}

TEST_F(DiskWriterTest, FinalizeRefusesAnIncompleteFile) {
  const auto file = fileBytes(threeChunkFile);
  auto b = bufferWith(file, {0, 2});
  auto w = writerFor(*b, file.size());
  ASSERT_TRUE(w);

  auto h = w->Finalize();
  ASSERT_FALSE(h.has_value());
  EXPECT_TRUE(platform::Is(h.error(), ErrFileIncomplete));
  EXPECT_EQ(h.error().Message(), "writer: file incomplete: 1376 of 3000 bytes written");
  EXPECT_FALSE(w->Err().has_value());
  EXPECT_EQ(w->Done().wait_for(0s), std::future_status::timeout);

  insert(*b, file, 1);
  auto h2 = w->Finalize();
  ASSERT_TRUE(h2.has_value());
  EXPECT_EQ(*h2, digestOf(file));
  EXPECT_EQ(readFile(path), file);
}

TEST_F(DiskWriterTest, CreationTruncatesAndAppliesUmask) {
  { std::ofstream(path) << std::string(10000, 'x'); }
  ASSERT_EQ(::chmod(path.c_str(), 0600), 0);
  const std::string fresh = dir + "/fresh.bin";
  auto b = bufferWith(fileBytes(10), {});
  const mode_t old = ::umask(027);
  auto w1 = NewDiskWriter(*b, path, 10, MaxPayload);
  auto w2 = NewDiskWriter(*b, fresh, 10, MaxPayload);
  ::umask(old);
  ASSERT_TRUE(w1.has_value());
  ASSERT_TRUE(w2.has_value());

  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);  // an existing file keeps its mode
  ASSERT_EQ(::stat(fresh.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);  // 0666 less the umask
}

TEST_F(DiskWriterTest, OpenFailuresCarryTheSystemText) {
  const std::string target = dir + "/target.bin";
  { std::ofstream(target) << "keep me"; }
  ASSERT_EQ(::symlink(target.c_str(), path.c_str()), 0);
  ASSERT_EQ(::mkfifo((dir + "/fifo").c_str(), 0600), 0);
  ASSERT_EQ(::mkdir((dir + "/sub").c_str(), 0700), 0);

  struct Case {
    std::string path;
    std::string wantText;
  };
  const Case cases[] = {
      // A link planted at the output name is refused, not followed.
      {path, "open \"" + path + "\": too many levels of symbolic links"},
      {dir + "/missing/out.bin", "open \"" + dir + "/missing/out.bin\": no such file or directory"},
      {target + "/out.bin", "open \"" + target + "/out.bin\": not a directory"},
      {dir + "/sub", "open \"" + dir + "/sub\": is a directory"},
      {dir + "/fifo", "open \"" + dir + "/fifo\": not a regular file"},
  };
  auto b = bufferWith(fileBytes(10), {});
  for (const auto& c : cases) {
    auto w = NewDiskWriter(*b, c.path, 10, MaxPayload);
    ASSERT_FALSE(w.has_value()) << c.path;
    EXPECT_EQ(w.error().Message(), c.wantText);
  }
  EXPECT_EQ(readFile(target), (std::vector<uint8_t>{'k', 'e', 'e', 'p', ' ', 'm', 'e'}));
}

TEST_F(DiskWriterTest, NewRefusesSizesThatDoNotFitTheBuffer) {
  auto b = bufferWith(fileBytes(threeChunkFile), {});
  struct Case {
    uint64_t fileSize;
    int64_t chunkSize;
    const char* wantText;
  };
  const Case cases[] = {
      {threeChunkFile, 0, "writer: chunk size 0 is not positive"},
      {threeChunkFile, -1, "writer: chunk size -1 is not positive"},
      {4 * MaxPayload, MaxPayload,
       "writer: 5504 bytes in chunks of 1376 do not fit a buffer of 3 chunks"},
  };
  for (const auto& c : cases) {
    auto w = NewDiskWriter(*b, path, c.fileSize, c.chunkSize);
    ASSERT_FALSE(w.has_value());
    EXPECT_EQ(w.error().Message(), c.wantText);
  }
  EXPECT_FALSE(std::filesystem::exists(path));  // refused before creating anything
}

// A real file system refusing a write part-way: the file size limit makes the kernel write up to
// the limit (a short write) and fail the continuation with EFBIG.
TEST_F(DiskWriterTest, FailedWriteIsKeptAndFinalizeRewritesFromTheCursor) {
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  const rlim_t limit = 2 * MaxPayload + 100;
  if (saved.rlim_max != RLIM_INFINITY && saved.rlim_max < 16 * MaxPayload) {
    GTEST_SKIP() << "file size hard limit too low to restore";
  }
  auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);

  const auto file = fileBytes(9 * MaxPayload + 500);
  auto b = bufferWith(file, {0, 1, 2, 3, 4});
  auto w = writerFor(*b, file.size());
  ASSERT_TRUE(w);

  rlimit low = saved;
  low.rlim_cur = limit;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &low), 0);
  auto n = w->Flush();
  // More chunks become contiguous, but the kept error stops every later Flush.
  for (uint64_t k = 5; k < 10; ++k) insert(*b, file, k);
  auto n2 = w->Flush();
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &saved), 0);
  std::signal(SIGXFSZ, oldHandler);

  ASSERT_FALSE(n.has_value());
  EXPECT_EQ(n.error().Message(), "write \"" + path + "\": file too large");
  ASSERT_FALSE(n2.has_value());
  EXPECT_TRUE(n2.error().SameAs(n.error()));
  ASSERT_TRUE(w->Err().has_value());
  EXPECT_TRUE(w->Err()->SameAs(n.error()));
  EXPECT_EQ(w->BytesWritten(), 0u);
  EXPECT_EQ(b->ReadCursor(), 0u);
  EXPECT_EQ(std::filesystem::file_size(path), limit);  // the part-way write's leftovers

  auto h = w->Finalize();
  ASSERT_TRUE(h.has_value()) << h.error().Message();
  EXPECT_EQ(*h, digestOf(file));
  EXPECT_EQ(readFile(path), file);
  EXPECT_EQ(b->ReadCursor(), 10u);
  EXPECT_TRUE(w->Err().has_value());  // never cleared
  EXPECT_EQ(w->Flush().error().Message(), n.error().Message());
}

TEST_F(DiskWriterTest, ShortWritesAndInterruptionsAreContinued) {
  const auto file = fileBytes(7 * MaxPayload + 1);
  auto b = bufferWith(file, {0, 1, 2, 3, 4, 5, 6, 7});
  int calls = 0;
  FileOps ops;
  ops.WriteAt = [&calls](int fd, const void* d, size_t len, off_t off) -> ssize_t {
    if (++calls % 3 == 0) {
      errno = EINTR;
      return -1;
    }
    return ::pwrite(fd, d, std::min<size_t>(len, 1000), off);
  };
  auto w = writerFor(*b, file.size(), ops);
  ASSERT_TRUE(w);
  EXPECT_EQ(w->Flush().value_or(-1), static_cast<int64_t>(file.size()));
  EXPECT_GT(calls, 10);
  auto h = w->Finalize();
  ASSERT_TRUE(h.has_value());
  EXPECT_EQ(*h, digestOf(file));
  EXPECT_EQ(readFile(path), file);
}

TEST_F(DiskWriterTest, WriteWithoutProgressFailsInsteadOfSpinning) {
  const auto file = fileBytes(MaxPayload);
  auto b = bufferWith(file, {0});
  FileOps ops;
  ops.WriteAt = [](int, const void*, size_t, off_t) -> ssize_t { return 0; };
  auto w = writerFor(*b, file.size(), ops);
  ASSERT_TRUE(w);
  auto n = w->Flush();
  ASSERT_FALSE(n.has_value());
  EXPECT_EQ(n.error().Message(), "write \"" + path + "\": short write");
  EXPECT_EQ(w->BytesWritten(), 0u);
}

TEST_F(DiskWriterTest, FailedSyncIsRetriedByTheNextFinalize) {
  const auto file = fileBytes(threeChunkFile);
  auto b = bufferWith(file, {0, 1, 2});
  CountingOps counts;
  FileOps ops = counts.Ops();
  ops.Sync = [&counts](int fd) {
    if (++counts.syncs == 1) {
      errno = EIO;
      return -1;
    }
    return ::fsync(fd);
  };
  auto w = writerFor(*b, file.size(), ops);
  ASSERT_TRUE(w);

  auto h1 = w->Finalize();
  ASSERT_FALSE(h1.has_value());
  EXPECT_EQ(h1.error().Message(), "sync \"" + path + "\": input/output error");
  ASSERT_TRUE(w->Err().has_value());
  EXPECT_TRUE(w->Err()->SameAs(h1.error()));
  EXPECT_EQ(w->Done().wait_for(0s), std::future_status::timeout);

  auto h2 = w->Finalize();
  ASSERT_TRUE(h2.has_value());
  EXPECT_EQ(*h2, digestOf(file));
  EXPECT_EQ(counts.syncs, 2);
  EXPECT_EQ(counts.writes, 1);  // the retry only syncs
  EXPECT_EQ(w->Done().wait_for(0s), std::future_status::ready);
  EXPECT_EQ(readFile(path), file);
}

// Bounded wait for a count that another thread raises.
bool reaches(const std::atomic<int>& n, int want) {
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (n.load() < want && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(1ms);  // polling a condition, bounded
  }
  return n.load() >= want;
}

// Every step written is made durable on a thread of the writer's own: the flushes go on while a
// sync runs, the requests made meanwhile are served by one more sync, and Finalize still syncs
// the whole file itself.
TEST_F(DiskWriterTest, WrittenStepsAreMadeDurableInTheBackground) {
  // 40 chunks flushed 4 at a time against a 16 KiB step: requests after flushes 3, 6 and 9.
  const uint64_t chunks = 40;
  const auto file = fileBytes(chunks * MaxPayload - 100);
  auto b = bufferWith(file, {});
  std::promise<void> firstEntered, release;
  auto released = release.get_future().share();
  std::atomic<int> dataSyncs{0};
  std::atomic<int> fsyncs{0};
  // The threads that called the writer, and the one that synced.
  std::mutex idsMu;
  std::vector<std::thread::id> callers{std::this_thread::get_id()};
  std::thread::id syncer;
  FileOps ops;
  ops.DurableStep = 16 << 10;
  ops.DataSync = [&](int fd) {
    {
      std::lock_guard lock(idsMu);
      syncer = std::this_thread::get_id();
    }
    if (++dataSyncs == 1) {
      firstEntered.set_value();
      EXPECT_EQ(released.wait_for(10s), std::future_status::ready);
    }
    return ::fdatasync(fd);
  };
  ops.Sync = [&](int fd) {
    ++fsyncs;
    return ::fsync(fd);
  };
  auto w = writerFor(*b, file.size(), ops);
  ASSERT_TRUE(w);

  auto entered = firstEntered.get_future();
  for (uint64_t k = 0; k < chunks; ++k) {
    insert(*b, file, k);
    if (k % 4 != 3) continue;
    // Each flush returns while the first sync is held.
    auto flushed = std::async(std::launch::async, [&] {
      {
        std::lock_guard lock(idsMu);
        callers.push_back(std::this_thread::get_id());
      }
      return w->Flush();
    });
    ASSERT_EQ(flushed.wait_for(2s), std::future_status::ready) << "a flush waited for the sync";
    ASSERT_TRUE(flushed.get().has_value());
    if (k == 11) {
      ASSERT_EQ(entered.wait_for(5s), std::future_status::ready) << "no sync after the first step";
    }
  }
  EXPECT_EQ(dataSyncs, 1);
  release.set_value();
  EXPECT_TRUE(reaches(dataSyncs, 2)) << "the requests made during the first sync were not served";

  auto h = w->Finalize();
  ASSERT_TRUE(h.has_value()) << h.error().Message();
  EXPECT_EQ(*h, digestOf(file));
  EXPECT_EQ(readFile(path), file);
  EXPECT_EQ(dataSyncs, 2);
  EXPECT_EQ(fsyncs, 1);
  std::lock_guard lock(idsMu);
  EXPECT_EQ(std::find(callers.begin(), callers.end(), syncer), callers.end())
      << "a sync ran on a thread that called the writer";
}

// The sync in progress holds the descriptor: Close waits for it before the number is freed.
TEST_F(DiskWriterTest, CloseWaitsForTheBackgroundSyncInProgress) {
  const auto file = fileBytes(threeChunkFile);
  auto b = bufferWith(file, {0});
  std::promise<void> entered, release;
  auto released = release.get_future().share();
  std::atomic<bool> openWhileSyncing{false};
  FileOps ops;
  ops.DurableStep = MaxPayload;
  ops.DataSync = [&](int fd) {
    entered.set_value();
    EXPECT_EQ(released.wait_for(10s), std::future_status::ready);
    openWhileSyncing = ::fcntl(fd, F_GETFD) != -1;
    return ::fdatasync(fd);
  };
  auto w = writerFor(*b, file.size(), ops);
  ASSERT_TRUE(w);
  ASSERT_TRUE(w->Flush().has_value());
  ASSERT_EQ(entered.get_future().wait_for(5s), std::future_status::ready) << "no sync";
  auto closed = std::async(std::launch::async, [&] { return w->Close(); });
  EXPECT_EQ(closed.wait_for(100ms), std::future_status::timeout) << "Close did not wait";
  release.set_value();
  ASSERT_EQ(closed.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(closed.get().has_value());
  EXPECT_TRUE(openWhileSyncing) << "the descriptor was closed under the sync";
}

// The system reports a failed write-out once, to whichever sync comes first: when that was the
// background one, no later fsync can be trusted, and the file must not pass as written. The next
// Flush already reports it, so the session ends without waiting for the rest of the file.
TEST_F(DiskWriterTest, AFailedBackgroundSyncFailsTheNextFlushAndEveryFinalize) {
  struct Case {
    const char* name;
    uint64_t step;
    int wantDataSyncs;
  };
  const Case cases[] = {
      {"a step per chunk", MaxPayload, 1},
      {"no step: nothing synced in the background", 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto file = fileBytes(threeChunkFile);
    auto b = bufferWith(file, {0});
    std::atomic<int> dataSyncs{0};
    FileOps ops;
    ops.DurableStep = c.step;
    ops.DataSync = [&](int) {
      ++dataSyncs;
      errno = EIO;
      return -1;
    };
    auto w = writerFor(*b, file.size(), ops);
    ASSERT_TRUE(w);
    ASSERT_TRUE(w->Flush().has_value()) << "the write itself succeeded";
    if (c.wantDataSyncs > 0) {
      ASSERT_TRUE(reaches(dataSyncs, 1)) << "no sync after the step";
    }
    insert(*b, file, 1);
    const std::string wantError = "sync \"" + path + "\": input/output error";
    auto f = w->Flush();
    if (c.wantDataSyncs > 0) {
      ASSERT_FALSE(f.has_value());
      EXPECT_EQ(f.error().Message(), wantError);
      EXPECT_EQ(w->BytesWritten(), MaxPayload) << "a failed sync let the next write through";
    } else {
      ASSERT_TRUE(f.has_value());
    }
    insert(*b, file, 2);

    for (int attempt = 0; attempt < 2; ++attempt) {
      auto h = w->Finalize();
      if (c.wantDataSyncs == 0) {
        ASSERT_TRUE(h.has_value()) << h.error().Message();
        EXPECT_EQ(*h, digestOf(file));
        continue;
      }
      ASSERT_FALSE(h.has_value());
      EXPECT_EQ(h.error().Message(), wantError);
      ASSERT_TRUE(w->Err().has_value());
      EXPECT_TRUE(w->Err()->SameAs(h.error()));
      EXPECT_EQ(w->Done().wait_for(0s), std::future_status::timeout);
    }
    EXPECT_EQ(dataSyncs, c.wantDataSyncs);
  }
}

TEST_F(DiskWriterTest, BytesWrittenNeverWaitsForAWriteOrSyncInProgress) {
  for (const bool inSync : {false, true}) {
    SCOPED_TRACE(inSync ? "sync" : "write");
    const auto file = fileBytes(threeChunkFile);
    auto b = bufferWith(file, {0, 1, 2});
    std::promise<void> entered, release;
    auto released = release.get_future().share();
    FileOps ops;
    auto block = [&entered, released] {
      entered.set_value();
      released.wait();
    };
    ops.WriteAt = [&, inSync](int fd, const void* d, size_t n, off_t off) {
      if (!inSync) block();
      return ::pwrite(fd, d, n, off);
    };
    ops.Sync = [&, inSync](int fd) {
      if (inSync) block();
      return ::fsync(fd);
    };
    auto w = writerFor(*b, file.size(), ops);
    ASSERT_TRUE(w);
    auto fin = std::async(std::launch::async, [&] { return w->Finalize(); });
    entered.get_future().wait();
    // The writer's lock is held now, for as long as the storage takes.
    auto read = std::async(std::launch::async, [&] { return w->BytesWritten(); });
    const bool answered = read.wait_for(2s) == std::future_status::ready;
    release.set_value();
    EXPECT_TRUE(answered) << "BytesWritten waited for the storage";
    EXPECT_EQ(read.get(), inSync ? file.size() : 0u);
    ASSERT_TRUE(fin.get().has_value());
    EXPECT_EQ(w->BytesWritten(), file.size());
  }
}

TEST_F(DiskWriterTest, SecondCloseLeavesTheDescriptorNumberAlone) {
  const auto file = fileBytes(10);
  auto b = bufferWith(file, {0});
  int writerFd = -1;
  FileOps ops;
  ops.WriteAt = [&writerFd](int fd, const void* d, size_t n, off_t off) {
    writerFd = fd;
    return ::pwrite(fd, d, n, off);
  };
  auto w = writerFor(*b, file.size(), ops);
  ASSERT_TRUE(w);
  ASSERT_TRUE(w->Flush().has_value());
  ASSERT_GE(writerFd, 0);

  EXPECT_TRUE(w->Close().has_value());
  // The lowest free number is handed out again: this open takes the writer's old number.
  const int other = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_EQ(other, writerFd);

  auto second = w->Close();
  ASSERT_FALSE(second.has_value());
  EXPECT_TRUE(platform::Is(second.error(), ErrFileClosed));
  EXPECT_EQ(second.error().Message(), "close \"" + path + "\": file already closed");
  EXPECT_NE(::fcntl(other, F_GETFD), -1) << "the other file's descriptor was closed";
  ::close(other);

  // Writing after Close fails without becoming the writer's kept error.
  auto fin = w->Finalize();
  ASSERT_FALSE(fin.has_value());
  EXPECT_TRUE(platform::Is(fin.error(), ErrFileClosed));
  EXPECT_FALSE(w->Err().has_value());
}

// Write-out is requested behind the writes, in ranges that follow one another from offset 0,
// each at least one step long and ending where the last successful write ended; each range's
// cached pages are let go once the next range's write-out has been asked for. Refused requests
// and a failed write (rewritten by Finalize) change no result.
TEST_F(DiskWriterTest, WriteOutAndCacheReleaseFollowTheWritesInSteps) {
  struct Case {
    const char* name;
    bool refuse;
    int failingWrite;  // 1-based WriteAt call that fails after writing half its bytes; 0: none
    size_t wantRanges;
  };
  // 40 chunks flushed 3 at a time against a 16 KiB step: requests after flushes 4, 8 and 12; the
  // rest stays under a step. A write failing in flush 6 stops the flushes; Finalize writes the
  // rest at once and asks for it in one range.
  const Case cases[] = {
      {"requests taken", false, 0, 3},
      {"requests refused", true, 0, 3},
      {"write fails after the first step", false, 6, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const uint64_t step = 16 << 10;
    const uint64_t chunks = 40;
    const auto file = fileBytes(chunks * MaxPayload - 100);
    auto b = bufferWith(file, {});
    std::vector<std::pair<off_t, off_t>> ranges;
    std::vector<std::pair<off_t, off_t>> dropped;
    int writes = 0;
    off_t writtenEnd = 0;  // where the last successful write ended
    FileOps ops;
    ops.WritebackStep = step;
    ops.WriteAt = [&](int fd, const void* d, size_t n, off_t off) -> ssize_t {
      if (++writes == c.failingWrite) {
        EXPECT_EQ(::pwrite(fd, d, n / 2, off), static_cast<ssize_t>(n / 2));
        errno = EIO;
        return -1;
      }
      const ssize_t got = ::pwrite(fd, d, n, off);
      if (got > 0) writtenEnd = off + got;
      return got;
    };
    ops.Writeback = [&](int fd, off_t off, off_t len) {
      EXPECT_EQ(off + len, writtenEnd) << "only bytes written and counted";
      ranges.emplace_back(off, len);
      if (c.refuse) {
        errno = EIO;
        return -1;
      }
      const int rc = StartWriteback(fd, off, len);
      EXPECT_EQ(rc, 0) << std::strerror(errno);
      return rc;
    };
    ops.Drop = [&](int fd, off_t off, off_t len) {
      dropped.emplace_back(off, len);
      if (c.refuse) {
        errno = EIO;
        return -1;
      }
      const int rc = DropCached(fd, off, len);
      EXPECT_EQ(rc, 0) << std::strerror(errno);
      return rc;
    };
    auto w = writerFor(*b, file.size(), ops);
    ASSERT_TRUE(w);

    int flushErrors = 0;
    uint64_t next = 0;
    for (; next + 3 <= chunks; next += 3) {
      for (uint64_t k = next; k < next + 3; ++k) insert(*b, file, k);
      if (!w->Flush()) ++flushErrors;
    }
    for (uint64_t k = next; k < chunks; ++k) insert(*b, file, k);
    auto h = w->Finalize();
    ASSERT_TRUE(h.has_value()) << h.error().Message();
    EXPECT_EQ(*h, digestOf(file));
    EXPECT_EQ(readFile(path), file);
    EXPECT_EQ(flushErrors, c.failingWrite == 0 ? 0 : 8);  // flushes 6 to 13

    ASSERT_EQ(ranges.size(), c.wantRanges);
    off_t expectedStart = 0;
    for (const auto& [off, len] : ranges) {
      EXPECT_EQ(off, expectedStart);
      EXPECT_GE(static_cast<uint64_t>(len), step);
      expectedStart = off + len;
    }
    EXPECT_LE(static_cast<uint64_t>(expectedStart), file.size());
    EXPECT_EQ(dropped, std::vector(ranges.begin(), ranges.end() - 1));
  }
}

// One thread inserts and flushes while another reads the counters, as the heartbeat thread does.
TEST_F(DiskWriterTest, ReadersRunConcurrentlyWithInsertAndFlush) {
  const uint64_t chunks = 3000;
  const auto file = fileBytes(chunks * MaxPayload - 700);
  auto b = bufferWith(file, {});
  auto w = writerFor(*b, file.size());
  ASSERT_TRUE(w);

  std::atomic<bool> stop{false};
  std::atomic<int> violations{0};
  std::atomic<int> rounds{0};
  std::thread reader([&] {
    uint64_t lastWritten = 0;
    uint64_t lastReceived = 0;
    while (!stop.load()) {
      const BufferStats s = b->Stats();
      const uint64_t written = w->BytesWritten();
      const int64_t hc = s.HighestContiguous;
      const auto missing =
          b->MissingInRange(static_cast<uint64_t>(hc + 1), static_cast<uint64_t>(hc + 1) + 200);
      if (written < lastWritten || s.PacketsReceived < lastReceived || written > file.size() ||
          s.ReadCursor > static_cast<uint64_t>(hc + 1) || s.TotalChunks != chunks ||
          missing.size() > 200) {
        ++violations;
      }
      lastWritten = written;
      lastReceived = s.PacketsReceived;
      ++rounds;
    }
  });

  // Pairs swapped, so the watermark moves in jumps; a flush every 16 inserts.
  // No ASSERT until the reader is joined.
  int flushErrors = 0;
  for (uint64_t k = 0; k < chunks; ++k) {
    const uint64_t seq = (k % 2 == 0 && k + 1 < chunks) ? k + 1 : (k % 2 == 1 ? k - 1 : k);
    EXPECT_TRUE(b->Insert(seq, chunkOf(file, seq)).value_or(false)) << seq;
    if (k % 16 == 0 && !w->Flush()) ++flushErrors;
  }
  auto h = w->Finalize();
  // Keep the reader going until it has overlapped with some of the work, bounded.
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (rounds.load() < 100 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::yield();
  stop = true;
  reader.join();

  EXPECT_EQ(flushErrors, 0);
  ASSERT_TRUE(h.has_value());
  EXPECT_EQ(*h, digestOf(file));
  EXPECT_EQ(violations.load(), 0);
  EXPECT_EQ(readFile(path), file);
}

}  // namespace
}  // namespace receiver
