// Private workspaces: fresh directories under the user's temporary folder whose
// DACL admits only the current user and LocalSystem (platform/security.h); their
// removal; the owner that keeps one live; and the cleanup of the ones that ended
// owners left behind.
#pragma once

#include <string>

#include "platform/handles.h"

namespace vlm {

// Temporary folder + prefix + 24 lower-case hex digits from a fresh UUID,
// created and hardened. Empty on any failure.
std::wstring MakeUniqueTempDir(const std::wstring& prefix);

// Recursive removal that reports errors by result, never throws, and removes
// links without following them. It changes no entry's attributes: the
// read-only bit belongs to the file, and so to every other name (hard link)
// the file has outside the tree. A read-only entry is deleted with the
// system's ignore-read-only disposition (Windows 10 1809 and later) or, where
// the system lacks it, stays, and the tree with it. True when the tree no
// longer exists; on failure the thread's last error is that of the first
// entry that stayed.
bool RemoveTree(const std::wstring& path);

// RemoveTree for a tree the run has written, tried again within the held-file
// bound while entries in it are still held (platform/held_files.h). A
// read-only plain file of one link (one the run made, the only name of its
// file) that the ignore-read-only delete cannot remove has its bit cleared
// and goes; a file of more links keeps RemoveTree's rule. False for an empty
// path (no workspace was made); true when the tree no longer exists.
bool RemoveWorkspace(const std::wstring& path);

// The owner of a workspace that the cleanup below leaves alone: the directory
// and, beside it, the marker <path>.live, which the owner holds open without
// delete sharing from before the directory exists until the directory is gone.
// A marker that anyone else can open for deleting has no live owner. Move-only;
// Remove, and the destructor, remove the tree (RemoveWorkspace), then delete
// the marker and close the hold. A tree that cannot be removed keeps its
// marker, no longer held, so the next cleanup knows it belongs to nobody.
class LiveWorkspace {
 public:
  LiveWorkspace() = default;
  LiveWorkspace(const LiveWorkspace&) = delete;
  LiveWorkspace& operator=(const LiveWorkspace&) = delete;
  LiveWorkspace(LiveWorkspace&& other) noexcept;
  LiveWorkspace& operator=(LiveWorkspace&& other) noexcept;  // removes its own first
  ~LiveWorkspace();

  // As MakeUniqueTempDir; empty when there is none.
  const std::wstring& path() const { return path_; }
  void Remove();

 private:
  friend LiveWorkspace MakeLiveTempDir(const std::wstring& prefix);

  std::wstring path_;
  UniqueFileHandle marker_;
};

// A new workspace as MakeUniqueTempDir, with its held marker. Empty path on
// any failure; nothing is left behind then.
LiveWorkspace MakeLiveTempDir(const std::wstring& prefix);

// Removes what ended owners left in the temporary folder under names of
// `prefix` + 24 lower-case hex digits:
// - a workspace whose marker is there and not held: its owner ended (a
//   killed run leaves it so); the tree goes, then the marker;
// - a plain directory without a marker, which builds from before the markers
//   leave, live or ended: only when neither it nor anything in it was created
//   or written for kUnchangedWorkspaceDays.
// A held marker, a reparse point, another name or any entry whose times cannot
// be read is left alone; links inside are removed, never followed. Best effort.
//
// The age: a live run sits without creating or writing anything in its
// workspace for minutes at most while its own limits hold (the base setup
// program's 300 s, the core installer's and the extractor's 120 s, a request's
// 65 s of sending and 180 s per receive window; a download at the low-speed
// floor still writes every window), and earlier builds set the same child
// limits and session time-outs. But a
// machine that sleeps or hibernates in the middle of a run lets the clock the
// file times follow run on, over a weekend or a holiday. A week covers that;
// waiting costs only the disk space of an earlier build's killed run, since
// this build never leaves a workspace without its marker.
inline constexpr unsigned kUnchangedWorkspaceDays = 7;
void RemoveStaleWorkspaces(const std::wstring& prefix);

}  // namespace vlm
