// The favourite mark of one item.
#include "app/commands/dispatch.hpp"

namespace tavrine::commands {

Result<std::string> set_favorite(Handler& h, const Request& r) {
  auto engine = TRY(state(h, r));
  int64_t id = TRY(arg_i64(r, "id"));
  bool value = TRY(arg_bool(r, "value"));
  TRY(engine->database.lock()->set_favorite(id, value));
  return std::string("null");
}

}  // namespace tavrine::commands
