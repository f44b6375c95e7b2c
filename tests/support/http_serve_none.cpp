// The HTTP mode in builds without the embedded page (the sanitizer build): it refuses to start.

#include "tests/support/http_serve.hpp"

namespace tavrine::http_serve {

Result<Listener> listen_local(uint16_t) { return fail("This build has no page to serve"); }

std::string origin_of(const Listener& listener) { return "http://127.0.0.1:" + std::to_string(listener.port); }

std::unique_ptr<Server> start(Listener, commands::Handler&, FakeShell&, std::mutex&, std::optional<std::string>) {
  return nullptr;
}

void stop(Server&) {}

}  // namespace tavrine::http_serve
