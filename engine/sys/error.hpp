#pragma once
// Errors are values: a message plus the context sentences wrapped around it, innermost first.
// What a user sees is the outermost sentence; the full chain is kept for diagnostics.

#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tavrine {

struct Error {
  std::string message;
  std::vector<std::string> context;  // outermost last
  // The file a failed file operation was about; kept for diagnostics, never part of what a user
  // is shown, so the sentences stay the system's own.
  std::string path = {};
};

// The outcome of anything that can fail. Ignoring one is a compile-time warning: a failure must be
// handled, passed on, or dropped in so many words with a cast to void.
template <class T = void>
struct [[nodiscard]] Result : std::expected<T, Error> {
  using std::expected<T, Error>::expected;
  Result(std::expected<T, Error> e) : std::expected<T, Error>(std::move(e)) {}
};

inline std::unexpected<Error> fail(std::string message) { return std::unexpected(Error{std::move(message), {}}); }
inline std::unexpected<Error> fail(Error e) { return std::unexpected(std::move(e)); }

// Wraps a context sentence around an error.
inline Error wrap(Error e, std::string sentence) {
  e.context.push_back(std::move(sentence));
  return e;
}

// The text a command returns: the outermost sentence only.
inline const std::string& err_text(const Error& e) { return e.context.empty() ? e.message : e.context.back(); }

// Every sentence, outermost first, joined by ": ", and the file, when there is one, in parentheses.
std::string full_text(const Error& e);

// The system's message for an errno value, e.g. "No such file or directory (os error 2)".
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
