#pragma once
// The file-system change watcher of the background loop: reports the paths that change below each
// added folder, file by file and without delay, on a thread of its own. It is built on inotify,
// which watches single folders, so every subfolder gets a watch of its own as it appears. Where
// the kernel drops events (a full queue) or a watch is lost, no path list can be trusted, and the
// watcher asks for a rescan of the library folder instead.
//
// Use: `create` with a handler, `add` folders while stopped, `start`, `stop`; `add` again and
// `start` again as often as needed. Each start watches afresh and reports only what changes after
// it. The handler runs on the watcher's thread and should only hand the event on.

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "engine/sys/error.hpp"
#include "engine/sys/walk.hpp"

namespace tavrine::watcher {

enum class EventKind {
  changed,  // `paths` changed: files and folders created, written, moved in or out, or deleted
  rescan,   // events were lost below `paths`, which are added folders: read those folders again
};

struct Event {
  EventKind kind = EventKind::changed;
  std::vector<std::string> paths;
};

// Receives each event, or an error when the watcher can no longer read the kernel's events (the
// watcher then stops reporting until the next start).
using Handler = std::function<void(Result<Event>)>;

// The watch table of a running watcher: the added folders and, by watch descriptor, the folder
// each watch stands for. Exposed so the event decoder can be driven without a kernel.
using FolderId = files::FolderId;

struct Watches {
  std::vector<std::string> roots;
  std::unordered_map<int, std::string> folders;
  std::vector<FolderId> excluded;  // never watched, nor anything below them
};

// What one buffer of kernel events asks of the watcher.
struct Decoded {
  std::vector<std::string> changed;      // in order of arrival, without repeats
  std::vector<std::string> rescan;       // added folders whose events were lost
  std::vector<std::string> new_folders;  // to be watched with everything below, their files reported
  std::vector<int> unwatch;              // watches to remove from the kernel
  bool rewatch = false;                  // walk every added folder again for folders not yet watched
};

// Decodes a buffer read from an inotify descriptor and brings the table up to date (watches of
// folders that were moved away, deleted or lost are dropped). A record cut short at the end of the
// buffer is ignored.
Decoded decode(Watches& watches, std::span<const char> buffer);

struct Running;

struct Watcher {
  Handler handler;
  std::vector<std::string> roots;
  std::vector<FolderId> excluded;
  std::unique_ptr<Running> running;  // set between start and stop

  Watcher();
  Watcher(Watcher&&) noexcept;
  Watcher& operator=(Watcher&&) noexcept;
  ~Watcher();  // stops the thread
};

Watcher create(Handler handler);

// Adds a folder to be watched with everything below it from the next start. Fails when the path
// is not an existing folder (symbolic links followed for the folder itself, never below it) or
// when the watcher is running.
Result<void> add(Watcher& watcher, std::string path);

// Keeps a folder and everything below it out of every watch from the next start, wherever it
// lies below an added folder (the application's data folder inside a library folder). Fails
// when the path is not an existing folder or when the watcher is running.
Result<void> exclude(Watcher& watcher, const std::string& path);

// Starts watching every added folder. A folder or subfolder that cannot be watched is passed over;
// only a failure to set up the watcher itself fails. Starting a running watcher does nothing.
Result<void> start(Watcher& watcher);

// Creates a watcher, adds `roots` and starts it; the first failure is returned.
Result<Watcher> start(const std::vector<std::string>& roots, Handler handler);

// Wakes the thread, waits for it to end and drops every watch. The handler is not called after
// it returns. Stopping a stopped watcher does nothing.
void stop(Watcher& watcher);

}  // namespace tavrine::watcher
