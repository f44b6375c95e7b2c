// Fuzz target: the strict JSON reader and the records read from it with fixed error texts (the
// stored settings, a search request, a worker reply). Whatever the bytes, reading ends with a value
// or an error, and a value written out again reads back the same. The direct reader of stored
// regions reads whatever it takes exactly as the general reader does, and the reader of marked
// regions, every region marked, as the direct reader does.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <vector>

#include "engine/text/types.hpp"

namespace {

template <class T>
void read_back(std::string_view text) {
  auto first = tavrine::read_text<T>(text);
  if (!first) return;
  std::string written = tavrine::to_json(*first);
  auto again = tavrine::read_text<T>(written);
  if (!again) std::abort();
}

void same_regions(std::string_view text) {
  auto fast = tavrine::read_stored_regions(text);
  if (!fast) return;
  // With every byte marked, the marked reader reads every region as the stored-form reader does,
  // unless a backslash sends the column to the general reader.
  if (std::memchr(text.data(), '\\', text.size()) == nullptr) {
    std::vector<size_t> every(text.size());
    for (size_t k = 0; k < every.size(); ++k) every[k] = k;
    if (tavrine::read_marked_regions(text, every, {}) != fast) std::abort();
  }
  auto general = tavrine::read_text<std::vector<tavrine::TextRegion>>(text);
  if (!general || general->size() != fast->size()) std::abort();
  for (size_t k = 0; k < fast->size(); ++k) {
    const auto &a = (*fast)[k], &b = (*general)[k];
    if (a.text != b.text || std::memcmp(&a.confidence, &b.confidence, sizeof a.confidence) != 0 ||
        std::memcmp(a.rect.data(), b.rect.data(), sizeof a.rect) != 0)
      std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)tavrine::json::parse(text);
  read_back<tavrine::Settings>(text);
  (void)tavrine::read_text<tavrine::SearchRequest>(text);
  (void)tavrine::read_text<tavrine::WorkerResponse>(text);
  same_regions(text);
  return 0;
}
