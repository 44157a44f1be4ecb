// The file-system operations the program needs, in one place: whole-file reads and writes, files
// that take their place only once whole, renames and the user's home directory.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/utils/error.h"

namespace vantle::platform {

// The whole content of a file, or "open <path>: <reason>" ("read ..." when reading fails).
quarnel::utils::Result<std::string> ReadFileOrError(const std::string& path);
// A file written bit by bit that appears at its path only once it is whole. The bytes go to a
// temporary file beside it, readable and writable by its owner only, which Commit renames over
// the path; until then, and when the writer is dropped without a Commit, the file at the path is
// left as it was and the temporary file is removed, also when SIGINT, SIGTERM or SIGHUP ends the
// program (a signal it was started to ignore stays ignored). A path that is a symbolic link has
// the file it leads to replaced, and the link stays; a folder at the path is refused, and anything
// else that is no regular file (a device, a pipe) is written into directly. Errors are the
// system's reason alone ("No space left on device"), for the caller to say which file it was.
class StagedFile {
 public:
  // The folder of `path` must exist.
  static quarnel::utils::Result<std::unique_ptr<StagedFile>> Create(const std::string& path);
  ~StagedFile();
  StagedFile(const StagedFile&) = delete;
  StagedFile& operator=(const StagedFile&) = delete;

  quarnel::utils::MaybeError Write(std::string_view bytes);
  // Gives the file the owner, group and permission bits of the file at `path`; false when the
  // system does not let it.
  bool TakeOwnerAndModeOf(const std::string& path);
  // Flushes the content to the disk, closes the file and renames it over the path.
  quarnel::utils::MaybeError Commit();
  // Whether Commit failed at the rename: the path itself may still be written to.
  bool RenameRefused() const { return rename_refused_; }

 private:
  StagedFile(int fd, std::string temp, std::string target, int removal)
      : fd_(fd), temp_(std::move(temp)), target_(std::move(target)), removal_(removal) {}

  int fd_;
  std::string temp_, target_;
  int removal_;          // where a signal finds the temporary file to remove; -1: nowhere
  bool direct_ = false;  // written into the path itself, which is no regular file
  bool committed_ = false;
  bool rename_refused_ = false;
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
