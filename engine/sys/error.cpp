#include "engine/sys/error.hpp"

#include <cstring>

namespace tavrine {

std::string full_text(const Error& e) {
  std::string out;
  for (auto it = e.context.rbegin(); it != e.context.rend(); ++it) {
    out += *it;
    out += ": ";
  }
  out += e.message;
  if (!e.path.empty()) out += " (" + e.path + ")";
  return out;
}

Error os_error(int code) {
  char buf[256];
  // The GNU strerror_r returns a pointer that may or may not be buf.
  const char* text = strerror_r(code, buf, sizeof buf);
  return Error{std::string(text) + " (os error " + std::to_string(code) + ")", {}};
}

Error file_error(int code, std::string_view path) {
  Error e = os_error(code);
  e.path = path;
  return e;
}

}  // namespace tavrine
