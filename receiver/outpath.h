// Where the announced file lands: the output directory joined with the base name of the name the
// sender announced. Every directory part of the announced name is dropped, with both '/' and '\'
// counted as separators and a leading drive letter or \\host\share prefix removed, so that the
// file is created directly in the output directory whatever the sender sends. Pure functions,
// except CheckOutputPath, which looks at the file system.
#pragma once

#include <string>
#include <string_view>

#include "platform/error.h"

namespace receiver {

// The last element of name. Trailing separators are ignored; a name of separators only (or a bare
// volume name) gives "/".
std::string BaseName(std::string_view name);

// dir and elem joined with '/' and cleaned lexically: repeated separators collapse, "." elements
// go, ".." removes the element before it. An empty result is ".".
std::string JoinPath(std::string_view dir, std::string_view elem);

// JoinPath(outputDir, BaseName(fileName)).
std::string OutputPath(std::string_view outputDir, std::string_view fileName);

// Where the file is written until it has verified: outputPath with ".part" appended, in the same
// directory, so that the final rename stays within one file system. A base name too long to take
// the suffix within 255 bytes is cut, and a digest of the whole name keeps it apart from others.
std::string PartPath(std::string_view outputPath);

// Whether a verified file may later take the name outputPath: nothing there yet, or a regular
// file. A symbolic link, a directory (which is what a name of "." or ".." gives) or any other
// kind of file is refused with the message opening it would give ("open P: too many levels of
// symbolic links", "open P: is a directory", "open P: not a regular file"), and so is a path that
// cannot be looked at. A symbolic link is never followed.
platform::Result<void> CheckOutputPath(const std::string& outputPath);

}  // namespace receiver
