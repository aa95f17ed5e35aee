/*
 * Turns an announced file name into the paths a session uses. OutputPath reduces the name to its
 * last element with BaseName and hands it to JoinPath, which cleans the result as text, without
 * looking at the disk. PartPath derives the temporary name from that path, and CheckOutputPath
 * then asks the file system whether the final name may be taken.
 */
#include "receiver/outpath.h"

#include <fmt/format.h>
#include <sys/stat.h>
#include <xxhash.h>

#include <cerrno>
#include <vector>

#include "platform/textfmt.h"

namespace receiver {
namespace {

bool isSeparator(char c) { return c == '/' || c == '\\'; }

bool isLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Length of a leading volume name: "C:" or a \\host\share prefix (either separator).
size_t volumeNameLen(std::string_view p) {
  if (p.size() >= 2 && p[1] == ':' && isLetter(p[0])) return 2;
  // "\\host\share\dir" gives 12, the length of "\\host\share". A host without a share is no
  // volume, so "\\host" gives 0.
  if (p.size() >= 5 && isSeparator(p[0]) && isSeparator(p[1]) && !isSeparator(p[2]) &&
      p[2] != '.') {
    size_t n = 3;
    while (n < p.size() && !isSeparator(p[n])) ++n;  // host
    if (n + 1 < p.size() && !isSeparator(p[n + 1])) {
      ++n;
      while (n < p.size() && !isSeparator(p[n])) ++n;  // share
      return n;
    }
  }
  return 0;
}

// Splits on '/' only; a backslash stays part of its element.
std::string clean(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path.front() == '/';
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i < path.size()) {
    while (i < path.size() && path[i] == '/') ++i;
    size_t j = i;
    while (j < path.size() && path[j] != '/') ++j;
    const std::string_view elem = path.substr(i, j - i);
    i = j;
    if (elem.empty() || elem == ".") continue;
    if (elem == "..") {
      // A kept ".." cannot be cancelled by another: "a/../../b" becomes "../b". In a rooted path
      // the extra ".." is dropped, as nothing lies above "/".
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(elem);  // a relative path may climb above its start
      }
      continue;
    }
    parts.push_back(elem);
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out += '/';
    out += parts[k];
  }
  return out.empty() ? "." : out;
}

}  // namespace

// Trailing separators go before the volume name is measured, so "C:\" becomes "C:" and then empty.
// The result can still be "." or "..", which JoinPath resolves to the directory or its parent.
std::string BaseName(std::string_view name) {
  while (!name.empty() && isSeparator(name.back())) name.remove_suffix(1);
  name.remove_prefix(volumeNameLen(name));
  size_t i = name.size();
  while (i > 0 && !isSeparator(name[i - 1])) --i;
  name.remove_prefix(i);
  if (name.empty()) return "/";
  return std::string(name);
}

std::string JoinPath(std::string_view dir, std::string_view elem) {
  // Without this case the added '/' would turn a relative elem into a path from the root.
  if (dir.empty()) return clean(elem);
  if (elem.empty()) return clean(dir);
  std::string joined(dir);
  joined += '/';
  joined += elem;
  return clean(joined);
}

std::string OutputPath(std::string_view outputDir, std::string_view fileName) {
  return JoinPath(outputDir, BaseName(fileName));
}

std::string PartPath(std::string_view outputPath) {
  constexpr size_t maxNameLen = 255;  // bytes in one path element on common file systems
  constexpr std::string_view suffix = ".part";
  const size_t slash = outputPath.rfind('/');
  const size_t baseStart = slash == std::string_view::npos ? 0 : slash + 1;
  const std::string_view base = outputPath.substr(baseStart);
  if (base.size() + suffix.size() <= maxNameLen) return std::string(outputPath) + ".part";
  // A name that only just fits would not fit with the suffix: keep its start and tell it apart
  // from other long names by a digest of the whole.
  const std::string tag = fmt::format(".{:016X}", XXH64(base.data(), base.size(), 0));
  // 255 - 5 - 17 = 233 bytes are kept, the tag being a dot and 16 hex digits. The cut counts
  // bytes, so it may split a multi-byte character.
  const size_t keep = maxNameLen - suffix.size() - tag.size();
  return std::string(outputPath.substr(0, baseStart)) + std::string(base.substr(0, keep)) + tag +
         std::string(suffix);
}

platform::Result<void> CheckOutputPath(const std::string& outputPath) {
  struct stat st {};
  if (::lstat(outputPath.c_str(), &st) != 0) {
    // Saved at once, since the calls that format the message may change errno.
    const int e = errno;
    if (e == ENOENT) return {};
    return platform::Fail(
        platform::Errorf("open {}: {}", platform::Quote(outputPath), platform::ErrnoText(e)));
  }
  if (S_ISREG(st.st_mode)) return {};
  // lstat describes a link itself, so even a link to a regular file ends up here.
  const std::string why = S_ISLNK(st.st_mode)   ? platform::ErrnoText(ELOOP)
                          : S_ISDIR(st.st_mode) ? platform::ErrnoText(EISDIR)
                                                : std::string("not a regular file");
  return platform::Fail(platform::Errorf("open {}: {}", platform::Quote(outputPath), why));
}

}  // namespace receiver
