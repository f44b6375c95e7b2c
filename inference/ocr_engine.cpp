// One text recognition over Tesseract, with warm engines kept per language set.

#include <fcntl.h>
#include <omp.h>
#include <tesseract/baseapi.h>
#include <tesseract/resultiterator.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

#include "inference/ocr.hpp"

namespace tavrine::ocr {

namespace {

using Api = tesseract::TessBaseAPI;

// Parts of a page whose mean luminance lies below this are read as light text on a dark ground.
constexpr uint32_t kDarkMean = 128;

std::mutex engines_mutex;
// Idle engines by tessdata folder and languages. Never destroyed: Tesseract's own caches are
// static too, and engines ended after them at exit would hand memory back to a freed cache.
auto& idle_engines = *new std::map<std::string, std::vector<std::unique_ptr<Api>>>;
size_t started = 0;

// Tesseract and its image library print diagnostics of their own, and in the worker standard
// output carries nothing but reply lines. While any recognition runs, standard output points at
// standard error; the count keeps overlapping calls on other threads from restoring it too early.
std::mutex stdout_mutex;
int stdout_users = 0;
int saved_stdout = -1;

struct StdoutToStderr {
  StdoutToStderr() {
    std::lock_guard lock(stdout_mutex);
    if (stdout_users++ > 0) return;
    std::fflush(stdout);
    saved_stdout = fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
    if (saved_stdout >= 0 && dup2(STDERR_FILENO, STDOUT_FILENO) < 0) {
      close(saved_stdout);
      saved_stdout = -1;
    }
  }
  ~StdoutToStderr() {
    std::lock_guard lock(stdout_mutex);
    if (--stdout_users > 0) return;
    std::fflush(stdout);
    if (saved_stdout >= 0) {
      dup2(saved_stdout, STDOUT_FILENO);
      close(saved_stdout);
      saved_stdout = -1;
    }
  }
  StdoutToStderr(const StdoutToStderr&) = delete;
  StdoutToStderr& operator=(const StdoutToStderr&) = delete;
};

// Tesseract parallelises its network with OpenMP. Beside the model runtime's own threads that
// oversubscribes the cores badly, and one thread per worker is the faster setting. The OpenMP
// runtime reads OMP_THREAD_LIMIT only when it is loaded, before any code of ours runs, so the
// limit is set here instead: no nested team may start from the calling thread. The setting is
// per thread, hence made before every call.
void single_threaded() { omp_set_max_active_levels(0); }

Result<std::unique_ptr<Api>> start_engine(const std::string& tessdata, const std::string& codes) {
  auto api = std::make_unique<Api>();
  // Set before the packs load, so that loading messages are silenced too. The inversion pass
  // reads every weak line a second time; dark parts of a page are inverted up front instead.
  std::vector<std::string> names = {"debug_file", "tessedit_do_invert"};
  std::vector<std::string> values = {"/dev/null", "0"};
  if (api->Init(tessdata.c_str(), codes.c_str(), tesseract::OEM_LSTM_ONLY, nullptr, 0, &names, &values, false) != 0)
    return fail("Text recognition failed: could not load the language packs " + codes + " from " + tessdata);
  {
    std::lock_guard lock(engines_mutex);
    ++started;
  }
  return api;
}

std::unique_ptr<Api> take_idle(const std::string& key) {
  std::lock_guard lock(engines_mutex);
  auto it = idle_engines.find(key);
  if (it == idle_engines.end() || it->second.empty()) return nullptr;
  auto api = std::move(it->second.back());
  it->second.pop_back();
  return api;
}

void put_idle(const std::string& key, std::unique_ptr<Api> api) {
  std::lock_guard lock(engines_mutex);
  idle_engines[key].push_back(std::move(api));
}

// Luminance (BT.601 weights) of every pixel, with every dark part of the page inverted, so that
// all text is dark on light, as the recogniser reads best; this replaces Tesseract's own pass that
// reads weak lines a second time inverted, which costs a large share of the time on dark pages
// and on photos. Polarity is decided per cell of a coarse grid from the mean luminance around it,
// over a window several text lines tall, so a dark sidebar or code block on a light page turns
// light while the text on the light part stays as it is.
std::vector<uint8_t> grey_for_recognition(const Pixels& image) {
  const uint32_t w = image.width, h = image.height;
  const uint32_t cell = std::max<uint32_t>(8, std::min(w, h) / 100);
  const uint32_t cols = (w + cell - 1) / cell, rows = (h + cell - 1) / cell;
  // Sums over the cells, as a summed-area table with a zero first row and column.
  std::vector<uint64_t> table(size_t(cols + 1) * (rows + 1), 0);
  auto at = [&](uint32_t cx, uint32_t cy) -> uint64_t& { return table[size_t(cy) * (cols + 1) + cx]; };

  std::vector<uint8_t> grey(size_t(w) * h);
  uint8_t* out = grey.data();
  for (uint32_t y = 0; y < h; ++y) {
    const uint8_t* px = image.data + size_t(y) * image.stride;
    uint64_t* sums = &at(1, y / cell + 1);
    for (uint32_t x = 0; x < w; ++x, px += image.channels) {
      auto luma = static_cast<uint8_t>((77u * px[0] + 150u * px[1] + 29u * px[2] + 128u) >> 8);
      *out++ = luma;
      sums[x / cell] += luma;
    }
  }
  for (uint32_t cy = 1; cy <= rows; ++cy)
    for (uint32_t cx = 1; cx <= cols; ++cx) at(cx, cy) += at(cx - 1, cy) + at(cx, cy - 1) - at(cx - 1, cy - 1);

  constexpr uint32_t reach = 4;  // cells on each side of the window's centre cell
  std::vector<uint8_t> dark(size_t(cols) * rows);
  for (uint32_t cy = 0; cy < rows; ++cy)
    for (uint32_t cx = 0; cx < cols; ++cx) {
      uint32_t x0 = cx > reach ? cx - reach : 0, x1 = std::min(cols, cx + reach + 1);
      uint32_t y0 = cy > reach ? cy - reach : 0, y1 = std::min(rows, cy + reach + 1);
      uint64_t sum = at(x1, y1) - at(x0, y1) - at(x1, y0) + at(x0, y0);
      uint64_t pixels = uint64_t(std::min(w, x1 * cell) - x0 * cell) * (std::min(h, y1 * cell) - y0 * cell);
      dark[size_t(cy) * cols + cx] = sum < kDarkMean * pixels;
    }
  for (uint32_t y = 0; y < h; ++y) {
    const uint8_t* flags = &dark[size_t(y / cell) * cols];
    uint8_t* row = &grey[size_t(y) * w];
    for (uint32_t x = 0; x < w; ++x)
      if (flags[x / cell]) row[x] = static_cast<uint8_t>(255 - row[x]);
  }
  return grey;
}

// The lines of the current results, in the recogniser's reading order. Tesseract measures from the
// top-left of the image it was given, which lies at (dx, dy) on the page, in pixels; the boxes are
// handed on normalised to the page with their origin at the bottom-left, as the region filter expects.
std::vector<Observation> read_lines(Api& api, uint32_t width, uint32_t height, int dx = 0, int dy = 0) {
  std::vector<Observation> lines;
  std::unique_ptr<tesseract::ResultIterator> it(api.GetIterator());
  if (!it) return lines;
  const auto level = tesseract::RIL_TEXTLINE;
  double w = width, h = height;
  do {
    if (it->Empty(level)) continue;
    std::unique_ptr<char[]> text(it->GetUTF8Text(level));
    int left = 0, top = 0, right = 0, bottom = 0;
    if (!text || !it->BoundingBox(level, &left, &top, &right, &bottom)) continue;
    Observation line;
    line.text = text.get();
    line.confidence = std::clamp(it->Confidence(level) / 100.0f, 0.0f, 1.0f);
    line.x = (left + dx) / w;
    line.y = (h - (bottom + dy)) / h;
    line.width = (right - left) / w;
    line.height = (bottom - top) / h;
    lines.push_back(std::move(line));
  } while (it->Next(level));
  return lines;
}

// One text line of the layout: its box and the column ranges of its words, in page pixels.
struct LayoutLine {
  int left, top, right, bottom;
  std::vector<std::pair<int, int>> words;
};

// The text lines the layout analysis finds, in its reading order. No iterator means an empty page:
// the image was set just before, and a missing image is the only other cause.
std::vector<LayoutLine> layout_lines(Api& api) {
  std::vector<LayoutLine> lines;
  std::unique_ptr<tesseract::PageIterator> it(api.AnalyseLayout());
  if (!it) return lines;
  bool in_line = false;  // whether the current word belongs to the last line kept
  do {
    if (it->IsAtBeginningOf(tesseract::RIL_TEXTLINE)) {
      LayoutLine line{};
      in_line = PTIsTextType(it->BlockType()) && !it->Empty(tesseract::RIL_TEXTLINE) &&
                it->BoundingBox(tesseract::RIL_TEXTLINE, &line.left, &line.top, &line.right, &line.bottom) &&
                line.right > line.left && line.bottom > line.top;
      if (in_line) lines.push_back(std::move(line));
    }
    int left = 0, top = 0, right = 0, bottom = 0;
    if (in_line && it->BoundingBox(tesseract::RIL_WORD, &left, &top, &right, &bottom))
      lines.back().words.emplace_back(left, right);
  } while (it->Next(tesseract::RIL_WORD));
  return lines;
}

// Reads one line of the page: its box with a margin of a quarter of its height, so that strokes the
// layout box cut off are seen, read as a single line. Columns between the words of the line are
// painted over with the crop's most common shade: the layout took out what stands there (a
// panel's edge, a rule), and the line reader would read it as a bar. Lines found in the crop come
// back in page coordinates, joined into one observation.
bool read_line(Api& api, const std::vector<uint8_t>& grey, const LayoutLine& line, uint32_t width, uint32_t height,
               std::vector<uint8_t>& crop, Observation& out) {
  int margin = std::max(2, (line.bottom - line.top) / 4);
  int left = std::max(0, line.left - margin), top = std::max(0, line.top - margin);
  int right = std::min<int>(int(width), line.right + margin), bottom = std::min<int>(int(height), line.bottom + margin);
  const int cw = right - left, ch = bottom - top;
  crop.resize(size_t(cw) * ch);
  uint32_t counts[256] = {};
  for (int y = 0; y < ch; ++y) {
    const uint8_t* src = &grey[size_t(top + y) * width + left];
    std::copy(src, src + cw, &crop[size_t(y) * cw]);
    for (int x = 0; x < cw; ++x) ++counts[src[x]];
  }
  auto ground = uint8_t(std::max_element(counts, counts + 256) - counts);
  std::vector<char> keep(size_t(cw), 0);
  for (auto [from, to] : line.words)
    for (int x = std::max(0, from - margin - left); x < std::min(cw, to + margin - left); ++x) keep[size_t(x)] = 1;
  for (int y = 0; y < ch; ++y)
    for (int x = 0; x < cw; ++x)
      if (!keep[size_t(x)]) crop[size_t(y) * cw + x] = ground;

  api.SetPageSegMode(tesseract::PSM_SINGLE_LINE);
  api.SetImage(crop.data(), cw, ch, 1, cw);
  if (api.Recognize(nullptr) != 0) return false;
  auto found = read_lines(api, width, height, left, top);
  api.Clear();
  Observation joined;
  if (!found.empty()) {
    double x0 = 1, y0 = 1, x1 = 0, y1 = 0;
    for (const auto& part : found) {
      if (!joined.text.empty() && joined.text.back() == '\n') joined.text.back() = ' ';
      joined.text += part.text;
      joined.confidence += part.confidence / float(found.size());
      x0 = std::min(x0, part.x), y0 = std::min(y0, part.y);
      x1 = std::max(x1, part.x + part.width), y1 = std::max(y1, part.y + part.height);
    }
    joined.x = x0, joined.y = y0, joined.width = x1 - x0, joined.height = y1 - y0;
  }
  out = std::move(joined);
  return true;
}

// A warm engine for this call: an idle one, or a new one. Engines taken for one recognition go back
// together after it, or are dropped together after a failure.
Result<std::unique_ptr<Api>> take_engine(const std::string& key, const std::string& tessdata,
                                         const std::string& codes) {
  if (auto api = take_idle(key)) return api;
  return start_engine(tessdata, codes);
}

}  // namespace

size_t engines_started() {
  std::lock_guard lock(engines_mutex);
  return started;
}

size_t default_engines() {
  unsigned cores = std::thread::hardware_concurrency();
  return std::clamp<size_t>(cores > 2 ? cores - 2 : 1, 1, 4);
}

Result<std::vector<TextRegion>> recognize_once(const Pixels& image, const std::vector<std::string>& languages,
                                               const std::string& tessdata, size_t engines) {
  if (image.width == 0 || image.height == 0) return fail("Could not create image for text recognition");
  if (!image.data || (image.channels != 3 && image.channels != 4) ||
      image.stride < static_cast<size_t>(image.width) * image.channels)
    return fail("Could not wrap image pixels");
  // Tesseract keeps coordinates in 16-bit integers.
  if (image.width > 32767 || image.height > 32767) return fail("Could not create image for text recognition");

  auto codes = TRY(tesseract_languages(languages, tessdata));
  std::string key = tessdata + '\n' + codes;
  auto grey = grey_for_recognition(image);
  const uint32_t width = image.width, height = image.height;
  const auto unreadable = "Text recognition failed: the recogniser could not read the image";

  StdoutToStderr quiet;
  single_threaded();
  auto api = TRY(take_engine(key, tessdata, codes));
  api->SetPageSegMode(tesseract::PSM_AUTO);
  api->SetImage(grey.data(), static_cast<int>(width), static_cast<int>(height), 1, static_cast<int>(width));

  if (engines <= 1) {
    // The engine is dropped with its state on failure, so that the retry starts from a fresh one.
    if (api->Recognize(nullptr) != 0) return fail(unreadable);
    auto lines = read_lines(*api, width, height);
    api->Clear();
    put_idle(key, std::move(api));
    return regions_from(lines);
  }

  // Reading the lines takes most of the time, and each line reads on its own: one engine finds the
  // lines of the whole page, then a few engines read them, each on a thread of its own that takes
  // the next unread line, and the results keep the layout's order.
  auto boxes = layout_lines(*api);
  std::vector<Observation> lines(boxes.size());
  std::vector<char> read(boxes.size(), 0);
  size_t helpers = std::min(engines, std::max<size_t>(boxes.size(), 1)) - 1;
  std::vector<std::unique_ptr<Api>> pool;
  pool.push_back(std::move(api));
  pool.resize(helpers + 1);
  std::atomic<size_t> next{0};
  std::atomic<bool> failed{false};
  std::mutex error_mutex;
  std::optional<Error> error;

  auto work = [&](size_t slot) {
    try {
      // Each thread that runs an engine keeps OpenMP from starting teams of its own.
      single_threaded();
      if (!pool[slot]) {
        auto started_engine = take_engine(key, tessdata, codes);
        if (!started_engine) {
          std::lock_guard lock(error_mutex);
          if (!error) error = started_engine.error();
          failed = true;
          return;
        }
        pool[slot] = std::move(*started_engine);
      }
      std::vector<uint8_t> crop;
      while (!failed) {
        size_t i = next++;
        if (i >= boxes.size()) break;
        if (!read_line(*pool[slot], grey, boxes[i], width, height, crop, lines[i])) {
          failed = true;
          return;
        }
        read[i] = 1;
      }
    } catch (...) {
      failed = true;
    }
  };
  {
    std::vector<std::jthread> threads;
    threads.reserve(helpers);
    try {
      for (size_t slot = 1; slot <= helpers; ++slot) threads.emplace_back(work, slot);
    } catch (const std::system_error&) {
      // No thread to be had: the threads started, and this one, read the lines.
    }
    work(0);
  }
  if (failed) {
    if (error) return std::unexpected(*error);
    return fail(unreadable);
  }

  std::vector<Observation> found;
  for (size_t i = 0; i < lines.size(); ++i)
    if (read[i] && !lines[i].text.empty()) found.push_back(std::move(lines[i]));
  for (auto& engine : pool) {
    if (!engine) continue;  // its thread could not start
    engine->Clear();
    put_idle(key, std::move(engine));
  }
  return regions_from(found);
}

Result<std::vector<TextRegion>> recognize_once(const Pixels& image, const std::vector<std::string>& languages,
                                               const std::string& tessdata) {
  return recognize_once(image, languages, tessdata, default_engines());
}

Result<std::vector<TextRegion>> recognize_once(const Pixels& image, const std::vector<std::string>& languages) {
  return recognize_once(image, languages, tessdata_dir(sys::real_env()));
}

}  // namespace tavrine::ocr
