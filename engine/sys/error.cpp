/*
 * Turns system error numbers into Errors, and Errors and their kinds into text. file_error builds
 * on os_error, which takes its kind from kind_of_errno; one table serves kind names in both
 * directions.
 */
#include "engine/sys/error.hpp"

#include <cerrno>
#include <cstring>

namespace tavrine {

std::string full_text(const Error& e) {
  std::string out;
  // wrap appends, so walking backwards puts the newest sentence first: "m" wrapped in "a", then
  // "b", gives "b: a: m".
  for (auto it = e.context.rbegin(); it != e.context.rend(); ++it) {
    out += *it;
    out += ": ";
  }
  out += e.message;
  if (!e.path.empty()) out += " (" + e.path + ")";
  return out;
}

namespace {

// A new ErrorKind needs a row here, or kind_name reports it as "other" and kind_named cannot read
// it back.
constexpr std::pair<ErrorKind, std::string_view> kKindNames[] = {
    {ErrorKind::Other, "other"},           {ErrorKind::NotFound, "not_found"}, {ErrorKind::NoSpace, "no_space"},
    {ErrorKind::Permission, "permission"}, {ErrorKind::Exists, "exists"},
};

}  // namespace

ErrorKind kind_of_errno(int code) {
  switch (code) {
    case ENOENT:
    case ENOTDIR:
      return ErrorKind::NotFound;
    case ENOSPC:
    case EDQUOT:
      return ErrorKind::NoSpace;
    case EACCES:
    case EPERM:
    case EROFS:
      return ErrorKind::Permission;
    case EEXIST:
      return ErrorKind::Exists;
    default:
      return ErrorKind::Other;
  }
}

std::string_view kind_name(ErrorKind kind) {
  for (const auto& [k, name] : kKindNames)
    if (k == kind) return name;
  return "other";
}

std::optional<ErrorKind> kind_named(std::string_view name) {
  for (const auto& [k, n] : kKindNames)
    if (n == name) return k;
  return std::nullopt;
}

Error os_error(int code) {
  char buf[256];
  // The GNU strerror_r returns a pointer that may or may not be buf.
  const char* text = strerror_r(code, buf, sizeof buf);
  // Copies the text while buf, where it may lie, still exists.
  return Error{std::string(text) + " (os error " + std::to_string(code) + ")", {}, {}, kind_of_errno(code)};
}

Error file_error(int code, std::string_view path) {
  Error e = os_error(code);
  e.path = path;
  return e;
}

}  // namespace tavrine
