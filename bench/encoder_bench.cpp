// Encoder speed: per image, the preprocessing (fit, Catmull-Rom resample, mean-colour canvas,
// tensor) and the image encoder's run; per query, the text encoder (tokenize, run, normalise); and
// the worker's loading with its 16 prompt encodings.
//
// Usage: encoder_bench [model folder] [runs, default 20]
// The model folder defaults to the fixture models of this build or of a sibling build.
// The fixture models are tiny, so with them the encoder figures are mostly the runtime's own cost
// per run; the preprocessing figures are the real ones. Point it at the real models to see both.

#include <sched.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "inference/encoders.hpp"

namespace {

using namespace tavrine;
using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

struct Stats {
  std::vector<double> samples;
  double median() {
    std::sort(samples.begin(), samples.end());
    return samples.empty() ? 0 : samples[samples.size() / 2];
  }
  double best() { return samples.empty() ? 0 : *std::min_element(samples.begin(), samples.end()); }
};

// Screenshot-like content: flat panels with noisy text-like rows, so the resampler sees edges.
std::vector<uint8_t> picture(uint32_t w, uint32_t h, unsigned seed) {
  std::vector<uint8_t> rgb(size_t{w} * h * 3);
  std::mt19937 random(seed);
  for (uint32_t y = 0; y < h; ++y)
    for (uint32_t x = 0; x < w; ++x) {
      uint8_t* p = rgb.data() + (size_t{y} * w + x) * 3;
      bool panel = x < w / 5;
      bool text = (y / 12) % 3 == 1 && (random() & 3) != 0;
      uint8_t base = panel ? 40 : 245;
      uint8_t ink = text ? static_cast<uint8_t>(panel ? 220 : 30) : base;
      p[0] = ink;
      p[1] = static_cast<uint8_t>(ink + (panel ? 5 : 0));
      p[2] = static_cast<uint8_t>(ink - (panel ? 0 : 10));
    }
  return rgb;
}

// The fixture models of this build, or of a sibling build that has them (a release build makes none).
std::string default_models() {
  auto build = std::filesystem::read_symlink("/proc/self/exe").parent_path().parent_path();
  for (const auto& candidate :
       {build / "models", build.parent_path() / "test" / "models", build.parent_path() / "dev" / "models"}) {
    if (std::filesystem::exists(candidate / "text.onnx")) return candidate.string();
  }
  return (build / "models").string();
}

}  // namespace

int main(int argc, char** argv) {
  std::string models = argc > 1 ? argv[1] : default_models();
  int runs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 20;

  cpu_set_t set;
  sched_getaffinity(0, sizeof set, &set);
  std::printf("cores: %u (usable by this process: %d); runtime intra-op threads: 2\n",
              std::thread::hardware_concurrency(), CPU_COUNT(&set));
  std::printf("models: %s; median and best of %d runs\n\n", models.c_str(), runs);

  auto start = Clock::now();
  auto loaded = Inference::load(models, WorkerRole::Index);
  if (!loaded) {
    std::fprintf(stderr, "cannot load the models: %s\n", full_text(loaded.error()).c_str());
    return 1;
  }
  const Inference& inference = *loaded;
  std::printf("loading (sessions, tokenizer, 16 prompt encodings): %.1f ms\n\n", ms_since(start));

  struct Size {
    const char* name;
    uint32_t w, h;
  };
  const Size sizes[] = {{"224x100 (no resample)", 224, 100}, {"1440x900", 1440, 900},
                        {"1920x1080", 1920, 1080},           {"1170x2532 phone", 1170, 2532},
                        {"2880x1800", 2880, 1800},           {"4032x3024 photo", 4032, 3024}};
  std::printf("%-24s %14s %14s %14s %14s\n", "image", "canvas ms", "tensor ms", "encoder ms", "embed ms");
  for (const auto& size : sizes) {
    auto rgb = picture(size.w, size.h, size.w);
    encoders::RgbView view{rgb.data(), size.w, size.h, size_t{size.w} * 3};
    Stats canvas, tensor, encoder, total;
    for (int r = 0; r < runs; ++r) {
      auto t0 = Clock::now();
      auto square = encoders::canvas(view);
      canvas.samples.push_back(ms_since(t0));
      auto t1 = Clock::now();
      auto values = encoders::pixel_values(square);
      tensor.samples.push_back(ms_since(t1));
      auto t2 = Clock::now();
      auto embedding = inference.embed_tensor(values);
      encoder.samples.push_back(ms_since(t2));
      if (!embedding) {
        std::fprintf(stderr, "encoder failed: %s\n", full_text(embedding.error()).c_str());
        return 1;
      }
      auto t3 = Clock::now();
      auto whole = inference.embed(view);
      total.samples.push_back(ms_since(t3));
      if (!whole || *whole != *embedding) {
        std::fprintf(stderr, "embed and its parts disagree\n");
        return 1;
      }
    }
    std::printf("%-24s %6.2f (%5.2f) %6.2f (%5.2f) %6.2f (%5.2f) %6.2f (%5.2f)\n", size.name, canvas.median(),
                canvas.best(), tensor.median(), tensor.best(), encoder.median(), encoder.best(), total.median(),
                total.best());
    std::fflush(stdout);
  }

  std::string long_query;
  for (int k = 0; k < 40; ++k) long_query += "receipt from the coffee shop ";
  const std::pair<const char*, std::string> queries[] = {
      {"one word", "cat"},
      {"short phrase", "a screenshot of an error dialog"},
      {"long (cut at 77)", long_query},
  };
  std::printf("\n%-24s %14s\n", "query", "text ms");
  for (const auto& [name, text] : queries) {
    Stats stats;
    for (int r = 0; r < runs; ++r) {
      auto t0 = Clock::now();
      auto embedding = inference.text_embedding(text);
      stats.samples.push_back(ms_since(t0));
      if (!embedding) {
        std::fprintf(stderr, "text encoder failed: %s\n", full_text(embedding.error()).c_str());
        return 1;
      }
    }
    std::printf("%-24s %6.2f (%5.2f)\n", name, stats.median(), stats.best());
  }
  return 0;
}
