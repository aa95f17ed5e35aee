// File-system steps the programs need beyond the disk writer's own file: making the output
// directory, removing a file by path, and putting a finished file in place under its final name.
// Errors carry the operation, the path and the system's message ("mkdir out/x: not a
// directory").
#pragma once

#include <sys/types.h>

#include <string>

#include "platform/error.h"

namespace platform {

// Creates path and every missing parent with the given mode (the umask applies). An existing
// directory is fine; an existing file of another kind is an error.
Result<void> MkdirAll(const std::string& path, mode_t mode);

// Removes the file at path.
Result<void> RemoveFile(const std::string& path);

// Gives the file at from the name to, in one step: whatever was at to (a file or a symbolic link,
// never followed) is replaced, and other hard links to it keep their content.
// Error: "rename FROM TO: <system message>".
Result<void> RenameFile(const std::string& from, const std::string& to);

// Forces the directory's entries (a rename or a creation in it) to stable storage.
// Error: "sync dir DIR: <system message>".
Result<void> SyncDir(const std::string& dir);

// The directory part of path: everything before its last '/', "/" for a path right under the
// root, "." for a name without a directory.
std::string DirName(const std::string& path);

// "op \"path\": <system message>" for errno value errnum, the path quoted (it may come from
// outside: a name announced over the network must not forge or break a log line).
Error PathError(std::string_view op, std::string_view path, int errnum);

}  // namespace platform
