// Starting the desktop's opener.
#include "app/desktop/opener.hpp"

namespace tavrine::opener {

Result<void> open_address(const sys::Env& env, std::string_view address, std::string_view program) {
  process::Spec spec;
  spec.program = std::string(program);
  spec.args = {std::string(address)};
  return env.start_detached(spec);
}

}  // namespace tavrine::opener
