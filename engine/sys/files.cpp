/*
 * Wraps POSIX descriptor and path calls so that failures come back as Result values built from
 * errno and, where one is known, the path. A file is replaced in three steps: create_temp_beside,
 * write_all, then commit_temp, which syncs, closes and renames; write_atomic runs them as one. The
 * calls that open or create something first refuse paths with a NUL byte, because the C interfaces
 * would take the text before it as the whole path. Open descriptors travel inside Fd, whose moves
 * leave -1 behind, so a single owner closes each.
 */
#include "engine/sys/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <random>

namespace tavrine::files {

Fd& Fd::operator=(Fd&& o) noexcept {
  // Without this test a self-move would close the descriptor and leave -1.
  if (this != &o) {
    if (fd >= 0) ::close(fd);
    fd = o.fd;
    o.fd = -1;
  }
  return *this;
}

Fd::~Fd() {
  if (fd >= 0) ::close(fd);
}

Result<void> check_path(std::string_view path) {
  if (path.find('\0') != std::string_view::npos) return fail(std::string(kNulInPath));
  return {};
}

Result<Fd> open(const std::string& path, int flags, int mode) {
  TRY(check_path(path));
  int fd;
  do {
    fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return fail(file_error(errno, path));
  return Fd(fd);
}

Result<void> create_dirs(const std::string& path, int mode) {
  TRY(check_path(path));
  if (path.empty()) return {};
  struct stat st;
  // stat follows links, so a link to a folder counts as that folder. When stat fails for whatever
  // reason, mkdir below decides the outcome.
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return fail(file_error(EEXIST, path));
  }
  auto slash = path.find_last_of('/');
  // For "/a/b" the slash at index 2 gives the parent "/a"; its own slash is at index 0, so the
  // recursion stops before the root.
  if (slash != std::string::npos && slash > 0) TRY(create_dirs(path.substr(0, slash), mode));
  // Another process may make the folder between the stat and this call, so EEXIST is accepted.
  if (::mkdir(path.c_str(), static_cast<mode_t>(mode)) != 0 && errno != EEXIST) return fail(file_error(errno, path));
  return {};
}

Result<void> write_all(int fd, const void* data, size_t size) {
  const char* p = static_cast<const char*>(data);
  while (size > 0) {
    ssize_t n = ::write(fd, p, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(os_error(errno));
    }
    // A write that makes no progress would otherwise keep the loop running forever.
    if (n == 0) return fail("failed to write whole buffer");
    p += n;
    size -= static_cast<size_t>(n);
  }
  return {};
}

Result<void> sync(int fd) {
  int rc;
  do {
    rc = ::fsync(fd);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return fail(os_error(errno));
  return {};
}

Result<Temp> create_temp_beside(const std::string& path) {
  TRY(check_path(path));
  auto slash = path.find_last_of('/');
  std::string dir = slash == std::string::npos ? "." : path.substr(0, slash);
  std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
  thread_local std::mt19937_64 rng{std::random_device{}()};
  static const char* alphabet = "abcdefghijklmnopqrstuvwxyz0123456789";
  for (int attempt = 0; attempt < 100; ++attempt) {
    // For "/x" the folder part is empty and the name becomes "/.x." plus the random part, still in
    // the root. Staying in the same folder lets the later rename remain within one file system.
    std::string name = dir + "/." + base + ".";
    for (int k = 0; k < 10; ++k) name += alphabet[rng() % 36];
    name += ".tmp";
    int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd >= 0) return Temp{Fd(fd), std::move(name)};
    // O_EXCL reports a taken name as EEXIST; that and an interruption draw a fresh name, up to 100
    // times.
    if (errno != EEXIST && errno != EINTR) return fail(file_error(errno, path));
  }
  return fail(file_error(EEXIST, path));
}

Result<void> commit_temp(Temp temp, const std::string& path) {
  // The code is passed by value, so unlink cannot change the error that is reported.
  auto undo = [&](int code) {
    ::unlink(temp.path.c_str());
    return fail(file_error(code, path));
  };
  // The data must reach the disk before the rename, or a crash could leave the final name on
  // incomplete content.
  if (auto r = sync(temp.fd.fd); !r) {
    ::unlink(temp.path.c_str());
    return r;
  }
  // release() empties the Fd first, so its destructor cannot close the same number again after it
  // has been reused elsewhere.
  if (::close(temp.fd.release()) != 0 && errno != EINTR) return undo(errno);
  if (::rename(temp.path.c_str(), path.c_str()) != 0) return undo(errno);
  return {};
}

Result<void> write_atomic(const std::string& path, std::string_view data) {
  Temp temp = TRY(create_temp_beside(path));
  if (auto r = write_all(temp.fd.fd, data.data(), data.size()); !r) {
    ::unlink(temp.path.c_str());
    return r;
  }
  return commit_temp(std::move(temp), path);
}

Result<void> read_all(int fd, std::string& out) {
  char buf[65536];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(os_error(errno));
    }
    if (n == 0) return {};
    out.append(buf, static_cast<size_t>(n));
  }
}

Result<std::string> read_all(const std::string& path) {
  Fd fd = TRY(open(path, O_RDONLY));
  std::string out;
  if (auto r = read_all(fd.fd, out); !r) {
    // The descriptor overload knows no path, so it is added to its error here.
    Error e = std::move(r).error();
    e.path = path;
    return fail(std::move(e));
  }
  return out;
}

std::string join(std::string_view a, std::string_view b) {
  std::string out(a);
  // An empty first part gives the second alone, without a leading slash that would make it
  // absolute.
  if (!out.empty() && out.back() != '/') out += '/';
  out += b;
  return out;
}

}  // namespace tavrine::files
