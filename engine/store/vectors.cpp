// The embedding vector file and the scoring of a query against every record in it.
// This file is compiled with -ffp-contract=off: a fused multiply-add rounds differently from a
// multiply followed by an add, and every score must equal the plain index-order loop bit for bit.

#include "engine/store/vectors.hpp"

#include <fcntl.h>
#include <immintrin.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cerrno>
#include <cmath>
#include <system_error>
#include <thread>

namespace tavrine {

static_assert(std::endian::native == std::endian::little,
              "records are stored as little-endian floats and mapped as they are");

namespace vectors {
namespace {

// Below this many records per thread, starting a thread costs more than it saves.
constexpr size_t kMinRecordsPerThread = 2048;

using SliceFn = void (*)(const float* records, size_t count, const float* query, uint64_t first_slot, Score* out);

// The reference order: one record's products summed one by one, in index order.
float dot_in_order(const float* record, const float* query) {
  float sum = 0.0f;
  for (size_t i = 0; i < kDimension; ++i) sum += record[i] * query[i];
  return sum;
}

void score_scalar(const float* records, size_t count, const float* query, uint64_t first_slot, Score* out) {
  for (size_t r = 0; r < count; ++r) out[r] = {first_slot + r, dot_in_order(records + r * kDimension, query)};
}

// SSE2: each lane of an accumulator is one record. Four records' next four values are loaded and
// transposed, so every lane still adds its own products in index order.
template <int Groups>
void score_sse2(const float* records, size_t count, const float* query, uint64_t first_slot, Score* out) {
  constexpr size_t kBlock = 4 * Groups;
  __m128 q[kDimension];
  for (size_t i = 0; i < kDimension; ++i) q[i] = _mm_set1_ps(query[i]);
  size_t r = 0;
  for (; r + kBlock <= count; r += kBlock) {
    const float* base = records + r * kDimension;
    __m128 acc[Groups];
    for (int g = 0; g < Groups; ++g) acc[g] = _mm_setzero_ps();
    for (size_t i = 0; i < kDimension; i += 4) {
#pragma GCC unroll 4
      for (int g = 0; g < Groups; ++g) {
        const float* p = base + size_t(g) * 4 * kDimension + i;
        __m128 a0 = _mm_loadu_ps(p);
        __m128 a1 = _mm_loadu_ps(p + kDimension);
        __m128 a2 = _mm_loadu_ps(p + 2 * kDimension);
        __m128 a3 = _mm_loadu_ps(p + 3 * kDimension);
        _MM_TRANSPOSE4_PS(a0, a1, a2, a3);
        acc[g] = _mm_add_ps(acc[g], _mm_mul_ps(a0, q[i]));
        acc[g] = _mm_add_ps(acc[g], _mm_mul_ps(a1, q[i + 1]));
        acc[g] = _mm_add_ps(acc[g], _mm_mul_ps(a2, q[i + 2]));
        acc[g] = _mm_add_ps(acc[g], _mm_mul_ps(a3, q[i + 3]));
      }
    }
    for (int g = 0; g < Groups; ++g) {
      alignas(16) float sums[4];
      _mm_store_ps(sums, acc[g]);
      for (size_t k = 0; k < 4; ++k) {
        size_t at = r + size_t(g) * 4 + k;
        out[at] = {first_slot + at, sums[k]};
      }
    }
  }
  score_scalar(records + r * kDimension, count - r, query, first_slot + r, out + r);
}

// AVX (no FMA): eight records per accumulator. Records j and j+4 share one register, one in each
// 128-bit half, so the transpose needs only in-lane shuffles.
template <int Groups>
__attribute__((target("avx"))) void score_avx(const float* records, size_t count, const float* query,
                                              uint64_t first_slot, Score* out) {
  constexpr size_t kBlock = 8 * Groups;
  constexpr size_t D = kDimension;
  size_t r = 0;
  for (; r + kBlock <= count; r += kBlock) {
    const float* base = records + r * D;
    __m256 acc[Groups];
    for (int g = 0; g < Groups; ++g) acc[g] = _mm256_setzero_ps();
    for (size_t i = 0; i < D; i += 4) {
      const __m256 q0 = _mm256_broadcast_ss(query + i);
      const __m256 q1 = _mm256_broadcast_ss(query + i + 1);
      const __m256 q2 = _mm256_broadcast_ss(query + i + 2);
      const __m256 q3 = _mm256_broadcast_ss(query + i + 3);
#pragma GCC unroll 4
      for (int g = 0; g < Groups; ++g) {
        const float* p = base + size_t(g) * 8 * D + i;
        __m256 a0 = _mm256_insertf128_ps(_mm256_castps128_ps256(_mm_loadu_ps(p)), _mm_loadu_ps(p + 4 * D), 1);
        __m256 a1 = _mm256_insertf128_ps(_mm256_castps128_ps256(_mm_loadu_ps(p + D)), _mm_loadu_ps(p + 5 * D), 1);
        __m256 a2 = _mm256_insertf128_ps(_mm256_castps128_ps256(_mm_loadu_ps(p + 2 * D)), _mm_loadu_ps(p + 6 * D), 1);
        __m256 a3 = _mm256_insertf128_ps(_mm256_castps128_ps256(_mm_loadu_ps(p + 3 * D)), _mm_loadu_ps(p + 7 * D), 1);
        __m256 t0 = _mm256_unpacklo_ps(a0, a1);
        __m256 t1 = _mm256_unpackhi_ps(a0, a1);
        __m256 t2 = _mm256_unpacklo_ps(a2, a3);
        __m256 t3 = _mm256_unpackhi_ps(a2, a3);
        acc[g] = _mm256_add_ps(acc[g], _mm256_mul_ps(_mm256_shuffle_ps(t0, t2, 0x44), q0));
        acc[g] = _mm256_add_ps(acc[g], _mm256_mul_ps(_mm256_shuffle_ps(t0, t2, 0xEE), q1));
        acc[g] = _mm256_add_ps(acc[g], _mm256_mul_ps(_mm256_shuffle_ps(t1, t3, 0x44), q2));
        acc[g] = _mm256_add_ps(acc[g], _mm256_mul_ps(_mm256_shuffle_ps(t1, t3, 0xEE), q3));
      }
    }
    for (int g = 0; g < Groups; ++g) {
      alignas(32) float sums[8];
      _mm256_store_ps(sums, acc[g]);
      // Lanes hold records 0, 1, 2, 3 in the low half and 4, 5, 6, 7 in the high half.
      for (size_t k = 0; k < 8; ++k) {
        size_t at = r + size_t(g) * 8 + k;
        out[at] = {first_slot + at, sums[k]};
      }
    }
  }
  score_scalar(records + r * D, count - r, query, first_slot + r, out + r);
}

SliceFn slice_fn(Kernel kernel) {
  if (kernel == Kernel::automatic) kernel = avx_available() ? Kernel::avx : Kernel::baseline;
  return kernel == Kernel::avx ? score_avx<2> : score_sse2<2>;
}

unsigned usable_cpus() {
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) == 0) return std::max(1, CPU_COUNT(&set));
  return std::max(1u, std::thread::hardware_concurrency());
}

}  // namespace

bool avx_available() {
  static const bool available = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx") != 0;
  }();
  return available;
}

unsigned search_threads(size_t count) {
  size_t by_size = std::max<size_t>(1, count / kMinRecordsPerThread);
  return static_cast<unsigned>(std::min<size_t>(usable_cpus(), by_size));
}

void score(const float* records, size_t count, const float* query, uint64_t first_slot, Score* out, unsigned threads,
           Kernel kernel) {
  SliceFn fn = slice_fn(kernel);
  threads = static_cast<unsigned>(std::clamp<size_t>(threads, 1, std::max<size_t>(count, 1)));
  if (threads == 1) {
    fn(records, count, query, first_slot, out);
    return;
  }
  auto slice_start = [&](unsigned k) { return count * k / threads; };
  std::vector<std::thread> workers;
  workers.reserve(threads - 1);
  for (unsigned k = 1; k < threads; ++k) {
    size_t begin = slice_start(k), n = slice_start(k + 1) - begin;
    try {
      workers.emplace_back(fn, records + begin * kDimension, n, query, first_slot + begin, out + begin);
    } catch (const std::system_error&) {
      // No thread to be had: this slice is scored here instead.
      fn(records + begin * kDimension, n, query, first_slot + begin, out + begin);
    }
  }
  fn(records, slice_start(1), query, first_slot, out);
  for (auto& w : workers) w.join();
}

}  // namespace vectors

namespace {

using vectors::kDimension;
using vectors::kRecordBytes;

Result<off_t> file_length(int fd) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return fail(os_error(errno));
  return st.st_size;
}

// The Euclidean norm summed in index order in floats; fails when it is too small or not finite.
Result<float> norm_of(std::span<const float> values) {
  float sum = 0.0f;
  for (float v : values) sum += v * v;
  float norm = std::sqrt(sum);
  if (!std::isfinite(norm) || norm < vectors::kNormFloor) return fail("Empty or nonfinite embedding");
  return norm;
}

}  // namespace

Vectors::Vectors(Vectors&& o) noexcept
    : file(std::move(o.file)),
      map(std::exchange(o.map, nullptr)),
      map_len(std::exchange(o.map_len, 0)),
      write_at(std::move(o.write_at)) {}

Vectors& Vectors::operator=(Vectors&& o) noexcept {
  if (this != &o) {
    if (map) ::munmap(const_cast<float*>(map), map_len);
    file = std::move(o.file);
    map = std::exchange(o.map, nullptr);
    map_len = std::exchange(o.map_len, 0);
    write_at = std::move(o.write_at);
  }
  return *this;
}

Vectors::~Vectors() {
  if (map) ::munmap(const_cast<float*>(map), map_len);
}

// Maps the whole file, `len` bytes, in place of the previous map. The old map is released only
// once the new one exists, so a failure leaves the last good map in use.
static Result<void> map_whole(Vectors& v, size_t len) {
  if (len == 0) return {};
  void* p = ::mmap(nullptr, len, PROT_READ, MAP_SHARED, v.file.fd, 0);
  if (p == MAP_FAILED) return fail(os_error(errno));
  if (v.map) ::munmap(const_cast<float*>(v.map), v.map_len);
  v.map = static_cast<const float*>(p);
  v.map_len = len;
  return {};
}

Result<Vectors> Vectors::open(const std::string& path) {
  Vectors v;
  v.file = TRY(files::open(path, O_RDWR | O_CREAT, 0666));
  off_t len = TRY(file_length(v.file.fd));
  if (off_t torn = len % off_t(kRecordBytes); torn != 0) {
    len -= torn;
    int rc;
    do {
      rc = ::ftruncate(v.file.fd, len);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) return fail(os_error(errno));
  }
  if (::lseek(v.file.fd, 0, SEEK_END) < 0) return fail(os_error(errno));
  if (len > 0) {
    off_t now = TRY(file_length(v.file.fd));
    TRY(map_whole(v, size_t(now)));
  }
  return v;
}

// Writes the normalised `values` as the record at `slot` (at exactly slot x 2048) and flushes the
// file; the map is renewed when the file grew.
static Result<void> write_record(Vectors& v, uint64_t slot, std::span<const float> values) {
  if (values.size() != kDimension || !std::ranges::all_of(values, [](float x) { return std::isfinite(x); }))
    return fail("Invalid image embedding");
  float norm = TRY(norm_of(values));
  std::array<float, kDimension> record;
  for (size_t i = 0; i < kDimension; ++i) record[i] = values[i] / norm;

  const char* data = reinterpret_cast<const char*>(record.data());
  size_t done = 0;
  while (done < kRecordBytes) {
    off_t at = off_t(slot * kRecordBytes + done);
    ssize_t n = v.write_at ? v.write_at(v.file.fd, data + done, kRecordBytes - done, at)
                           : ::pwrite(v.file.fd, data + done, kRecordBytes - done, at);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(os_error(errno));
    }
    if (n == 0) return fail("failed to write whole buffer");
    done += size_t(n);
  }
  TRY(files::sync(v.file.fd));
  off_t grown = TRY(file_length(v.file.fd));
  if (size_t(grown) != v.map_len) TRY(map_whole(v, size_t(grown)));
  return {};
}

Result<uint64_t> Vectors::append(std::span<const float> values) {
  off_t len = TRY(file_length(file.fd));
  // The slot comes from the length and the record is written at exactly slot x 2048, so a record
  // left half-written by a failed append is overwritten rather than shifting every later one.
  uint64_t slot = uint64_t(len) / kRecordBytes;
  TRY(write_record(*this, slot, values));
  return slot;
}

Result<void> Vectors::replace(uint64_t slot, std::span<const float> values) {
  off_t len = TRY(file_length(file.fd));
  if (slot >= uint64_t(len) / kRecordBytes) return fail(ErrorKind::NotFound, "No such embedding record");
  return write_record(*this, slot, values);
}

Result<void> Vectors::take_back(uint64_t slot) {
  off_t len = TRY(file_length(file.fd));
  if (uint64_t(len) / kRecordBytes != slot + 1) return {};
  off_t keep = off_t(slot * kRecordBytes);
  // The map must not reach past the end of the file once it is shorter.
  if (keep == 0 && map) {
    ::munmap(const_cast<float*>(map), map_len);
    map = nullptr;
    map_len = 0;
  } else if (keep > 0) {
    TRY(map_whole(*this, size_t(keep)));
  }
  int rc;
  do {
    rc = ::ftruncate(file.fd, keep);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return fail(os_error(errno));
  return {};
}

Result<std::vector<vectors::Score>> Vectors::search(std::span<const float> query) const {
  if (query.size() != kDimension) return fail("Invalid query embedding dimension");
  float norm = TRY(norm_of(query));
  alignas(32) std::array<float, kDimension> q;
  for (size_t i = 0; i < kDimension; ++i) q[i] = query[i] / norm;
  std::vector<vectors::Score> out;
  if (!map) return out;
  size_t count = map_len / kRecordBytes;
  out.resize(count);
  vectors::score(map, count, q.data(), 0, out.data(), vectors::search_threads(count));
  return out;
}

}  // namespace tavrine
