// Scoring a query against the whole vector file, next to a plain read of the same mapped bytes with
// the same number of threads: memory bandwidth is the limit, so the ratio says how close search is.
//
// Usage: vectors_bench [--records 100000,1000000] [--repeats 7] [--dir /tmp]
// Each size gets a file of random unit vectors in a fresh temporary folder, removed afterwards.

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "engine/store/vectors.hpp"

namespace {

using tavrine::Vectors;
using tavrine::vectors::kDimension;
using tavrine::vectors::kRecordBytes;
using Clock = std::chrono::steady_clock;

// Ends the whole process, even when called from a worker thread inside generate, so code after a
// failed check never runs.
[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "vectors_bench: %s\n", what.c_str());
  std::exit(1);
}

// Advances the caller's state on each call, so a given seed yields the same sequence every time
// and threads holding separate states share nothing.
uint64_t splitmix(uint64_t& state) {
  uint64_t z = (state += 0x9E3779B97F4A7C15ull);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

// Fills records [begin, end) of the file with random unit vectors, in large pwrites.
void generate(int fd, size_t begin, size_t end, uint64_t seed) {
  constexpr size_t kChunk = 2048;  // records per write: 4 MiB
  std::vector<float> buf(kChunk * kDimension);
  uint64_t state = seed;
  for (size_t r = begin; r < end; r += kChunk) {
    // The last chunk may be short: for records 0 to 5000 the chunks hold 2048, 2048 and 904.
    size_t n = std::min(kChunk, end - r);
    for (size_t k = 0; k < n; ++k) {
      float* rec = &buf[k * kDimension];
      float sum = 0.0f;
      for (size_t i = 0; i < kDimension; ++i) {
        // The top 32 bits, read as a signed integer and scaled by 2^-31, land between -1 and 1.
        rec[i] = float(int32_t(splitmix(state) >> 32)) * 0x1p-31f;
        sum += rec[i] * rec[i];
      }
      float norm = std::sqrt(sum);
      for (size_t i = 0; i < kDimension; ++i) rec[i] /= norm;
    }
    const char* p = reinterpret_cast<const char*>(buf.data());
    size_t left = n * kRecordBytes;
    // Each write carries its own offset, so the threads can share one descriptor without moving a
    // common file position.
    off_t at = off_t(r * kRecordBytes);
    // pwrite may accept fewer bytes than asked, so pointer, offset and remainder advance by what
    // was really written.
    while (left > 0) {
      ssize_t w = ::pwrite(fd, p, left, at);
      if (w <= 0) die(std::string("write failed: ") + std::strerror(errno));
      p += w, at += w, left -= size_t(w);
    }
  }
}

void make_file(const std::string& path, size_t count, unsigned threads) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) die("cannot create " + path);
  std::vector<std::thread> workers;
  // Neighbouring slices meet exactly: 10 records over 3 threads give [0, 3), [3, 6) and [6, 10).
  // The seed differs per thread, so no two slices start from the same state.
  for (unsigned t = 0; t < threads; ++t)
    workers.emplace_back(generate, fd, count * t / threads, count * (t + 1) / threads, 1234567 + t);
  for (auto& w : workers) w.join();
  ::close(fd);
}

// The plain read: every float of the map summed, each thread over its own slice.
float read_all(const float* data, size_t floats, unsigned threads) {
  typedef float v8 __attribute__((vector_size(32)));
  std::vector<float> partial(threads);
  auto work = [&](unsigned t) {
    // Inner borders are rounded down to 32 floats, the step of the loop below: 1024 floats over 3
    // threads split at 320 and 672. The last slice runs to the very end, so the total must be a
    // multiple of 32, or its final step would read past the map.
    size_t begin = floats * t / threads / 32 * 32,
           end = t + 1 == threads ? floats : floats * (t + 1) / threads / 32 * 32;
    v8 a{}, b{}, c{}, d{};
    for (size_t i = begin; i < end; i += 32) {
      v8 x, y, z, w;
      // memcpy loads the eight floats without requiring 32-byte alignment of the source, which a
      // v8 pointer would. Four separate sums keep the additions from waiting on one another in a
      // single chain.
      std::memcpy(&x, data + i, 32);
      std::memcpy(&y, data + i + 8, 32);
      std::memcpy(&z, data + i + 16, 32);
      std::memcpy(&w, data + i + 24, 32);
      a += x, b += y, c += z, d += w;
    }
    v8 s = a + b + c + d;
    float total = 0;
    for (int k = 0; k < 8; ++k) total += s[k];
    partial[t] = total;
  };
  std::vector<std::thread> workers;
  // Slice 0 runs on the calling thread, so `threads` counts the caller too and must be at least 1.
  for (unsigned t = 1; t < threads; ++t) workers.emplace_back(work, t);
  work(0);
  for (auto& w : workers) w.join();
  float total = 0;
  for (float p : partial) total += p;
  return total;
}

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Sorts its own copy, leaving the caller's order alone. With an even count it takes the upper
// middle value, 3 for {1, 2, 3, 4}; the list must not be empty.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

void run(const std::string& dir, size_t count, int repeats, unsigned cores) {
  std::string path = dir + "/embeddings.bin";
  auto t0 = Clock::now();
  make_file(path, count, cores);
  double made = ms_since(t0);

  auto opened = Vectors::open(path);
  if (!opened) die("open: " + tavrine::err_text(opened.error()));
  Vectors v = std::move(*opened);
  // The plain read below uses this same number, so that the two times compare; `cores` only speeds
  // up making the file.
  unsigned threads = tavrine::vectors::search_threads(count);

  std::vector<float> query(kDimension);
  uint64_t state = 42;
  for (float& x : query) x = float(int32_t(splitmix(state) >> 32)) * 0x1p-31f;

  // The first search after open also pays for mapping the file's pages into the page tables.
  t0 = Clock::now();
  auto first = v.search(query);
  double cold = ms_since(t0);
  if (!first || first->size() != count) die("search failed");

  std::vector<double> search_ms, read_ms;
  // Results feed a volatile so that the compiler cannot drop the plain read as unused work.
  volatile float sink = 0;
  // Search and read alternate, so a slow spell of the machine tends to touch both medians.
  for (int k = 0; k < repeats; ++k) {
    t0 = Clock::now();
    auto scores = v.search(query);
    search_ms.push_back(ms_since(t0));
    sink = sink + (*scores)[count / 2].second;
    t0 = Clock::now();
    sink = sink + read_all(v.map, v.map_len / sizeof(float), threads);
    read_ms.push_back(ms_since(t0));
  }
  // An append maps the file again; the next search walks the new map.
  if (!v.append(query)) die("append failed");
  t0 = Clock::now();
  auto grown = v.search(query);
  double after_append = ms_since(t0);
  if (!grown || grown->size() != count + 1) die("search after append failed");

  double s = median(search_ms), r = median(read_ms);
  double gb = double(v.map_len) / 1e9;
  std::printf("%8zu records (%.2f GB, made in %.0f ms), %u threads, %s kernel\n", count, gb, made, threads,
              tavrine::vectors::avx_available() ? "avx" : "baseline");
  // Times are in milliseconds: 1,000,000 records in 10 ms is 100,000 per ms, and dividing by 1e3
  // gives 100 M records/s.
  std::printf(
      "  search  %8.2f ms  %7.1f M records/s  %6.2f GB/s   (first after open %.2f ms, after an append %.2f "
      "ms)\n",
      s, double(count) / s / 1e3, gb / s * 1e3, cold, after_append);
  std::printf("  read    %8.2f ms  %7.1f M records/s  %6.2f GB/s\n", r, double(count) / r / 1e3, gb / r * 1e3);
  std::printf("  search / read time: %.2f\n", s / r);

  // The opened Vectors is replaced by an empty one before its file goes; the next size uses the
  // same path.
  v = Vectors();
  std::filesystem::remove(path);
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<size_t> sizes = {100000, 1000000};
  int repeats = 7;
  std::string base = std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "/tmp";
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    // Moves the loop's own index forward, so the value is not parsed as an option afterwards.
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) die("missing value after " + arg);
      return argv[++i];
    };
    if (arg == "--records") {
      sizes.clear();
      std::string list = value();
      for (size_t at = 0; at < list.size();) {
        size_t comma = list.find(',', at);
        if (comma == std::string::npos) comma = list.size();
        sizes.push_back(std::stoull(list.substr(at, comma - at)));
        // Steps past the comma; after the last number this exceeds the list's size and ends the
        // loop.
        at = comma + 1;
      }
    } else if (arg == "--repeats") {
      // At least one run, since median needs a value.
      repeats = std::max(1, std::stoi(value()));
    } else if (arg == "--dir") {
      base = value();
    } else {
      die("usage: vectors_bench [--records 100000,1000000] [--repeats 7] [--dir /tmp]");
    }
  }

  // hardware_concurrency may return 0 when the count is unknown.
  unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  std::printf("vectors_bench: %u cores; times are medians of %d runs\n", cores, repeats);
  std::string tmpl = base + "/vectors-bench-XXXXXX";
  // mkdtemp writes the chosen name over the X's in place, so from here on `tmpl` is the real
  // folder.
  if (!::mkdtemp(tmpl.data())) die("cannot create a folder in " + base);
  for (size_t count : sizes) run(tmpl, count, repeats, cores);
  std::filesystem::remove_all(tmpl);
  return 0;
}
