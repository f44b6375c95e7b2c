// Fuzz target: one request line as the recognition worker reads it from its standard input. Any
// line is either a request or an error, and a request written out again reads back equal.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "engine/text/types.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view line(reinterpret_cast<const char*>(data), size);
  auto request = tavrine::read_text<tavrine::WorkerRequest>(line);
  if (!request) return 0;
  auto again = tavrine::read_text<tavrine::WorkerRequest>(tavrine::to_json(*request));
  if (!again || !(*again == *request)) std::abort();
  return 0;
}
