// The file-system operations the program needs, in one place: whole-file reads and writes, files
// written as their content arrives, renames and the user's home directory.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/utils/error.h"

namespace vantle::platform {

// Appends what is left to read on an open descriptor, to its end. Input that has not arrived yet
// is waited for, also on a descriptor set not to wait (a non-blocking pipe). The system's error
// number, or 0.
int ReadToEnd(int fd, std::string& content);
// The whole content of a file, or "open <path>: <reason>" ("read ..." when reading fails).
quarnel::utils::Result<std::string> ReadFileOrError(const std::string& path);
// The same for a file that WriteWholeFile saves: a save in place under way is waited for, so that
// no text half written over another is read.
quarnel::utils::Result<std::string> ReadSavedFile(const std::string& path);

// A file opened for writing as a plain open does it: created when missing (permission bits 0666
// less the umask), emptied when present, opened for reading and writing (a pipe or FIFO for
// writing only), with the system's own rules on permissions, links and shared folders. Each write
// reaches the system before Write returns, so whatever ends the program leaves what was written.
// Errors are the system's reason alone ("Permission denied"), for the caller to say which file it
// was.
class OutputFile {
 public:
  static quarnel::utils::Result<std::unique_ptr<OutputFile>> Open(const std::string& path);
  // Closes the file; an error of that close is not reported.
  ~OutputFile();
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;

  // All of `bytes`, right after what was written before.
  quarnel::utils::MaybeError Write(std::string_view bytes);

 private:
  explicit OutputFile(int fd) : fd_(fd) {}

  int fd_;
};

// Makes `content` the whole content of the file at `path`; a failed write leaves the file as it
// was. A new file is owner-only, in a folder made owner-only when missing. An existing file keeps
// its owner, group and permission bits: it is replaced by a file renamed over it where that can
// keep them, and otherwise (a folder that cannot be written, a file mounted on its own, another
// user's file) written in place, where its space is taken before the old content is touched and
// blanks stand for what is not yet written or not yet cut: `content` must mean the same with
// blanks after it (JSON does). A file that nobody may write is left as it is, an error
// ("Permission denied"), even for a user the system would let write it. When `path` is a symbolic
// link, the file it leads to is written and the link stays. A save killed on its way leaves at
// most one hidden file beside the target, under a fixed name that the next save takes over.
quarnel::utils::MaybeError WriteWholeFile(const std::string& path, const std::string& content);
// The regular files of a folder (links followed), sorted by name; none when it cannot be read.
std::vector<std::string> ListFiles(const std::string& dir);
// Moves a file, replacing the target, and leaves the target readable by its owner only. A
// symbolic link stays in place: the file it leads to is copied to the target instead, so that a
// later write through the link still reaches that file.
quarnel::utils::MaybeError MoveOwnerOnly(const std::string& from, const std::string& to);
// The user's home directory (HOME), or nullopt.
std::optional<std::string> HomeDirectory();

}  // namespace vantle::platform
