// Where the announced file lands: the output directory joined with the base name of the name the
// sender announced. Every directory part of the announced name is dropped, with both '/' and '\'
// counted as separators and a leading drive letter or \\host\share prefix removed, so that the
// file is created directly in the output directory whatever the sender sends. Pure functions.
#pragma once

#include <string>
#include <string_view>

namespace receiver {

// The last element of name. Trailing separators are ignored; a name of separators only (or a bare
// volume name) gives "/".
std::string BaseName(std::string_view name);

// dir and elem joined with '/' and cleaned lexically: repeated separators collapse, "." elements
// go, ".." removes the element before it. An empty result is ".".
std::string JoinPath(std::string_view dir, std::string_view elem);

// JoinPath(outputDir, BaseName(fileName)).
std::string OutputPath(std::string_view outputDir, std::string_view fileName);

}  // namespace receiver
