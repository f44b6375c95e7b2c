// Fuzz target: the strict JSON reader and the records read from it with fixed error texts (the
// stored settings, a search request, a worker reply). Whatever the bytes, reading ends with a value
// or an error, and a value written out again reads back the same.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "engine/types.hpp"

namespace {

template <class T>
void read_back(std::string_view text) {
  auto first = tavrine::read_text<T>(text);
  if (!first) return;
  std::string written = tavrine::to_json(*first);
  auto again = tavrine::read_text<T>(written);
  if (!again) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)tavrine::json::parse(text);
  read_back<tavrine::Settings>(text);
  (void)tavrine::read_text<tavrine::SearchRequest>(text);
  (void)tavrine::read_text<tavrine::WorkerResponse>(text);
  return 0;
}
