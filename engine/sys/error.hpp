#pragma once
// Errors are values: a message plus the context sentences wrapped around it, innermost first, and
// the kind of failure. What a user sees is the outermost sentence; the full chain is kept for
// diagnostics.
//
// The policy:
// - A failure that can be expected (a missing file, a full disk, bad input from the page or a file)
//   is a returned Error, passed on with TRY. Exceptions are only for what the language or a
//   library throws, and are caught where they arise.
// - Add context (TRY_CTX, wrap) where a caller knows something the failure does not: which step of
//   a longer task failed, in a sentence a user could act on. Do not repeat what the inner sentence
//   already says, and do not add context only to name a file: `path` holds that.
// - Decide what to do from the kind, never from the text: the sentences are for people and may
//   change. When a caller needs to tell a new case apart, add a kind here and set it where the
//   failure is made.
// - A failure may be dropped with a cast to void only where nothing could be done about it and
//   nothing depends on it: tidying up after another failure, best-effort notices, undoing a step
//   whose own failure is already being returned. Say why in a comment when it is not obvious.
// - A command answers with the outermost sentence (err_text); full_text is for logs and tests.

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tavrine {

// What kind of failure an error is, for the callers that act on it. Most failures are `Other`: a
// kind is added only when some caller decides something from it.
enum class ErrorKind {
  Other,
  NotFound,    // no such file or folder (ENOENT, ENOTDIR)
  NoSpace,     // the disk or the user's quota is full (ENOSPC, EDQUOT, the database's "full")
  Permission,  // not allowed (EACCES, EPERM, EROFS)
  Exists,      // something is already there (EEXIST)
};

struct Error {
  std::string message;
  std::vector<std::string> context;  // outermost last
  // The file a failed file operation was about; kept for diagnostics, never part of what a user
  // is shown, so the sentences stay the system's own.
  std::string path = {};
  // Kept through every context sentence wrapped around it.
  ErrorKind kind = ErrorKind::Other;
};

// The kind of a system error number.
ErrorKind kind_of_errno(int code);
// A kind's name as other processes read it ("no_space"), and back; an unknown name is none.
std::string_view kind_name(ErrorKind kind);
std::optional<ErrorKind> kind_named(std::string_view name);

// The outcome of anything that can fail. Ignoring one is a compile-time warning: a failure must be
// handled, passed on, or dropped in so many words with a cast to void.
template <class T = void>
struct [[nodiscard]] Result : std::expected<T, Error> {
  using std::expected<T, Error>::expected;
  Result(std::expected<T, Error> e) : std::expected<T, Error>(std::move(e)) {}
};

inline std::unexpected<Error> fail(std::string message) { return std::unexpected(Error{std::move(message), {}}); }
inline std::unexpected<Error> fail(Error e) { return std::unexpected(std::move(e)); }
inline std::unexpected<Error> fail(ErrorKind kind, std::string message) {
  return std::unexpected(Error{std::move(message), {}, {}, kind});
}

// Wraps a context sentence around an error; its kind and path stay as they were.
inline Error wrap(Error e, std::string sentence) {
  e.context.push_back(std::move(sentence));
  return e;
}

// The text a command returns: the outermost sentence only.
inline const std::string& err_text(const Error& e) { return e.context.empty() ? e.message : e.context.back(); }

// Every sentence, outermost first, joined by ": ", and the file, when there is one, in parentheses.
std::string full_text(const Error& e);

// The system's message for an errno value, e.g. "No such file or directory (os error 2)", with
// the kind of that errno.
Error os_error(int code);
// The same for an operation on the file at `path`, which the error names.
Error file_error(int code, std::string_view path);

}  // namespace tavrine

// Unwraps a Result or returns its error from the enclosing function. Nested uses shadow the
// inner temporary on purpose, hence the pragma.
#define TAVRINE_TRY_IMPL(on_error, ...)                                                                             \
  ({                                                                                                                \
    _Pragma("GCC diagnostic push") _Pragma("GCC diagnostic ignored \"-Wshadow\"") auto try_result_ = (__VA_ARGS__); \
    if (!try_result_) return std::unexpected(on_error(std::move(try_result_).error()));                             \
    _Pragma("GCC diagnostic pop") * std::move(try_result_);                                                         \
  })

#define TRY(...) TAVRINE_TRY_IMPL(, __VA_ARGS__)
// Like TRY, adding a context sentence to a failure.
#define TRY_CTX(sentence, ...) \
  TAVRINE_TRY_IMPL([&](::tavrine::Error e_) { return ::tavrine::wrap(std::move(e_), sentence); }, __VA_ARGS__)
