// Thumbnails per second from typical screenshot PNGs and photo JPEGs, next to libvips's own
// command-line thumbnailer making the same 480 x 360 JPEGs from the same files in the same run.
// Usage: thumbnails_bench [count per kind, default 12]

#include <sys/wait.h>
#include <unistd.h>
#include <vips/vips.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "engine/media/images.hpp"
#include "engine/media/native.hpp"

namespace {

using namespace tavrine;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// libvips calls return 0 on success and leave their message in a shared error buffer otherwise.
// Exiting here lets callers use output images without testing them.
void check(int rc, const char* what) {
  if (rc != 0) {
    std::fprintf(stderr, "%s failed: %s\n", what, vips_error_buffer());
    std::exit(1);
  }
}

// A screenshot-like PNG: a flat background, panels, and rows of small dark "glyph" blocks.
void make_screenshot(const std::string& path, int w, int h, std::mt19937& rng) {
  VipsImage* img = nullptr;
  check(vips_black(&img, w, h, "bands", 3, nullptr), "black");
  VipsImage* t = nullptr;
  // Black pixels are 0, so 0 * 1.0 + 246 gives a light grey page. The result is floating point,
  // hence the cast back to 8 bits.
  check(vips_linear1(img, &t, 1.0, 246.0, nullptr), "linear");
  // The new image holds its own reference to its input, so ours can go now and img can be reused
  // for the cast result.
  g_object_unref(img);
  check(vips_cast_uchar(t, &img, nullptr), "cast");
  g_object_unref(t);
  std::uniform_int_distribution<int> colour(0, 255);
  // Paints straight into img, so later rectangles cover earlier ones: sidebar, then panels, then
  // glyphs.
  auto rect = [&](int x, int y, int rw, int rh, double r, double g, double b) {
    double ink[3] = {r, g, b};
    check(vips_draw_rect(img, ink, 3, x, y, rw, rh, "fill", TRUE, nullptr), "draw_rect");
  };
  rect(0, 0, w / 5, h, 230, 232, 236);  // sidebar
  for (int p = 0; p < 6; ++p)
    rect(w / 5 + 20 + p * 30, 40 + p * 50, w / 2, h / 6, colour(rng), colour(rng), colour(rng));
  // Glyphs scale with height: 900 gives 7 pixels, with rows 21 apart and columns 10 apart; 1800
  // gives 15, 45 and 22. About one position in five stays empty, like gaps between words.
  int glyph = std::max(4, h / 120);
  for (int y = 60; y + glyph < h; y += glyph * 3)
    for (int x = w / 5 + 30; x + glyph < w - 30; x += glyph + glyph / 2)
      if (rng() % 5) rect(x, y, glyph, glyph + static_cast<int>(rng() % 3), 30, 30, 40);
  check(vips_pngsave(img, path.c_str(), "compression", 6, nullptr), "pngsave");
  g_object_unref(img);
}

// A photo-like JPEG: smooth gradients with grain, 4:2:0 at quality 90, as cameras write them.
void make_photo(const std::string& path, int w, int h, int seed) {
  VipsImage *noise = nullptr, *blur = nullptr, *grad = nullptr, *sum = nullptr, *cast = nullptr;
  check(vips_gaussnoise(&noise, w, h, "mean", 128.0, "sigma", 60.0, "seed", seed, nullptr), "gaussnoise");
  check(vips_gaussblur(noise, &blur, 3.0, nullptr), "gaussblur");
  // Each pixel of this image holds its own x and y, so band 0 is a left-to-right ramp.
  check(vips_xyz(&grad, w, h, nullptr), "xyz");
  VipsImage* gx = nullptr;
  check(vips_extract_band(grad, &gx, 0, nullptr), "band");
  VipsImage* scaled = nullptr;
  // Scales the ramp to run from 0 to just under 100 at any width. Added to noise centred on 128,
  // it brightens from about 128 to about 228, mostly within 8 bits.
  check(vips_linear1(gx, &scaled, 100.0 / w, 0.0, nullptr), "linear");
  check(vips_add(blur, scaled, &sum, nullptr), "add");
  VipsImage* three = nullptr;
  // Red and blue get the ramp and green does not, so the tint shifts across the picture. The array
  // only borrows its pointers; sum and blur are still released once each below.
  VipsImage* parts[3] = {sum, blur, sum};
  check(vips_bandjoin(parts, &three, 3, nullptr), "bandjoin");
  check(vips_cast_uchar(three, &cast, nullptr), "cast");
  check(vips_jpegsave(cast, path.c_str(), "Q", 90, nullptr), "jpegsave");
  for (VipsImage* i : {noise, blur, grad, gx, scaled, sum, three, cast}) g_object_unref(i);
}

struct Kind {
  const char* name;
  std::vector<std::string> files;
};

double ours(const std::vector<std::string>& files, const std::string& out, unsigned threads) {
  // Workers claim the next index from this shared counter, so a slow file holds up only one
  // thread. Each worker overshoots once at the end, which the bounds test absorbs.
  std::atomic<size_t> next{0};
  std::atomic<bool> failed{false};
  auto start = Clock::now();
  std::vector<std::thread> pool;
  for (unsigned t = 0; t < threads; ++t)
    pool.emplace_back([&] {
      for (size_t i; (i = next++) < files.size();) {
        auto r = library::thumbnail(files[i], out + "/" + std::to_string(i) + ".jpg");
        if (!r) {
          std::fprintf(stderr, "thumbnail %s: %s\n", files[i].c_str(), err_text(r.error()).c_str());
          failed = true;
        }
      }
    });
  for (auto& t : pool) t.join();
  // Tested after the join, so each failing file has been reported, and a run with failures yields
  // no timing.
  if (failed) std::exit(1);
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// One vipsthumbnail process per worker, each given its share of the files.
double vips_tool(const std::vector<std::string>& files, const std::string& out, unsigned processes) {
  auto start = Clock::now();
  std::vector<pid_t> pids;
  for (unsigned p = 0; p < processes; ++p) {
    // The exclamation mark forces the exact size; without it a 1440x900 input would keep its shape
    // and come out 480x300. The tool replaces %s with the input's base name.
    std::vector<std::string> args = {"vipsthumbnail", "-s", "480x360!", "-o", out + "/%s.jpg[Q=80,strip]"};
    // Deals files out by stride: with 12 files and 5 processes, the first takes 0, 5 and 10 and
    // the last takes 4 and 9.
    for (size_t i = p; i < files.size(); i += processes) args.push_back(files[i]);
    // Five arguments means no file was dealt, which happens when processes outnumber files.
    if (args.size() == 5) continue;
    pid_t pid = fork();
    if (pid == 0) {
      std::vector<char*> argv;
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      execvp("vipsthumbnail", argv.data());
      // Reached only if exec fails. _exit skips the exit handlers and stdio buffers copied from
      // the parent, and 127 makes the wait loop report failure.
      _exit(127);
    }
    pids.push_back(pid);
  }
  for (pid_t pid : pids) {
    int status = 0;
    waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      std::fprintf(stderr, "vipsthumbnail failed (status %d); is libvips-tools installed?\n", status);
      std::exit(1);
    }
  }
  return std::chrono::duration<double>(Clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  int count = argc > 1 ? std::atoi(argv[1]) : 12;
  // atoi gives 0 for text that is not a number, so that also falls back to 12.
  if (count < 1) count = 12;
  if (!native::start_vips()) return 1;
  // hardware_concurrency may return 0 when the count is unknown.
  unsigned cores = std::max(1u, std::thread::hardware_concurrency());

  fs::path dir = fs::temp_directory_path() / ("tavrine-thumbs-" + std::to_string(getpid()));
  fs::create_directories(dir / "in");
  // A fixed seed keeps the screenshots the same from run to run, so results can be compared.
  std::mt19937 rng(42);
  std::vector<Kind> kinds = {
      {"screenshot PNG 1440x900", {}}, {"screenshot PNG 2880x1800", {}}, {"photo JPEG 4032x3024", {}}};
  for (int i = 0; i < count; ++i) {
    std::string base = (dir / "in").string() + "/";
    kinds[0].files.push_back(base + "small" + std::to_string(i) + ".png");
    make_screenshot(kinds[0].files.back(), 1440, 900, rng);
    kinds[1].files.push_back(base + "retina" + std::to_string(i) + ".png");
    make_screenshot(kinds[1].files.back(), 2880, 1800, rng);
    kinds[2].files.push_back(base + "photo" + std::to_string(i) + ".jpg");
    make_photo(kinds[2].files.back(), 4032, 3024, i + 1);
  }

  std::printf("cores: %u\n", cores);
  std::printf("%d files a kind; thumbnails/s (ours fsyncs every file, vipsthumbnail does not)\n", count);
  std::printf("%-26s %12s %12s %14s %14s\n", "kind", "ours 1 thr", "vips 1 proc",
              "ours "
              "all thr",
              "vips all proc");
  for (const Kind& kind : kinds) {
    // Empties the output directory before each run, so no run overwrites files left by another. It
    // is evaluated before the call, outside the timed span.
    auto fresh = [&](const char* name) {
      fs::path out = dir / name;
      fs::remove_all(out);
      fs::create_directories(out);
      return out.string();
    };
    double o1 = ours(kind.files, fresh("ours1"), 1);
    double v1 = vips_tool(kind.files, fresh("vips1"), 1);
    double on = ours(kind.files, fresh("oursn"), cores);
    double vn = vips_tool(kind.files, fresh("vipsn"), cores);
    // Files divided by wall-clock seconds: 12 files in 0.5 s print as 24.0.
    double n = static_cast<double>(kind.files.size());
    std::printf("%-26s %12.1f %12.1f %14.1f %14.1f\n", kind.name, n / o1, n / v1, n / on, n / vn);
  }
  fs::remove_all(dir);
  return 0;
}
