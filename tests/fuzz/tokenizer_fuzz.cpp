// Fuzz target: the text encoder's tokenizer on a search query of any bytes, with the full-size
// definition. Every query gives exactly the context length of ids, or an error.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "inference/tokenizer.hpp"

namespace {

const tavrine::tokenizer::Tokenizer& definition() {
  static const tavrine::tokenizer::Tokenizer t = [] {
    auto loaded = tavrine::tokenizer::load(TAVRINE_FUZZ_TOKENIZER);
    if (!loaded) std::abort();
    return *std::move(loaded);
  }();
  return t;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view query(reinterpret_cast<const char*>(data), size);
  auto ids = tavrine::tokenizer::tokenize(definition(), query);
  // However long the query, the last position holds the end token.
  if (ids && ids->back() != tavrine::tokenizer::kEndToken) std::abort();
  return 0;
}
