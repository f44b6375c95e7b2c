#pragma once
// File helpers shared by the library: descriptors that close themselves (always close-on-exec),
// and the one protocol for files that must never be seen half-written.

#include <string>
#include <string_view>

#include "engine/sys/error.hpp"

namespace tavrine::files {

struct Fd {
  int fd = -1;
  Fd() = default;
  explicit Fd(int f) : fd(f) {}
  Fd(Fd&& o) noexcept : fd(o.fd) { o.fd = -1; }
  Fd& operator=(Fd&& o) noexcept;
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd();
  explicit operator bool() const { return fd >= 0; }
  int release() {
    int f = fd;
    fd = -1;
    return f;
  }
};

// The error every path-taking call gives for an embedded NUL byte.
inline constexpr std::string_view kNulInPath = "file name contained an unexpected NUL byte";
Result<void> check_path(std::string_view path);

// open(2) with O_CLOEXEC added, retried on EINTR.
Result<Fd> open(const std::string& path, int flags, int mode = 0666);

// Creates a folder and its missing parents; an existing folder is fine.
Result<void> create_dirs(const std::string& path, int mode = 0777);

// Writes all bytes, continuing short writes and retrying interrupted ones.
Result<void> write_all(int fd, const void* data, size_t size);
// Reads to the end of the file or stream, retrying interrupted reads, appending to `out`. After a
// failure, `out` keeps what was read before it.
Result<void> read_all(int fd, std::string& out);
// Flushes a file's data to the disk.
Result<void> sync(int fd);

// Creates an exclusive temporary file beside `path` with a unique name; returns it with its name.
struct Temp {
  Fd fd;
  std::string path;
};
Result<Temp> create_temp_beside(const std::string& path);

// Moves a complete temporary file into place: sync, close, rename. On failure the temporary
// file is removed and the destination is left as it was.
Result<void> commit_temp(Temp temp, const std::string& path);

// Writes `data` to `path` through a unique temporary name, sync and rename.
Result<void> write_atomic(const std::string& path, std::string_view data);

// The whole content of the file at `path`.
Result<std::string> read_all(const std::string& path);

std::string join(std::string_view a, std::string_view b);

}  // namespace tavrine::files
