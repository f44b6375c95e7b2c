// The collection commands: making, renaming and deleting collections, listing them and the ones
// an item belongs to, and putting an item into one or taking it out.
#include "app/commands/dispatch.hpp"

namespace tavrine::commands {

namespace {

// The success answer of the commands here that yield no value. It has to be JSON text, because
// answer_of passes a string result on unchanged.
const std::string kNull = "null";

}  // namespace

Result<std::string> create_collection(Handler& h, const Request& r) {
  auto engine = TRY(state(h, r));
  std::string name = TRY(arg_string(r, "name"));
  TRY(engine->database.lock()->create_collection(name));
  return std::string("null");
}

Result<std::string> rename_collection(Handler& h, const Request& r) {
  // Engine and arguments are read before the database lock is asked for, so a call with a bad id
  // or name fails without waiting for it.
  auto engine = TRY(state(h, r));
  int64_t id = TRY(arg_i64(r, "id"));
  std::string name = TRY(arg_string(r, "name"));
  TRY(engine->database.lock()->rename_collection(id, name));
  return kNull;
}

Result<std::string> delete_collection(Handler& h, const Request& r) {
  auto engine = TRY(state(h, r));
  int64_t id = TRY(arg_i64(r, "id"));
  TRY(engine->database.lock()->delete_collection(id));
  return kNull;
}

Result<std::string> collections(Handler& h, const Request& r) {
  auto engine = TRY(state(h, r));
  // The inner TRY stops when no reader can be had, the outer one when the query fails. Writes in
  // this family go through database.lock() instead. An empty list answers "[]".
  return json_array(TRY(TRY(engine->read(engine->reading))->collections()));
}

Result<std::string> collections_of(Handler& h, const Request& r) {
  auto engine = TRY(state(h, r));
  int64_t id = TRY(arg_i64(r, "id"));
  return json_array(TRY(TRY(engine->read(engine->reading))->collections_of(id)));
}

Result<std::string> collect(Handler& h, const Request& r) {
  auto engine = TRY(state(h, r));
  // The order of the two reads decides the error: a call lacking both keys is told about "id",
  // never about "collection".
  int64_t id = TRY(arg_i64(r, "id"));
  int64_t collection = TRY(arg_i64(r, "collection"));
  TRY(engine->database.lock()->collect(id, collection));
  return kNull;
}

Result<std::string> uncollect(Handler& h, const Request& r) {
  auto engine = TRY(state(h, r));
  int64_t id = TRY(arg_i64(r, "id"));
  int64_t collection = TRY(arg_i64(r, "collection"));
  TRY(engine->database.lock()->uncollect(id, collection));
  return std::string("null");
}

}  // namespace tavrine::commands
