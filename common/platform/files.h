// The file-system operations the program needs, in one place: whole-file reads and writes, files
// written as their content arrives, renames and the user's home directory.
#pragma once

#include <chrono>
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
// Writes all of `bytes` where the descriptor's offset stands: the system's error number, or 0.
int WriteAll(int fd, std::string_view bytes);
// The whole content of a file, or "open <path>: <reason>" ("read ..." when reading fails).
quarnel::utils::Result<std::string> ReadFileOrError(const std::string& path);
// The same for a file that WriteWholeFile saves: a save in place that another run of this user has
// under way is waited for, at most kSaveWait, so that no text half written over another is read.
// A file that is not this user's own and owner-only is read at once, as any user who may open it
// could hold it up; and after the wait the file is read as it stands.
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

// How long a run waits for the running user's other runs to let a file go: a save takes
// milliseconds, so a longer one is a run that was stopped (Ctrl-Z) inside it.
inline constexpr std::chrono::seconds kSaveWait{3};

// The turn of one file's saves among the running user's runs: a lock on a file beside it that is
// this user's own and owner-only, so that no other user can hold it, taken with a bounded wait and
// removed when the turn ends. Where there can be none (a folder this user may not write, another
// user's file under its name), the turn is had without it, and the saves made in it write only
// into a file that stays in place.
class SaveTurn {
 public:
  // The turn of the saves of `path` (links followed); an error when other runs of this user held
  // it all through kSaveWait.
  static quarnel::utils::Result<std::unique_ptr<SaveTurn>> Take(const std::string& path);
  ~SaveTurn();
  SaveTurn(const SaveTurn&) = delete;
  SaveTurn& operator=(const SaveTurn&) = delete;

  // Whether the turn rests on a lock, so that a file may be staged beside the target.
  bool held() const { return fd_ >= 0; }
  // Why there is no lock: the system's error number.
  int why_none() const { return why_none_; }

 private:
  SaveTurn(std::string lock, int fd, int why_none)
      : lock_(std::move(lock)), fd_(fd), why_none_(why_none) {}

  std::string lock_;
  int fd_;
  int why_none_;
};

// Makes `content` the whole content of the file at `path`, in `turn` (the turn of `path`'s saves;
// taken here when null); a failed write leaves the file as it was. The file is then owner-only
// and the running user's own; root keeps the owner of a file whose owner also owns its folder (a
// user's own file saved under sudo), and a new file root makes in another user's folder is that
// user's. A new file is made in a folder made owner-only when missing.
// The content is staged beside the target, owner-only from its creation, and renamed over it where
// the folder lets the rename succeed and the file has no other name; otherwise (a folder this user
// may not write, a file mounted on its own, a file with other names) it is written into the file
// itself, but only into a file that is the user's own, with the file-size limit and the room on
// the disk checked for the whole of it before the first byte, and blanks standing for what is not
// yet written or not yet cut: `content` must mean the same with blanks after it (JSON does).
// Another user's file that cannot be replaced is not written, an error; so is a file that nobody
// may write ("Permission denied"), even for a user the system would let write it. When `path` is a
// symbolic link, the file it leads to is written and the link stays. A save killed on its way
// leaves at most a hidden staging file and an empty lock file beside the target, under fixed
// names that the next save takes over. Saves in place take turns with each other and with
// ReadSavedFile on the file's own lock, which only its owner can hold once it is owner-only.
quarnel::utils::MaybeError WriteWholeFile(const std::string& path, const std::string& content,
                                          SaveTurn* turn = nullptr);
// The regular files of a folder (links followed), sorted by name; none when it cannot be read.
std::vector<std::string> ListFiles(const std::string& dir);
// Moves a file, replacing the target, and leaves the target readable by its owner only. A
// symbolic link stays in place: the file it leads to is copied to the target instead, so that a
// later write through the link still reaches that file; the copy replaces whatever has the
// target's name (a link there is not followed), and made by root in another user's folder it is
// that user's. Called in the turn of `from`'s saves.
quarnel::utils::MaybeError MoveOwnerOnly(const std::string& from, const std::string& to);
// The user's home directory (HOME), or nullopt.
std::optional<std::string> HomeDirectory();

}  // namespace vantle::platform
