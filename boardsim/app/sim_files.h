// What the simulator may touch outside its own pseudo-terminal: the file for the final
// picture and the symbolic link to its line. It replaces only what it made or what is a
// plain file, and says why when it leaves something alone.
#pragma once

#include <sys/types.h>

#include <string>

namespace rb::sim {

// Empty when PATH may take the picture: nothing there yet (in an existing folder), or a
// regular file that is not read-only. Otherwise what is in the way ("is a FIFO", ...).
std::string PictureRefusal(const std::string& path);

// The name the picture is written under before it is moved to PATH: PATH.<pid>.tmp.
std::string TemporaryPictureName(const std::string& path, pid_t pid);

// Writes TEXT to PATH whole: into a new temporary file in the same folder (created with
// O_EXCL|O_NOFOLLOW, so nothing planted at that name is followed or overwritten), then moved
// to PATH; an existing file keeps its mode (and, for root, its owner). Empty on success,
// otherwise the message; PATH is then left as it was and the temporary file removed.
std::string WritePicture(const std::string& path, const std::string& text);

// The process id of another running boardsim that holds DEVICE open, or 0 (found through
// /proc; processes this user may not look into are not seen).
pid_t BoardsimHolding(const std::string& device);

// Empty when a new link may be made at LINK: nothing there, or a symbolic link that a
// simulator made and that no running simulator holds any more (which is then removed).
// Otherwise why not, naming the simulator that still uses it.
std::string ClaimLink(const std::string& link);

}  // namespace rb::sim
