#pragma once
// The embedding vector file: one unit-length 512-float record per analysed image, scored against a
// query by walking a read-only memory map of the whole file. Records are appended; one is written
// again only with a new embedding of the same content (its image recognised again), so that every
// item sharing it stays right and the file grows only with the library.
//
// Scores must be bit-identical to summing each record's products one by one in index order, so
// the speed comes from working across records (threads over slices, SIMD lanes over records),
// never from reordering the sum inside one record.

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "engine/sys/error.hpp"
#include "engine/sys/files.hpp"

namespace tavrine {

namespace vectors {

inline constexpr size_t kDimension = 512;
inline constexpr size_t kRecordBytes = kDimension * sizeof(float);  // 2048
inline constexpr float kNormFloor = 1e-8f;

using Score = std::pair<uint64_t, float>;  // (slot, similarity)

// Which inner loop scores the records. `automatic` takes the widest one this processor runs.
enum class Kernel { automatic, baseline, avx };
bool avx_available();

// How many threads `Vectors::search` uses for `count` records on this machine.
unsigned search_threads(size_t count);

// Scores `count` consecutive records against a unit `query` of kDimension floats, writing
// (first_slot + k, similarity) to out[k]. Each similarity is the strict index-order float sum.
void score(const float* records, size_t count, const float* query, uint64_t first_slot, Score* out, unsigned threads,
           Kernel kernel = Kernel::automatic);

}  // namespace vectors

struct Vectors {
  // Writes at an offset like pwrite(2); a seam so tests can make writes short or failing.
  using WriteAt = std::function<ssize_t(int fd, const void* data, size_t size, off_t offset)>;

  files::Fd file;
  const float* map = nullptr;  // read-only shared map of the whole file; null while it is empty
  size_t map_len = 0;          // bytes
  WriteAt write_at;

  static Result<Vectors> open(const std::string& path);

  // Normalises and appends one embedding; returns its slot.
  Result<uint64_t> append(std::span<const float> values);

  // Normalises `values` and writes them over the existing record at `slot`, for content whose
  // record it already is. Fails with ErrorKind::NotFound when the file has no such record.
  Result<void> replace(uint64_t slot, std::span<const float> values);

  // Takes back the record at `slot` when it is the last one: an append whose item could not be
  // committed leaves no unused record behind. Any earlier slot is left alone.
  Result<void> take_back(uint64_t slot);
  // (slot, similarity) for every complete record, in slot order.
  Result<std::vector<vectors::Score>> search(std::span<const float> query) const;

  Vectors() = default;
  Vectors(Vectors&& o) noexcept;
  Vectors& operator=(Vectors&& o) noexcept;
  Vectors(const Vectors&) = delete;
  Vectors& operator=(const Vectors&) = delete;
  ~Vectors();
};

}  // namespace tavrine
