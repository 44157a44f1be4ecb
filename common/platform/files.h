// The file-system operations the program needs, in one place: whole-file reads and writes, files
// written as their content arrives, renames and the user's home directory.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/utils/error.h"

namespace vantle::platform {

// When a read gives up waiting for input that has not arrived; by default it waits without end.
using Deadline = std::chrono::system_clock::time_point;
inline constexpr Deadline kNoDeadline = Deadline::max();

// Appends what is left to read on an open descriptor, to its end, or until `content` holds more
// than `limit` bytes. Input that has not arrived yet is waited for, also on a descriptor set not to
// wait (a non-blocking pipe, a FIFO opened before its writer came), and on such a descriptor until
// `deadline` only. The system's error number, ETIMEDOUT once the deadline has passed, or 0.
int ReadToEnd(int fd, std::string& content, size_t limit = SIZE_MAX,
              Deadline deadline = kNoDeadline);
// Writes all of `bytes` where the descriptor's offset stands: the system's error number, or 0.
int WriteAll(int fd, std::string_view bytes);
// The whole content of a file, or "open <path>: <reason>" ("read ..." when reading fails).
quarnel::utils::Result<std::string> ReadFileOrError(const std::string& path);

// Which file a name led to when it was read or written, and whose it was.
struct FileId {
  uint64_t device = 0, inode = 0;
  uint32_t owner = 0, group = 0, mode = 0;
  uint64_t links = 0;
  // The name led to an open descriptor (/dev/stdin, /dev/fd/N, /proc/<pid>/fd/N, or a link to
  // one), or to an open file whose every name is gone: whatever is open there, the name is no
  // file in a folder, and the text of the descriptor's link ("pipe:[...]", a deleted file's name
  // and " (deleted)") is no name to write to.
  bool descriptor = false;
};

// The most a file that the configuration names (a certificate, a key) may hold, and the
// configuration itself: far above any real one, so that a stream without end (a link to a device, a
// pipe that never closes) is refused once that much is read, and a regular file larger than that (a
// sparse file of gigabytes) before it is read.
inline constexpr size_t kNamedFileBound = 4 << 20;
inline constexpr size_t kSavedFileBound = 16 << 20;

// The content of a file that a setting names, whatever kind of stream it is: a regular file, a pipe
// (a shell's process substitution, /dev/stdin), a FIFO or a device, of at most kNamedFileBound
// bytes. It is opened without waiting, and input that has not arrived, a FIFO's writer that has not
// come included, is waited for until `deadline` ("read <path>: context deadline exceeded"). A
// folder is an error.
quarnel::utils::Result<std::string> ReadNamedFile(const std::string& path,
                                                  Deadline deadline = kNoDeadline);
// The same for a file that WriteWholeFile saves, of at most kSavedFileBound bytes, with what it
// was in `read` when not null: a save in place that another run of this user has under way is
// waited for, at most kSaveWait, so that no text half written over another is read. A file that is
// not this user's own and owner-only is read at once, as any user who may open it could hold it
// up; and after the wait the file is read as it stands, with `*still_saving` set when not null.
quarnel::utils::Result<std::string> ReadSavedFile(const std::string& path, FileId* read = nullptr,
                                                  bool* still_saving = nullptr,
                                                  Deadline deadline = kNoDeadline);
// Whether what was read is a stream (a pipe, a FIFO, a device, anything read through an open
// descriptor) rather than a file in a folder: its content is gone once read, and nothing can be
// set aside or saved in its place.
bool IsStream(const FileId& read);
// Whether it is a regular file.
bool IsRegular(const FileId& file);
// The user the program runs as (its effective user id).
uint32_t RunningUser();
// What is said of a file that another run of this user has been saving for kSaveWait.
quarnel::utils::Error StillSaving(const std::string& path);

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

  // Makes Open refuse the file that the standard stream `fd` (0 to 2) is open on, whatever path
  // reaches it ("Bad file descriptor"): the stand-in of a stream the program was started without,
  // which /dev/stdout or /dev/fd/1 opens anew, for writing, so that what was written into it
  // would be lost without an error. The stand-in is a file of its own, reached by no other path.
  static void RefuseFileOfStream(int fd);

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
// user's file under its name), the turn is had without it: its saves stage their content under a
// name of their own, or write into a file that stays in place.
class SaveTurn {
 public:
  // The turn of the saves of `path` (links followed unless `follow_links` is false); an error when
  // other runs of this user held it all through `wait`, with `*timed_out` set when not null. The
  // lock is the guarded file's owner's: root, saving a file for the user whose folder holds it,
  // gives that user the lock it made, so that whatever root's run leaves behind, the user's runs
  // can take their turns again. A lock is made anew, never through a link, and only a lock this
  // run made is given away: a file found under the lock's name that cannot serve (of another kind,
  // with other names, another user's, one others may open) is changed in nothing. With `folder`
  // (what LookAt saw), the lock is made in that very folder or nowhere: where the name leads to
  // another folder now, nothing is made and the turn is an error.
  static quarnel::utils::Result<std::unique_ptr<SaveTurn>> Take(
      const std::string& path, bool follow_links = true,
      std::chrono::steady_clock::duration wait = kSaveWait, bool* timed_out = nullptr,
      const FileId* folder = nullptr);
  ~SaveTurn();
  SaveTurn(const SaveTurn&) = delete;
  SaveTurn& operator=(const SaveTurn&) = delete;

  // Whether the turn rests on a lock, so that the staging name beside the target is this run's.
  bool held() const { return fd_ >= 0; }

 private:
  SaveTurn(int folder, std::string lock, int fd)
      : folder_(folder), lock_(std::move(lock)), fd_(fd) {}

  int folder_;        // the folder of the lock, opened as a path; -1 without a lock
  std::string lock_;  // the lock's name in that folder
  int fd_;
};

// What a save may write into, beyond the rules of WriteWholeFile.
struct SaveOptions {
  // The file the content was read from: nothing but that very file is written (the name leads to
  // another file now: an error).
  const FileId* only_into = nullptr;
  // The name itself takes a new file, a link under it included, and nothing is written into what
  // is there: the defaults that take the place of a file set aside.
  bool new_file = false;
  // With `new_file`: the file set aside. Root gives the new file that file's owner where the owner
  // also owns the folder (a user's configuration repaired under sudo), so that the user's later
  // runs can read it; every other new file is the running user's.
  const FileId* replaces = nullptr;
  // When not null, what the name leads to once the content is saved.
  FileId* written = nullptr;
};

// Makes `content` the whole content of the file at `path`, in `turn` (the turn of `path`'s saves;
// taken here when null); a failed write leaves the file as it was. The file is then owner-only
// and the running user's own; root keeps the owner of a file whose owner also owns its folder (a
// user's own file saved under sudo). A new file is made in a folder made owner-only when missing.
// The content is staged beside the target, owner-only from its creation, and renamed over it where
// the folder lets the rename succeed and the file has no other name (or has, but others may read
// it); otherwise (a folder this user may not write, a file mounted on its own, a file with other
// names, a disk without room for a second copy) it is written into the file itself, but only into
// a file that is the user's own and that no other user may read, with the file-size limit and the
// room on the disk checked for the whole of it before the first byte, and blanks standing for what
// is not yet written or not yet cut: `content` must mean the same with blanks after it (JSON does).
// Another user's file that cannot be replaced is not written, an error; so is a file that nobody
// may write ("Permission denied"), even for a user the system would let write it. When `path` is a
// symbolic link, the file it leads to is written and the link stays (but see `new_file`). A save
// killed on its way leaves at most a hidden staging file and an empty lock file beside the target,
// under fixed names that the next save takes over (a turn without a lock stages under a name of its
// own). Saves in place take turns with each other and with ReadSavedFile on the file's own lock,
// which only its owner can hold once it is owner-only.
quarnel::utils::MaybeError WriteWholeFile(const std::string& path, const std::string& content,
                                          SaveTurn* turn = nullptr,
                                          const SaveOptions& options = {});
// What a name leads to now, links followed: the file there (none when the name leads nowhere), the
// folder that holds it (none when it is gone too), and whether that folder, or where it is gone the
// nearest folder above it that is left, is the running user's own: where a save may make the file
// and the folders that are missing, as its own.
struct NameNow {
  std::optional<FileId> file;
  std::optional<FileId> folder;
  bool own_folder = false;
};
quarnel::utils::Result<NameNow> LookAt(const std::string& path);
// The regular files of a folder (links followed), sorted by name; none when it cannot be read.
std::vector<std::string> ListFiles(const std::string& dir);
// Renames the name `from` to `to` within its folder, replacing what has that name (a link there is
// not followed), and answers what it moved. A symbolic link moves as a link, and the file it leads
// to is left as it is; a file moves readable by its owner only. Called in the turn of `from`'s
// saves.
quarnel::utils::Result<FileId> MoveOwnerOnly(const std::string& from, const std::string& to);
// The user's home directory (HOME), or nullopt.
std::optional<std::string> HomeDirectory();

}  // namespace vantle::platform
