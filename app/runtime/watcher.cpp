#include "app/runtime/watcher.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <system_error>
#include <thread>
#include <unordered_set>

#include "engine/sys/files.hpp"
#include "engine/sys/paths.hpp"
#include "engine/sys/walk.hpp"

namespace tavrine::watcher {

namespace {

// Everything that changes a folder's entries or a file's content or metadata. IN_DONT_FOLLOW keeps
// a link below an added folder from bringing a folder elsewhere into the watch; IN_ONLYDIR refuses
// a path that turned into a file between listing and watching.
constexpr uint32_t kFolderMask = IN_CREATE | IN_MODIFY | IN_CLOSE_WRITE | IN_ATTRIB | IN_MOVED_FROM | IN_MOVED_TO |
                                 IN_DELETE | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR | IN_EXCL_UNLINK;

// Enough for hundreds of events per read; the kernel never splits a record across reads.
constexpr size_t kBufferSize = 64 * 1024;

std::string child(const std::string& folder, std::string_view name) {
  std::string out = folder;
  if (out.empty() || out.back() != '/') out += '/';
  out += name;
  return out;
}

// Collects paths in order of arrival, each once.
struct PathList {
  std::vector<std::string>& out;
  std::unordered_set<std::string> seen;
  explicit PathList(std::vector<std::string>& o) : out(o), seen(o.begin(), o.end()) {}
  void add(std::string path) {
    if (seen.insert(path).second) out.push_back(std::move(path));
  }
};

struct Decoder {
  Watches& w;
  Decoded& d;
  PathList changed{d.changed};
  PathList rescan{d.rescan};

  // The added folders at or below `path` (a nested added folder shares the watches of its parent
  // folder's walk), and the added folders containing it.
  void rescan_roots_of(const std::string& path) {
    for (const auto& root : w.roots)
      if (paths::within(path, root, paths::Itself::Inside) || paths::within(root, path, paths::Itself::Inside))
        rescan.add(root);
  }

  // Drops the watches of a folder and everything below it. An added folder among them has lost
  // its watch and must be read again.
  void forget_tree(const std::string& folder) {
    for (auto it = w.folders.begin(); it != w.folders.end();) {
      if (paths::within(it->second, folder, paths::Itself::Inside)) {
        d.unwatch.push_back(it->first);
        it = w.folders.erase(it);
      } else {
        ++it;
      }
    }
    for (const auto& root : w.roots)
      if (paths::within(root, folder, paths::Itself::Inside)) rescan.add(root);
  }

  bool is_root(const std::string& path) const {
    for (const auto& root : w.roots)
      if (root == path) return true;
    return false;
  }

  void event(int wd, uint32_t mask, std::string_view name) {
    if (mask & IN_Q_OVERFLOW) {
      // The queue is shared by every folder, so no folder's list of changes can be trusted.
      for (const auto& root : w.roots) rescan.add(root);
      d.rewatch = true;
      return;
    }
    auto it = w.folders.find(wd);
    if (it == w.folders.end()) return;  // a watch already dropped: its last events are stale
    const std::string folder = it->second;

    if (mask & IN_IGNORED) {
      // The kernel dropped a watch that was neither deleted nor moved through us: it is lost.
      w.folders.erase(it);
      rescan_roots_of(folder);
      return;
    }
    if (mask & IN_DELETE_SELF) {
      w.folders.erase(it);
      if (is_root(folder)) rescan.add(folder);
      return;
    }
    if (mask & IN_MOVE_SELF) {
      // A subfolder's move is handled through its parent's IN_MOVED_FROM. An added folder has no
      // watched parent: its watches would go on reporting under the old path.
      if (is_root(folder)) forget_tree(folder);
      return;
    }
    if (name.empty()) return;  // other changes to a watched folder itself say nothing new

    std::string path = child(folder, name);
    if (mask & IN_ISDIR) {
      if (mask & (IN_CREATE | IN_MOVED_TO)) {
        d.new_folders.push_back(path);
      } else if (mask & (IN_MOVED_FROM | IN_DELETE)) {
        forget_tree(path);
      }
    }
    changed.add(std::move(path));
  }
};

enum class Link { followed, not_followed };

// Watches `folder` and every folder below it, never following links below it. The watch comes
// before the listing, so nothing made in between is missed; `listed` (when given) receives every
// entry that is not a folder, which reports the files made before the watch existed.
void watch_tree(int fd, Watches& w, const std::string& folder, Link link, const std::atomic<bool>& stopping,
                PathList* listed) {
  if (stopping.load(std::memory_order_relaxed)) return;
  auto top = files::open(folder, O_RDONLY | O_DIRECTORY | (link == Link::followed ? 0 : O_NOFOLLOW));
  if (!top) return;
  files::WalkVisitor visit;
  visit.folder = [&](const std::string& path, int) {
    if (stopping.load(std::memory_order_relaxed)) return files::Step::Stop;
    uint32_t mask = kFolderMask | (link == Link::followed && path == folder ? 0 : IN_DONT_FOLLOW);
    int wd = ::inotify_add_watch(fd, path.c_str(), mask);
    // A folder that cannot be watched (no permission, the watch limit, gone already) is passed
    // over with what lies below it; the rest of the tree is still watched.
    if (wd < 0) return files::Step::Skip;
    // One folder watched twice gets the same descriptor back; its latest path names it.
    w.folders.insert_or_assign(wd, path);
    return files::Step::Take;
  };
  if (listed) {
    visit.file = [listed](const std::string& path, files::EntryType) -> Result<void> {
      listed->add(path);
      return {};
    };
  }
  (void)files::walk(*std::move(top), folder, w.excluded, visit);  // the callbacks never fail
}

}  // namespace

Decoded decode(Watches& watches, std::span<const char> buffer) {
  Decoded d;
  Decoder decoder{watches, d};
  size_t at = 0;
  while (buffer.size() - at >= sizeof(inotify_event)) {
    inotify_event head;
    std::memcpy(&head, buffer.data() + at, sizeof head);
    size_t end = at + sizeof head + head.len;
    if (end > buffer.size()) break;
    const char* name = buffer.data() + at + sizeof head;
    decoder.event(head.wd, head.mask, std::string_view(name, ::strnlen(name, head.len)));
    at = end;
  }
  return d;
}

struct Running {
  files::Fd inotify;
  files::Fd wake;
  Handler handler;
  Watches watches;
  std::atomic<bool> stopping{false};
  std::thread thread;
};

namespace {

void deliver(Running& r, Decoded d) {
  for (int wd : d.unwatch) ::inotify_rm_watch(r.inotify.fd, wd);
  PathList changed(d.changed);
  for (const auto& folder : d.new_folders)
    watch_tree(r.inotify.fd, r.watches, folder, Link::not_followed, r.stopping, &changed);
  if (d.rewatch) {
    // Folders made while events were being dropped have no watch yet.
    for (const auto& root : r.watches.roots)
      watch_tree(r.inotify.fd, r.watches, root, Link::followed, r.stopping, nullptr);
  }
  if (r.stopping.load(std::memory_order_relaxed)) return;
  if (!d.changed.empty()) r.handler(Event{EventKind::changed, std::move(d.changed)});
  if (!d.rescan.empty()) r.handler(Event{EventKind::rescan, std::move(d.rescan)});
}

void run(Running& r) {
  auto buffer = std::make_unique<inotify_event[]>(kBufferSize / sizeof(inotify_event));
  char* bytes = reinterpret_cast<char*>(buffer.get());
  while (true) {
    pollfd fds[2] = {{r.inotify.fd, POLLIN, 0}, {r.wake.fd, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      r.handler(fail(os_error(errno)));
      return;
    }
    if (fds[1].revents != 0 || r.stopping.load(std::memory_order_relaxed)) return;
    if (fds[0].revents & (POLLERR | POLLNVAL)) {
      r.handler(fail("The file watcher's event queue failed"));
      return;
    }
    while (!r.stopping.load(std::memory_order_relaxed)) {
      ssize_t n = ::read(r.inotify.fd, bytes, kBufferSize);
      if (n < 0) {
        if (errno == EINTR) continue;
        if (errno == EAGAIN) break;
        r.handler(fail(os_error(errno)));
        return;
      }
      if (n == 0) break;
      deliver(r, decode(r.watches, std::span<const char>(bytes, static_cast<size_t>(n))));
    }
  }
}

}  // namespace

Watcher::Watcher() = default;
Watcher::Watcher(Watcher&&) noexcept = default;
Watcher& Watcher::operator=(Watcher&& other) noexcept {
  if (this != &other) {
    stop(*this);
    handler = std::move(other.handler);
    roots = std::move(other.roots);
    excluded = std::move(other.excluded);
    running = std::move(other.running);
  }
  return *this;
}
Watcher::~Watcher() { stop(*this); }

Watcher create(Handler handler) {
  Watcher w;
  w.handler = std::move(handler);
  return w;
}

Result<void> add(Watcher& watcher, std::string path) {
  if (watcher.running) return fail("The file watcher is running");
  TRY(files::check_path(path));
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return fail(file_error(errno, path));
  if (!S_ISDIR(st.st_mode)) return fail(file_error(ENOTDIR, path));
  path = std::string(paths::without_trailing_slashes(path));
  for (const auto& root : watcher.roots)
    if (root == path) return {};
  watcher.roots.push_back(std::move(path));
  return {};
}

Result<void> exclude(Watcher& watcher, const std::string& path) {
  if (watcher.running) return fail("The file watcher is running");
  TRY(files::check_path(path));
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return fail(file_error(errno, path));
  if (!S_ISDIR(st.st_mode)) return fail(file_error(ENOTDIR, path));
  FolderId id{st.st_dev, st.st_ino};
  if (std::ranges::find(watcher.excluded, id) == watcher.excluded.end()) watcher.excluded.push_back(id);
  return {};
}

Result<void> start(Watcher& watcher) {
  if (watcher.running) return {};
  if (!watcher.handler) return fail("The file watcher has no event handler");
  auto r = std::make_unique<Running>();
  r->inotify = files::Fd(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK));
  if (!r->inotify) return fail(os_error(errno));
  r->wake = files::Fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!r->wake) return fail(os_error(errno));
  r->handler = watcher.handler;
  r->watches.roots = watcher.roots;
  r->watches.excluded = watcher.excluded;
  for (const auto& root : r->watches.roots)
    watch_tree(r->inotify.fd, r->watches, root, Link::followed, r->stopping, nullptr);
  try {
    r->thread = std::thread([state = r.get()] { run(*state); });
  } catch (const std::system_error& e) {
    return fail(os_error(e.code().value()));
  }
  watcher.running = std::move(r);
  return {};
}

Result<Watcher> start(const std::vector<std::string>& roots, Handler handler) {
  Watcher w = create(std::move(handler));
  for (const auto& root : roots) TRY(add(w, root));
  TRY(start(w));
  return w;
}

void stop(Watcher& watcher) {
  if (!watcher.running) return;
  Running& r = *watcher.running;
  r.stopping.store(true, std::memory_order_relaxed);
  uint64_t one = 1;
  while (::write(r.wake.fd, &one, sizeof one) < 0 && errno == EINTR) {
  }
  if (r.thread.joinable()) r.thread.join();
  watcher.running.reset();  // closing the descriptor drops every watch
}

}  // namespace tavrine::watcher
