// Starting the desktop's opener.
#include "app/desktop/opener.hpp"

#include <system_error>
#include <thread>

#include "engine/sys/process.hpp"

namespace tavrine::opener {

Result<void> open_address(std::string_view address, std::string_view program) {
  process::Spec spec;
  spec.program = std::string(program);
  spec.args = {std::string(address)};
  process::Child child = TRY(process::spawn(spec));
  // The opener may run as long as the browser it hands over to; it is collected by its own pid on
  // a thread of its own, so it never stays a zombie and no other child is reaped by mistake.
  try {
    std::thread([pid = child.pid] { (void)process::reap(pid); }).detach();
  } catch (const std::system_error&) {
    // Without a thread the opener is collected when this process ends.
  }
  return {};
}

}  // namespace tavrine::opener
