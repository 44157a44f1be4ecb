// The file-system operations the program needs: whole-file reads, files written as their content
// arrives, renames and the user's home directory. Whole-file saves are in saves.h.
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
  // one): whatever is open there (a pipe, a file whose every name is gone), the name is no file in
  // a folder, and the text of the descriptor's link ("pipe:[...]", a deleted file's name and
  // " (deleted)") is no name to write to.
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
// The same with a bound of the caller's, for a file that no setting names (a bundle of the
// system's trusted certificates): `*cut`, when not null, tells whether the read was refused for
// the bound or the deadline (the file is there, and holds too much or comes too slowly) rather
// than for what the system said of it.
quarnel::utils::Result<std::string> ReadNamedFile(const std::string& path, Deadline deadline,
                                                  size_t bound, bool* cut);
// The same for a file that WriteWholeFile saves, of at most kSavedFileBound bytes, with what it
// was in `read` when not null: a save in place that another run of this user has under way is
// waited for, at most kSaveWait and not past a stop's bound (StopBound), so that no text half
// written over another is read. A file that is
// not this user's own and owner-only is read at once, as any user who may open it could hold it
// up; and after the wait the file is read as it stands, with `*still_saving` set when not null.
quarnel::utils::Result<std::string> ReadSavedFile(const std::string& path, FileId* read = nullptr,
                                                  bool* still_saving = nullptr,
                                                  Deadline deadline = kNoDeadline);
// The file that `path` names once its symbolic links are followed, as the system follows them (a
// target that does not exist yet included); an error for a name that leads to an open descriptor.
quarnel::utils::Result<std::string> LinksFollowed(const std::string& path);
// Whether what was read is a stream (a pipe, a FIFO, a device, anything read through an open
// descriptor) rather than a file in a folder: its content is gone once read, and nothing can be
// set aside or saved in its place.
bool IsStream(const FileId& read);
// Whether it is a regular file.
bool IsRegular(const FileId& file);
// The user the program runs as (its effective user id).
uint32_t RunningUser();
// The name of the user `uid` ("root"), or "user <uid>" where the system knows none.
std::string UserName(uint32_t uid);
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

// A file holding `content` that nobody else can reach and that is gone once the process has closed
// it, for a library that reads only from a named file (as /proc/self/fd/<the answer>): a
// descriptor of memory, else of a file without a name in the temporary folder. -1 with errno set
// where neither can be had.
int UnnamedFileWith(const std::string& content);
// Whether the descriptor has something to read now, waiting for nothing.
bool ReadableNow(int fd);
// How long ago data last came on the TCP connection of the socket `fd`, as the kernel counts it
// (in milliseconds, of the system's clock ticks), whether it was read or not; nullopt where `fd`
// is no TCP socket.
std::optional<std::chrono::milliseconds> SinceDataReceived(int fd);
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
