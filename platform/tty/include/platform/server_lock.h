// The lock files of a serial server port, shared by the programs of this machine that send to
// it. They live in a folder only the machine's board users may write: RATEBOARD_LOCK_DIR when
// set, else /run/lock/rateboard (made by the package, group dialout, mode 2770). A folder
// anyone may write (/tmp, /run/lock itself) is refused, so no other local user can create,
// hold or replace a lock file; so is a lock file other users may open. Each file is created
// mode 0660 whatever the umask, never through a symbolic link, and must be a regular file.
//
// The line lock (flock on NAME.lock) is held for a frame, or across the frames of an upload
// while nobody else waits: a waiter marks itself with a shared OFD lock on byte 0 of the same
// file for as long as it waits, and the holder sees the mark at the end of its pause
// (Waited) and lets go. The file also holds when the last connection to the server was
// closed (the server's settle time runs from it) and a count of hand-overs, so that a holder
// that let go for a waiter does not take the lock back before the waiter had it.
// On Windows the same class is platform/windows/server_lock.cpp: byte-range locks in
// %ProgramData%\rateboard\locks (docs/WINDOWS.md).
#pragma once

#include <chrono>
#include <optional>
#include <string>

namespace rb {

// The folder of the lock files, checked; error != 0 and problem tell why it cannot be used
// ("no lock folder: create /run/lock/rateboard ...").
struct LockFolderState {
  std::string path;
  int error = 0;
  std::string problem;
};
LockFolderState ServerLockFolder();

// What failed with a lock file, for the link's failure: `what` names the lock file and the
// cause ("lock file /run/lock/rateboard/loopback-2001.lock (a symbolic link is in its
// place)").
struct LockProblem {
  int error = 0;
  std::string path;  // the lock file
  std::string what;
};

class ServerLock {
 public:
  ServerLock() = default;
  ServerLock(const ServerLock&) = delete;
  ServerLock& operator=(const ServerLock&) = delete;
  ~ServerLock() { Close(); }

  // Opens the lock file NAME (in the lock folder), unless it is open already; a file of
  // another name open so far is closed first (its lock goes with it).
  std::optional<LockProblem> Open(const std::string& name);
  const std::string& Path() const { return path_; }
  bool IsOpen() const { return fd_ >= 0; }
  bool Held() const { return held_; }

  // Waits up to limit (on the active clock) for the exclusive lock, marked as a waiter
  // meanwhile. EWOULDBLOCK when the limit passed or a break is pending; another errno when
  // the lock call fails.
  int Take(std::chrono::milliseconds limit);
  // Lets go; after_waiter: because another program waits, which then goes first.
  void Release(bool after_waiter = false);
  // Another program waits for this lock: a waiter's mark is there, unless it is passed over.
  // A waiter that lets a hand-over go by (its program stopped, or a mark held without waiting)
  // has its mark passed over for kPassOverFor after that hand-over, so that it costs a holder
  // one hand-over wait (and a new connection) every so often rather than at every frame.
  bool Waited() const;
  static constexpr std::chrono::milliseconds kPassOverFor{1500};

  // The moment (on the active clock) the last connection to the server was closed.
  void NoteClosed(std::chrono::nanoseconds at);
  std::optional<std::chrono::nanoseconds> LastClosed() const;

  void Close();

 private:
  bool Mark(bool waiting);
  // The platform's look at the waiters' mark.
  bool Marked() const;
  uint64_t Generation() const;

  int fd_ = -1;
  std::string path_;
  bool held_ = false;
  bool waiting_ = false;
  // Set when let go for a waiter: the hand-over count then, and when.
  std::optional<uint64_t> yielded_at_generation_;
  std::chrono::nanoseconds yielded_at_{0};
  // Until when the waiters' mark is passed over (a hand-over went by untaken).
  std::optional<std::chrono::nanoseconds> pass_over_until_;
};

}  // namespace rb
