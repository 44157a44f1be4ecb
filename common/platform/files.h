// The file-system operations the program needs, in one place: whole-file reads, atomic owner-only
// writes, renames and the user's home directory.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "runtime/utils/error.h"

namespace vantle::platform {

// The whole content of a file, or "open <path>: <reason>" ("read ..." when reading fails).
quarnel::utils::Result<std::string> ReadFileOrError(const std::string& path);
// Writes the content to a temporary file beside `path` (owner read/write only), flushes it and
// renames it over `path`; the directory is created (owner-only) when missing. When `path` is a
// symbolic link, the file it leads to is written that way and the link stays. On failure the
// file at `path` is left as it was.
quarnel::utils::MaybeError WriteFileAtomically(const std::string& path, const std::string& content);
// The regular files of a folder (links followed), sorted by name; none when it cannot be read.
std::vector<std::string> ListFiles(const std::string& dir);
// Moves a file, replacing the target, and leaves the target readable by its owner only.
quarnel::utils::MaybeError MoveOwnerOnly(const std::string& from, const std::string& to);
// The user's home directory (HOME), or nullopt.
std::optional<std::string> HomeDirectory();

}  // namespace vantle::platform
