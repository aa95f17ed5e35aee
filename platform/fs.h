// File-system steps the programs need beyond the disk writer's own file: making the output
// directory and removing a file by path. Errors carry the operation, the path and the system's
// message ("mkdir out/x: not a directory").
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

// "op path: <system message>" for errno value errnum.
Error PathError(std::string_view op, std::string_view path, int errnum);

}  // namespace platform
