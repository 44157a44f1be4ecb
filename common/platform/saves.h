// Whole-file saves: the turn of one file's saves among the running user's runs, made in the folder
// that holds the file and held until the turn ends, and what a save writes there.
#pragma once

#include <sys/stat.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "common/platform/files.h"
#include "common/platform/signals.h"
#include "runtime/utils/error.h"

namespace vantle::platform {

// What a save may write into, beyond the rules of SaveTurn::Write.
struct SaveOptions {
  // The file the content was read from: nothing but that very file is written (the name leads to
  // another file now: an error).
  const FileId* only_into = nullptr;
  // What that file held when the content was made from it: a save that finds other bytes there,
  // just before its rename or its first byte written in place (an editor's save in place
  // meanwhile), is not made.
  const std::string* as_read = nullptr;
  // Nothing stood at the name when the content was made: a save that finds anything there is not
  // made.
  bool only_new = false;
  // When not null, set where the save was not made because the name no longer held what the
  // content was made from (`only_into`, `as_read`, `only_new`): the caller may look again.
  bool* changed = nullptr;
  // The name itself takes a new file, a link under it included, and nothing is written into what
  // is there: the defaults that take the place of a file set aside.
  bool new_file = false;
  // With `new_file`: the file set aside. Root gives the new file that file's owner where the owner
  // also owns the folder (a user's configuration repaired under sudo), so that the user's later
  // runs can read it; every other new file is the running user's.
  const FileId* replaces = nullptr;
  // When not null, what the name leads to once the content is saved.
  FileId* written = nullptr;
  // Prepare takes on the disk the room that the staged content will need, and refuses a save that
  // the file-size limit would cut (a regular file, staged or written in place, that cannot grow by
  // kGrowthRoom), so that a save that a step which cannot be undone waits for does not then fail
  // for want of either.
  bool reserve = false;
};

// What a save made ready with `reserve` must be able to add to the file's present size (none for
// a file it makes): new tokens longer than the old. A token travels in a request's header, which
// servers commonly keep within 8 KiB, so this lets an access token and an identity token each grow
// by that much.
inline constexpr uintmax_t kGrowthRoom = 16 * 1024;

// What stands at a name when its turn is looked for, before anything is made for it: the file
// there (none when the name leads nowhere), the folder that holds it (none when it is gone too),
// and the owner of that folder, or where it is gone of the nearest folder above it that is left:
// where a save would make the file and the folders that are missing.
struct NameNow {
  std::optional<FileId> file;
  std::optional<FileId> folder;
  uint32_t folder_owner = 0;
};

// How a turn is taken.
struct TurnRules {
  // The name's links are followed (else the name itself is the file's).
  bool follow_links = true;
  // How long other runs of this user may hold the turn before it is given up; `*timed_out` is then
  // set, when not null.
  std::chrono::steady_clock::duration wait = kSaveWait;
  bool* timed_out = nullptr;
  // Judges what the name leads to before anything is made or locked for it: an error refuses the
  // turn.
  std::function<quarnel::utils::MaybeError(const NameNow&)> admit;
  // A folder on the way that is a link to a folder that is gone is made where the link leads, as a
  // missing folder is; else such a link is refused.
  bool through_dangling_links = false;
};

// The turn of one file's saves among the running user's runs, and the place of its saves. The
// name's links are followed once, when the turn is taken: the folder that holds the file is then
// opened and held, and everything the turn does is done in that folder, whatever the name leads
// to meanwhile. A folder that is gone is made, with every level that is missing, owner-only, in
// the nearest folder left and through no link. The turn rests on a lock on a file beside the
// target that is this user's own and owner-only, so that no other user can hold it, taken with a
// bounded wait and removed when the turn ends. Where there can be none (a folder this user may not
// write, another user's file under its name), the turn is had without it: its saves stage their
// content under a name of their own, or write into a file that stays in place.
class SaveTurn {
 public:
  // The turn of the saves of `path`, taken by `rules`; an error when `rules.admit` refuses what
  // stands there, when the folder cannot be opened or made, or when other runs of this user held
  // the turn all through the wait. A folder that another user makes while this turn makes it is
  // neither used nor changed: the name is looked at, and judged, again; so is a folder that is no
  // longer where it was found once the turn's lock is had (replaced while this run waited). The
  // lock is the guarded file's owner's: root, saving a file for the user whose folder holds it,
  // gives that user the lock it made, so that whatever root's run leaves behind, the user's runs
  // can take their turns again. A lock is made anew, never through a link, and only a lock this
  // run made is given away: a file found under the lock's name that cannot serve (of another kind,
  // with other names, another user's, one others may open) is changed in nothing.
  static quarnel::utils::Result<std::unique_ptr<SaveTurn>> Take(const std::string& path,
                                                                const TurnRules& rules = {});
  // The turn of the saves of the file `base` in the folder open on `folder`, wherever that folder
  // is now: a folder that was moved is followed, not looked for again. `rules.admit` judges what
  // stands there; links are not followed.
  static quarnel::utils::Result<std::unique_ptr<SaveTurn>> TakeIn(int folder,
                                                                  const std::string& base,
                                                                  const TurnRules& rules = {});
  // Ends the turn: what Prepare made and no save used is taken away, then the lock.
  ~SaveTurn();
  SaveTurn(const SaveTurn&) = delete;
  SaveTurn& operator=(const SaveTurn&) = delete;

  // Whether the turn rests on a lock, so that the staging name beside the target is this run's.
  bool held() const { return lock_fd_ >= 0; }
  // The file's name as the turn found it, links followed.
  const std::string& path() const { return path_; }
  // The file's name in its folder.
  const std::string& base() const { return base_; }
  // The folder the turn holds, open.
  int folder() const { return folder_; }
  // Whether the folder's own place, its path with every link in it resolved as it was when the
  // turn opened it, still leads to the folder the turn holds: not when the folder was removed,
  // renamed away, or replaced by another (a copy, a backup put back, another mount).
  bool AtPlace() const;
  // That place; empty where the folder had none (a working folder that was removed).
  const std::string& place() const { return place_; }
  // Where the folder the turn holds is now, as the system names it: its new path where it was
  // moved, its place marked as removed where it was.
  std::string FolderNow() const;
  // The path that leads to the folder the turn holds from this process now, checked by the
  // folder's device and inode; none where no path does (the folder was unmounted, moved out of
  // its mount, covered by a mount, or its path is too long to be named).
  std::optional<std::string> Reachable() const;
  // Whether the folder the turn holds was removed.
  bool FolderRemoved() const;
  // Whether `folder` is the folder the turn holds.
  bool Holds(const FileId& folder) const;
  // Why a save made ready by Prepare will be refused though nothing keeps the run from going on:
  // a file that nobody may write, or one on a file system mounted read-only.
  std::optional<quarnel::utils::Error> Refusal() const;
  // What stands at the file's name in the turn's folder now, nothing followed.
  quarnel::utils::Result<NameNow> Now() const;
  // The content of the file at the name in the turn's folder, as ReadSavedFile reads a saved file,
  // with which file it was in `read`; nullopt when nothing is there. Only a regular file is read:
  // of anything else (a link, a FIFO) `read` says what it is, and the content is empty.
  // With `hold`, the file read is kept open, read-only, as long as the turn, so that no other
  // file can be given its inode meanwhile (ReadNow), in place of what an earlier read held.
  quarnel::utils::Result<std::optional<std::string>> Read(FileId* read, bool* still_saving,
                                                          Deadline deadline, bool hold = false);
  // The file that Read kept open, as it stands now (its links, 0 once it has no name); none where
  // none was kept.
  std::optional<FileId> ReadNow() const;
  // The name under which the file that Read kept open is in the turn's folder now, found among
  // the folder's entries by its device and inode, or, in a folder that cannot be listed (write and
  // search only), by the name the system gives the descriptor held, taken only where that is a
  // name in the folder that leads to the very file; none where it has no name left there, or none
  // could be found. `*unlisted`, when not null, tells the folder could not be listed and the
  // system's name was none of its own.
  std::optional<std::string> NameOfRead(bool* unlisted = nullptr) const;
  // The turn of the saves of `base` in the same folder: this turn's own where `base` is its file.
  quarnel::utils::Result<std::unique_ptr<SaveTurn>> Sibling(const std::string& base,
                                                            const TurnRules& rules) const;
  // Makes ready what a save of the file as it stands at the name now will write, so that what can
  // keep the save from being made is known before anything that cannot be undone: the staging file
  // beside the target is made, with the room its content will take (the file's, and a margin)
  // taken on the disk where `options.reserve` asks, or the target itself is opened where it is
  // written in place. A staging file left there by a save killed on its way is taken away first
  // where it is the running user's, or, for root saving a file for the user who owns it and its
  // folder, that user's. An error says why no save could be made; one that is the staging file's
  // own names it. A file that nobody may write, or one on a file system mounted read-only, is
  // none: Refusal says why its save will be refused, and its save says so. With
  // `options.reserve`, a regular file whose save, staged or in place, the file-size limit would
  // cut short of its present size and kGrowthRoom is refused, and nothing is left made for it.
  quarnel::utils::MaybeError Prepare(const SaveOptions& options = {});
  // Makes `content` the whole content of the file at the name, through what Prepare made ready
  // where the name still holds the file it was made ready for, else made ready anew; a failed
  // write leaves the file as it was. The file is then owner-only and the running user's own; root
  // keeps the owner of a file whose owner also owns its folder (a user's own file saved under
  // sudo). The content is staged beside the target, owner-only from its creation, and renamed over
  // it where the folder lets the rename succeed and the file has no other name (or has, but others
  // may read it); otherwise (a folder this user may not write, a file mounted on its own, a file
  // with other names, a disk without room for a second copy) it is written into the file itself,
  // but only into a file that is the user's own and that no other user may read, with the
  // file-size limit and the room on the disk checked for the whole of it before the first byte,
  // and blanks standing for what is not yet written or not yet cut: `content` must mean the same
  // with blanks after it (JSON does). Another user's file that cannot be replaced is not written,
  // an error; so is a file that nobody may write ("Permission denied"), even for a user the system
  // would let write it. A link at the name is written through only where the turn followed it to
  // its target; with `new_file` it is replaced. A save killed on its way leaves at most a hidden
  // staging file and an empty lock file beside the target, under fixed names that the next save
  // takes over (a turn without a lock stages under a name of its own). The file at the name is
  // looked at once more right before the rename, or before the first byte written in place, for
  // what `options` says the content was made from. Saves in place take turns with each other and
  // with ReadSavedFile on the file's own lock, which only its owner can hold once it is
  // owner-only.
  quarnel::utils::MaybeError Write(const std::string& content, const SaveOptions& options = {});

 private:
  struct Ready;
  SaveTurn(int folder, std::string place, std::string path, std::string base, std::string lock,
           int lock_fd);
  void Unready();
  // The turn's lock, taken in the folder open on `dir` (`folder` its status, `place` its own place,
  // `path` the file's name as errors give it). Where `may_look_again`, a folder removed, moved or
  // replaced while the lock was waited for sets `*look_again` instead, for the name to be looked
  // at anew.
  static quarnel::utils::Result<std::unique_ptr<SaveTurn>> LockIn(
      int dir, const struct stat& folder, const std::string& place, const std::string& path,
      const std::string& base, const TurnRules& rules,
      std::chrono::steady_clock::time_point deadline, bool may_look_again, bool* look_again);

  int folder_;         // the folder of the file, held open
  std::string place_;  // the folder's own place when it was opened; empty when it had none
  std::string path_;   // the file's name, links followed
  std::string base_;   // the file's name in the folder
  std::string lock_;   // the lock's name in the folder
  int lock_fd_;        // -1 without a lock
  std::unique_ptr<LeftOnEnd> lock_left_;
  std::unique_ptr<Ready> ready_;
  int read_ = -1;  // the file Read kept open, or -1
};

// Makes `content` the whole content of the file at `path`, in a turn of its own: SaveTurn::Write's
// rules, links followed unless `options.new_file`. A new file is made in a folder made owner-only
// when missing.
quarnel::utils::MaybeError WriteWholeFile(const std::string& path, const std::string& content,
                                          const SaveOptions& options = {});

}  // namespace vantle::platform
