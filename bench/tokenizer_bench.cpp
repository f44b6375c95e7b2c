// Tokenizer costs: loading the full-size tokenizer.json (once per worker start) and encoding a
// typical search query. The definition comes from TAVRINE_TOKENIZER, else the one the test build
// makes (fixtures/clip-tokenizer.json in the build folder).

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <thread>

#include "engine/sys/files.hpp"
#include "inference/tokenizer.hpp"

namespace {

std::string definition_path() {
  if (const char* p = std::getenv("TAVRINE_TOKENIZER"); p && *p) return p;
  return TAVRINE_BUILD_DIR "/fixtures/clip-tokenizer.json";
}

void BM_Load(benchmark::State& state) {
  auto text = tavrine::files::read_all(definition_path());
  if (!text) {
    state.SkipWithError(("cannot read " + definition_path()).c_str());
    return;
  }
  for (auto _ : state) {
    auto t = tavrine::tokenizer::parse(*text);
    if (!t) state.SkipWithError(tavrine::full_text(t.error()).c_str());
    benchmark::DoNotOptimize(t);
  }
  state.SetLabel(std::to_string(text->size()) + " bytes, " + std::to_string(std::thread::hardware_concurrency()) +
                 " cores");
}
BENCHMARK(BM_Load)->Unit(benchmark::kMillisecond);

void BM_Tokenize(benchmark::State& state) {
  auto t = tavrine::tokenizer::load(definition_path());
  if (!t) {
    state.SkipWithError(tavrine::full_text(t.error()).c_str());
    return;
  }
  for (auto _ : state)
    benchmark::DoNotOptimize(tavrine::tokenizer::tokenize(*t, "Error: cannot find symbol in Main.java"));
}
BENCHMARK(BM_Tokenize)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
