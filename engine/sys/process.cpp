// Child processes over posix_spawn: pipes made close-on-exec and kept above the standard three,
// the child's descriptors 0-2 set up and every other one closed, signals back at their defaults.
#include "engine/sys/process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

extern char** environ;

namespace tavrine::process {

namespace {

// Moves a descriptor above the standard three, so that placing it onto 0 or 1 in the child is
// never a no-op that would leave its close-on-exec flag set.
Result<files::Fd> above_stdio(files::Fd fd) {
  if (fd.fd > 2) return fd;
  int moved = ::fcntl(fd.fd, F_DUPFD_CLOEXEC, 3);
  if (moved < 0) return fail(os_error(errno));
  return files::Fd(moved);
}

struct Pipe {
  files::Fd read, write;
};

Result<Pipe> make_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return fail(os_error(errno));
  Pipe p{files::Fd(fds[0]), files::Fd(fds[1])};
  p.read = TRY(above_stdio(std::move(p.read)));
  p.write = TRY(above_stdio(std::move(p.write)));
  return p;
}

struct SpawnState {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  SpawnState() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
  }
  ~SpawnState() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
  SpawnState(const SpawnState&) = delete;
  SpawnState& operator=(const SpawnState&) = delete;
};

// Points the child's descriptor `target` where `stream` says; `pipe_end` is the child's end of
// the pipe when there is one.
int route(SpawnState& s, int target, Stream stream, const files::Fd& pipe_end) {
  switch (stream) {
    case Stream::Null:
      return posix_spawn_file_actions_addopen(&s.actions, target, "/dev/null", target == 0 ? O_RDONLY : O_WRONLY, 0);
    case Stream::Pipe:
      return posix_spawn_file_actions_adddup2(&s.actions, pipe_end.fd, target);
    case Stream::Inherit:
      return 0;
  }
  return EINVAL;
}

}  // namespace

Result<Child> spawn(const Spec& spec) {
  if (spec.errors == Stream::Pipe) return fail("Standard error cannot be piped");
  std::optional<Pipe> in, out;
  if (spec.input == Stream::Pipe) in = TRY(make_pipe());
  if (spec.output == Stream::Pipe) out = TRY(make_pipe());
  static const files::Fd none;

  SpawnState s;
  int rc = route(s, 0, spec.input, in ? in->read : none);
  if (rc == 0) rc = route(s, 1, spec.output, out ? out->write : none);
  if (rc == 0) rc = route(s, 2, spec.errors, none);
  // Whatever else this process has open (the library, the vector file, other children's pipes)
  // stays out of the child, so a child's input ends exactly when this process lets it go.
  if (rc == 0) rc = posix_spawn_file_actions_addclosefrom_np(&s.actions, 3);
  // Handled signals fall back to their defaults at exec by themselves; an ignored one would stay
  // ignored, and this process ignores the broken-pipe signal.
  sigset_t defaults, none_blocked;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigemptyset(&none_blocked);
  if (rc == 0) rc = posix_spawnattr_setsigdefault(&s.attr, &defaults);
  if (rc == 0) rc = posix_spawnattr_setsigmask(&s.attr, &none_blocked);
  if (rc == 0) rc = posix_spawnattr_setflags(&s.attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  if (rc != 0) return fail(os_error(rc));

  std::vector<char*> argv{const_cast<char*>(spec.program.c_str())};
  for (const std::string& a : spec.args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  if (spec.env) {
    for (const std::string& e : *spec.env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
  }

  pid_t pid = -1;
  rc = ::posix_spawn(&pid, spec.program.c_str(), &s.actions, &s.attr, argv.data(), spec.env ? envp.data() : environ);
  if (rc != 0) return fail(wrap(os_error(rc), "Unable to start " + spec.program));
  Child child;
  child.pid = pid;
  if (in) child.input = std::move(in->write);
  if (out) child.output = std::move(out->read);
  return child;
}

int reap(pid_t pid) {
  int status = 0;
  pid_t r;
  do {
    r = ::waitpid(pid, &status, 0);
  } while (r < 0 && errno == EINTR);
  return r < 0 ? -1 : status;
}

bool Finished::succeeded() const { return status >= 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0; }

Result<Finished> run(const Spec& spec) {
  Child child = TRY(spawn(spec));
  child.input = files::Fd();
  Finished done;
  if (child.output.fd >= 0) {
    // A read that fails ends the output where it stopped, as an end of file would.
    (void)files::read_all(child.output.fd, done.output);
    child.output = files::Fd();
  }
  done.status = reap(child.pid);
  return done;
}

std::vector<std::string> environment_with(
    const std::vector<std::pair<std::string, std::optional<std::string>>>& changes) {
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) {
    std::string_view entry(*e);
    bool replaced = false;
    for (const auto& [name, value] : changes)
      replaced = replaced || (entry.starts_with(name) && entry.size() > name.size() && entry[name.size()] == '=');
    if (!replaced) env.emplace_back(entry);
  }
  for (const auto& [name, value] : changes)
    if (value) env.push_back(name + "=" + *value);
  return env;
}

}  // namespace tavrine::process
