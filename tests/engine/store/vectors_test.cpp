// The embedding vector file: format on disk, validation, torn records, and scores that match the
// plain index-order loop bit for bit whatever the kernel and thread split.

#include "engine/store/vectors.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <bit>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>

#include "tests/testing.hpp"

namespace tavrine {
namespace {

using testing::error_text;
using testing::TempDir;
using vectors::kDimension;
using vectors::kRecordBytes;

// Exercises an on-disk store of 512-float embeddings by appending, replacing and taking back
// records through Vectors, then checking both the byte size of the file and what search returns. A
// record is 2048 bytes and its slot is its position in the file, so size and slot numbers must
// move together. Fixed seeds keep the random data repeatable within a run of the same library. The
// scoring half compares results with a plain loop by bit pattern, since a tolerance would hide a
// changed order of addition.
off_t size_of(const std::string& path) {
  struct stat st;
  // A failed stat gives -1, so a file that does not exist cannot pass for an empty one of size 0.
  return ::stat(path.c_str(), &st) == 0 ? st.st_size : -1;
}

// The generator is taken by reference, so successive calls continue its sequence and give
// different vectors. Components are normally distributed around zero, which makes two independent
// vectors nearly orthogonal; the score checks rely on that.
std::vector<float> random_vector(std::mt19937& rng) {
  std::normal_distribution<float> normal;
  std::vector<float> v(kDimension);
  for (float& x : v) x = normal(rng);
  return v;
}

// The reference every score must equal: products summed one by one in index order.
float naive_dot(const float* record, const float* query) {
  // Float addition is not associative, so the single accumulator, its start at +0 and the index
  // order together define the expected bits.
  float sum = 0.0f;
  for (size_t i = 0; i < kDimension; ++i) sum += record[i] * query[i];
  return sum;
}

TEST(Vectors, MissingFileIsCreatedEmpty) {
  TempDir dir;
  auto path = dir.file("embeddings.bin");
  auto v = ASSERT_OK(Vectors::open(path));
  EXPECT_EQ(size_of(path), 0);
  EXPECT_EQ(v.map, nullptr);
  std::mt19937 rng(1);
  // With no records there is no mapping to read, and search must still succeed with an empty list.
  EXPECT_TRUE(ASSERT_OK(v.search(random_vector(rng))).empty());
  EXPECT_EQ(ASSERT_OK(v.append(random_vector(rng))), 0u);
}

TEST(Vectors, OpenCutsATornRecord) {
  TempDir dir;
  auto path = dir.file("embeddings.bin");
  // 5000 bytes are two whole records (4096) and a tail of 904, which open must drop for the next
  // append to land in slot 2.
  testing::write_file(path, std::string(5000, '\0'));
  auto v = ASSERT_OK(Vectors::open(path));
  EXPECT_EQ(size_of(path), 4096);
  std::mt19937 rng(2);
  EXPECT_EQ(ASSERT_OK(v.append(random_vector(rng))), 2u);
  EXPECT_EQ(size_of(path), 6144);
  // The two records of zeros count as records too: search returns one score per slot and does not
  // filter by content.
  EXPECT_EQ(ASSERT_OK(v.search(random_vector(rng))).size(), 3u);
}

TEST(Vectors, OpenErrors) {
  TempDir dir;
  // The explicit length 3 keeps the NUL inside the string; built from the literal alone, the name
  // would end after "a".
  EXPECT_EQ(error_text(Vectors::open(dir.file(std::string("a\0b", 3)))), "file name contained an unexpected NUL byte");
  EXPECT_EQ(error_text(Vectors::open(dir.file("missing/embeddings.bin"))), "No such file or directory (os error 2)");
}

TEST(Vectors, InvalidEmbeddingsChangeNothing) {
  TempDir dir;
  auto path = dir.file("embeddings.bin");
  auto v = ASSERT_OK(Vectors::open(path));
  std::mt19937 rng(3);
  ASSERT_OK(v.append(random_vector(rng)));

  // Builds a vector that is valid except at one position, so a rejection can be due to that
  // element alone.
  auto with = [&](size_t index, float value) {
    auto x = random_vector(rng);
    x[index] = value;
    return x;
  };
  const float inf = std::numeric_limits<float>::infinity();
  // The order of the checks shows in the messages: a wrong length or a nonfinite element is
  // reported before the norm is judged. For 1e-12 the norm is about 2.3e-11, nonzero but still
  // refused; for 1e30 a square would be 1e60, beyond the float range, so the norm is infinite
  // although each element is finite.
  struct Case {
    std::vector<float> values;
    const char* error;
  } cases[] = {
      {std::vector<float>(511, 1.0f), "Invalid image embedding"},
      {std::vector<float>(513, 1.0f), "Invalid image embedding"},
      {{}, "Invalid image embedding"},
      {with(7, std::nanf("")), "Invalid image embedding"},
      {with(511, -inf), "Invalid image embedding"},
      {std::vector<float>(512, 0.0f), "Empty or nonfinite embedding"},
      {std::vector<float>(512, 1e-12f), "Empty or nonfinite embedding"},  // norm below the floor
      {std::vector<float>(512, 1e30f), "Empty or nonfinite embedding"},   // squares overflow
  };
  for (const auto& c : cases) {
    EXPECT_EQ(error_text(v.append(c.values)), c.error) << c.values.size();
    // Still one record after each refusal: validation has to come before the first byte is
    // written.
    EXPECT_EQ(size_of(path), off_t(kRecordBytes));
  }
  EXPECT_EQ(ASSERT_OK(v.search(random_vector(rng))).size(), 1u);
}

TEST(Vectors, QueryValidation) {
  TempDir dir;
  auto v = ASSERT_OK(Vectors::open(dir.file("embeddings.bin")));
  EXPECT_EQ(error_text(v.search(std::vector<float>(256, 1.0f))), "Invalid query embedding dimension");
  EXPECT_EQ(error_text(v.search(std::vector<float>(512, 0.0f))), "Empty or nonfinite embedding");
  // A NaN in a query is reported as a nonfinite embedding, whereas append reports the same defect
  // as an invalid image embedding.
  std::vector<float> nan(512, 1.0f);
  nan[3] = std::nanf("");
  EXPECT_EQ(error_text(v.search(nan)), "Empty or nonfinite embedding");
}

TEST(Vectors, StoresUnitRecordsAndFindsThemAgain) {
  TempDir dir;
  auto path = dir.file("embeddings.bin");
  std::mt19937 rng(4);
  std::vector<std::vector<float>> stored;
  {
    auto v = ASSERT_OK(Vectors::open(path));
    for (uint64_t n = 0; n < 5; ++n) {
      stored.push_back(random_vector(rng));
      // append returns the slot it wrote, which equals the number of records held before the call.
      EXPECT_EQ(ASSERT_OK(v.append(stored.back())), n);
      EXPECT_EQ(size_of(path), off_t((n + 1) * kRecordBytes));
    }
    // A positive multiple of a stored vector scores 1 against it.
    std::vector<float> scaled(stored[3]);
    for (float& x : scaled) x *= 7.5f;
    auto scores = ASSERT_OK(v.search(scaled));
    ASSERT_EQ(scores.size(), 5u);
    for (uint64_t k = 0; k < 5; ++k) EXPECT_EQ(scores[k].first, k);
    EXPECT_NEAR(scores[3].second, 1.0f, 1e-5f);
    // Independent vectors of 512 components have a cosine of roughly 1/sqrt(512), about 0.04, so
    // 0.5 leaves a wide margin.
    for (uint64_t k : {0, 1, 2, 4}) EXPECT_LT(std::abs(scores[k].second), 0.5f);
  }
  // On disk: each record is its embedding divided by its norm (summed in index order, in floats).
  auto bytes = testing::read_file(path);
  ASSERT_EQ(bytes.size(), 5 * kRecordBytes);
  for (size_t k = 0; k < 5; ++k) {
    // Another order of summing, or a double accumulator, could round the norm differently and
    // break the exact comparison below.
    float sum = 0.0f;
    for (float x : stored[k]) sum += x * x;
    float norm = std::sqrt(sum);
    for (size_t i = 0; i < kDimension; ++i) {
      float on_disk;
      // Copying the four bytes avoids reading a float through a char pointer, which would break
      // the aliasing rules and might be misaligned.
      std::memcpy(&on_disk, bytes.data() + k * kRecordBytes + i * 4, 4);
      ASSERT_EQ(std::bit_cast<uint32_t>(on_disk), std::bit_cast<uint32_t>(stored[k][i] / norm)) << k << " " << i;
    }
  }
  // Reopening sees the same records.
  auto again = ASSERT_OK(Vectors::open(path));
  auto scores = ASSERT_OK(again.search(stored[1]));
  ASSERT_EQ(scores.size(), 5u);
  EXPECT_NEAR(scores[1].second, 1.0f, 1e-5f);
  EXPECT_EQ(ASSERT_OK(again.append(stored[0])), 5u);
}

// After an append that dies half-way through its record, the next append of the same run still
// starts at a multiple of the record size, and earlier records are untouched.
TEST(Vectors, OnlyTheLastRecordIsTakenBack) {
  TempDir dir;
  auto path = dir.file("embeddings.bin");
  std::mt19937 rng(7);
  auto v = ASSERT_OK(Vectors::open(path));
  for (int n = 0; n < 3; ++n) ASSERT_OK(v.append(random_vector(rng)));
  ASSERT_OK(v.take_back(1));  // not the last: kept
  EXPECT_EQ(size_of(path), off_t(3 * kRecordBytes));
  ASSERT_OK(v.take_back(2));
  EXPECT_EQ(size_of(path), off_t(2 * kRecordBytes));
  EXPECT_EQ(ASSERT_OK(v.search(random_vector(rng))).size(), 2u);
  EXPECT_EQ(ASSERT_OK(v.append(random_vector(rng))), 2u);
  // Slots go from last to first because a slot is removed just when it is the last one; in
  // ascending order the first two calls would leave the file as it was.
  for (uint64_t slot : {2u, 1u, 0u}) ASSERT_OK(v.take_back(slot));
  EXPECT_EQ(size_of(path), 0);
  EXPECT_TRUE(ASSERT_OK(v.search(random_vector(rng))).empty());
}

// A record written again holds the new unit vector in its place; the others and the file's size
// stay, and a slot the file does not hold is refused as not found.
TEST(Vectors, ARecordIsReplacedInPlace) {
  TempDir dir;
  auto path = dir.file("embeddings.bin");
  std::mt19937 rng(9);
  auto v = ASSERT_OK(Vectors::open(path));
  std::vector<std::vector<float>> stored;
  for (int n = 0; n < 3; ++n) {
    stored.push_back(random_vector(rng));
    ASSERT_OK(v.append(stored.back()));
  }
  std::vector<float> fresh = random_vector(rng);
  ASSERT_OK(v.replace(1, fresh));
  EXPECT_EQ(size_of(path), off_t(3 * kRecordBytes));
  auto scores = ASSERT_OK(v.search(fresh));
  ASSERT_EQ(scores.size(), 3u);
  EXPECT_NEAR(scores[1].second, 1.0f, 1e-5f);
  // Looking up the neighbours by content catches a write at a wrong offset, which the file size
  // would not reveal.
  EXPECT_NEAR(ASSERT_OK(v.search(stored[0]))[0].second, 1.0f, 1e-5f);
  EXPECT_NEAR(ASSERT_OK(v.search(stored[2]))[2].second, 1.0f, 1e-5f);

  // With three records the valid slots are 0 to 2, so 3 is the first one past the end; replace
  // must not extend the file as append does.
  auto missing = v.replace(3, fresh);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, ErrorKind::NotFound);
  EXPECT_EQ(error_text(v.replace(0, std::vector<float>(kDimension, 0.0f))), "Empty or nonfinite embedding");
  EXPECT_EQ(size_of(path), off_t(3 * kRecordBytes));
  // The refused zero vector must leave slot 0 with its old contents, so the original still scores
  // 1 there.
  EXPECT_NEAR(ASSERT_OK(v.search(stored[0]))[0].second, 1.0f, 1e-5f);
}

TEST(Vectors, FailedWritesLeaveTheFileAligned) {
  struct Case {
    const char* name;
    size_t accepted;  // bytes the first call writes before the failure
    int error;        // errno of the failing call, or 0 for a write that accepts nothing
    const char* message;
  } cases[] = {
      {"nothing accepted", 700, 0, "failed to write whole buffer"},
      {"disk full", 1500, ENOSPC, "No space left on device (os error 28)"},
      {"fails at once", 0, EIO, "Input/output error (os error 5)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    auto path = dir.file("embeddings.bin");
    auto v = ASSERT_OK(Vectors::open(path));
    std::mt19937 rng(5);
    auto first = random_vector(rng), second = random_vector(rng), third = random_vector(rng);
    ASSERT_OK(v.append(first));

    int calls = 0;
    // The hook stands in for the positioned write. Its first call writes up to c.accepted bytes
    // for real, which forces append to call again for the rest, and that call fails. With accepted
    // at 0 the very first call fails.
    v.write_at = [&](int fd, const void* data, size_t size, off_t at) -> ssize_t {
      if (calls++ == 0 && c.accepted > 0) return ::pwrite(fd, data, std::min(size, c.accepted), at);
      if (c.error == 0) return 0;
      errno = c.error;
      return -1;
    };
    EXPECT_EQ(error_text(v.append(second)), c.message);
    // The torn bytes remain after the error, for example 2048 + 700 = 2748. Alignment is restored
    // by the next append, not by the failing one.
    EXPECT_EQ(size_of(path), off_t(kRecordBytes + c.accepted));

    // Clearing the hook brings back the ordinary write.
    v.write_at = nullptr;
    // 2748 bytes hold one whole record, so the retry starts at offset 2048 and its full 2048 bytes
    // cover the torn part.
    EXPECT_EQ(ASSERT_OK(v.append(third)), 1u);
    EXPECT_EQ(size_of(path), off_t(2 * kRecordBytes));
    auto scores = ASSERT_OK(v.search(third));
    ASSERT_EQ(scores.size(), 2u);
    EXPECT_NEAR(scores[1].second, 1.0f, 1e-5f);
    EXPECT_NEAR(ASSERT_OK(v.search(first))[0].second, 1.0f, 1e-5f);
  }
}

TEST(Vectors, ShortAndInterruptedWritesContinue) {
  TempDir dir;
  auto path = dir.file("embeddings.bin");
  auto v = ASSERT_OK(Vectors::open(path));
  int calls = 0;
  v.write_at = [&](int fd, const void* data, size_t size, off_t at) -> ssize_t {
    // Even-numbered calls are interrupted before writing, so append has to retry with the same
    // data and offset; the odd ones move it forward by at most 300 bytes.
    if (calls++ % 2 == 0) {
      errno = EINTR;
      return -1;
    }
    return ::pwrite(fd, data, std::min<size_t>(size, 300), at);
  };
  std::mt19937 rng(6);
  auto x = random_vector(rng);
  EXPECT_EQ(ASSERT_OK(v.append(x)), 0u);
  // Six full pieces make 1800 bytes and a seventh brings the last 248, hence 7 writes and 7
  // interruptions.
  EXPECT_EQ(calls, 14);  // 2048 bytes in 300-byte pieces, each after one interruption
  EXPECT_EQ(size_of(path), off_t(kRecordBytes));
  EXPECT_NEAR(ASSERT_OK(v.search(x))[0].second, 1.0f, 1e-5f);
}

// A partial record put there by someone else (or a crash of another writer) is overwritten too.
TEST(Vectors, PartialTailFromOutsideIsOverwritten) {
  TempDir dir;
  auto path = dir.file("embeddings.bin");
  auto v = ASSERT_OK(Vectors::open(path));
  std::mt19937 rng(7);
  ASSERT_OK(v.append(random_vector(rng)));
  ASSERT_OK(v.append(random_vector(rng)));
  // A second descriptor adds the tail behind the store's back, so append cannot rely on a size
  // remembered from its own writes.
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, std::string(1234, 'x').data(), 1234), 1234);
  ::close(fd);
  auto x = random_vector(rng);
  EXPECT_EQ(ASSERT_OK(v.append(x)), 2u);
  // The tail made the file 4096 + 1234 = 5330 bytes; the new record starts at 4096 and ends at
  // 6144, past the foreign bytes.
  EXPECT_EQ(size_of(path), off_t(3 * kRecordBytes));
  EXPECT_NEAR(ASSERT_OK(v.search(x))[2].second, 1.0f, 1e-5f);
}

TEST(Vectors, MovedAndSideBySide) {
  TempDir dir;
  std::mt19937 rng(8);
  auto a = ASSERT_OK(Vectors::open(dir.file("a.bin")));
  auto b = ASSERT_OK(Vectors::open(dir.file("b.bin")));
  auto x = random_vector(rng), y = random_vector(rng);
  ASSERT_OK(a.append(x));
  ASSERT_OK(b.append(y));
  ASSERT_OK(b.append(x));
  Vectors moved(std::move(a));
  EXPECT_EQ(a.map, nullptr);
  EXPECT_EQ(ASSERT_OK(moved.search(x)).size(), 1u);
  b = std::move(moved);  // b's old file and map are released
  EXPECT_EQ(ASSERT_OK(b.search(x)).size(), 1u);
  // The store assigned to b now writes to a.bin, which held one record, so the slot is 1. Had b
  // kept its old file with two records, it would be 2.
  EXPECT_EQ(ASSERT_OK(b.append(y)), 1u);
  EXPECT_EQ(size_of(dir.file("a.bin")), off_t(2 * kRecordBytes));
  EXPECT_EQ(size_of(dir.file("b.bin")), off_t(2 * kRecordBytes));
}

// Records whose sums depend on the order of addition: values spread over many magnitudes.
std::vector<float> order_sensitive_records(size_t count, uint32_t seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> normal;
  std::uniform_int_distribution<int> exponent(-12, 12);
  std::vector<float> records(count * kDimension);
  // Scaling by powers of two from 1/4096 to 4096 mixes large and small terms, so low bits are lost
  // at different points when the order changes.
  for (float& x : records) x = std::ldexp(normal(rng), exponent(rng));
  // A record of zeros and one of negative zeros: their sums must come out as +0 like the loop's.
  if (count > 2) {
    std::fill_n(records.begin() + kDimension, kDimension, 0.0f);
    std::fill_n(records.begin() + 2 * kDimension, kDimension, -0.0f);
  }
  return records;
}

TEST(VectorsScore, BitIdenticalToTheIndexOrderLoop) {
  std::mt19937 rng(9);
  auto query = random_vector(rng);
  // Every third component is scaled by 2 to the power -8 to 8, for example -8 at index 0 and -5 at
  // index 3, which spreads the products further.
  for (size_t i = 0; i < kDimension; i += 3) query[i] = std::ldexp(query[i], int(i % 17) - 8);

  std::vector<vectors::Kernel> kernels = {vectors::Kernel::baseline, vectors::Kernel::automatic};
  // The kernel is requested explicitly just where it is reported available; elsewhere the other
  // two still run.
  if (vectors::avx_available()) kernels.push_back(vectors::Kernel::avx);

  // The counts include fewer records than threads, none at all, and uneven splits: 17 over 16
  // threads leaves one over, and 1237 leaves five.
  for (size_t count : {size_t(0), size_t(1), size_t(7), size_t(17), size_t(1237)}) {
    auto records = order_sensitive_records(count, uint32_t(count));
    std::vector<float> expected(count);
    for (size_t r = 0; r < count; ++r) expected[r] = naive_dot(&records[r * kDimension], query.data());
    for (auto kernel : kernels) {
      for (unsigned threads : {1u, 3u, 7u, 16u}) {
        // The prefilled values are wrong for each slot, so a record skipped at the border between
        // two threads shows up.
        std::vector<vectors::Score> out(count, {~0ull, -1.0f});
        vectors::score(records.data(), count, query.data(), 100, out.data(), threads, kernel);
        for (size_t r = 0; r < count; ++r) {
          // The fourth argument is the number of the first record, so results are numbered from
          // 100 while out is filled from index 0.
          ASSERT_EQ(out[r].first, 100 + r);
          // Comparing bits also tells +0 from -0, which == would treat as equal.
          ASSERT_EQ(std::bit_cast<uint32_t>(out[r].second), std::bit_cast<uint32_t>(expected[r]))
              << "record " << r << " of " << count << ", kernel " << int(kernel) << ", " << threads << " threads";
        }
      }
    }
  }

  // The data must be able to tell orders apart, or the comparison above proves nothing.
  auto records = order_sensitive_records(64, 1);
  int differ = 0;
  // Starts past the two records of zeros, whose sums agree in whatever order they are added.
  for (size_t r = 3; r < 64; ++r) {
    const float* rec = &records[r * kDimension];
    float lanes[8] = {};
    // Mimics an eight-lane sum: element i goes to lane i % 8, and the lanes are then added in
    // pairs.
    for (size_t i = 0; i < kDimension; ++i) lanes[i % 8] += rec[i] * query[i];
    float pairwise = ((lanes[0] + lanes[1]) + (lanes[2] + lanes[3])) + ((lanes[4] + lanes[5]) + (lanes[6] + lanes[7]));
    differ += pairwise != naive_dot(rec, query.data());
  }
  EXPECT_GT(differ, 10);
}

// A file large enough that search splits it across threads, written directly, then searched.
TEST(VectorsScore, SearchOfALargeFileMatchesTheLoop) {
  TempDir dir;
  auto path = dir.file("embeddings.bin");
  const size_t count = 9001;
  auto records = order_sensitive_records(count, 10);
  // Bypassing append stores the records as they are, not scaled to unit length. At 9001 records of
  // 2048 bytes the file is about 18 MB.
  testing::write_file(path, std::string_view(reinterpret_cast<const char*>(records.data()), count * kRecordBytes));
  auto v = ASSERT_OK(Vectors::open(path));

  std::mt19937 rng(11);
  auto query = random_vector(rng);
  float sum = 0.0f;
  for (float x : query) sum += x * x;
  float norm = std::sqrt(sum);
  std::vector<float> unit(kDimension);
  // Search normalizes the query but takes stored records as they stand, so the expected scores use
  // the unit query with the raw records.
  for (size_t i = 0; i < kDimension; ++i) unit[i] = query[i] / norm;

  auto scores = ASSERT_OK(v.search(query));
  ASSERT_EQ(scores.size(), count);
  for (size_t r = 0; r < count; ++r) {
    ASSERT_EQ(scores[r].first, r);
    ASSERT_EQ(std::bit_cast<uint32_t>(scores[r].second),
              std::bit_cast<uint32_t>(naive_dot(&records[r * kDimension], unit.data())))
        << r;
  }
}

}  // namespace
}  // namespace tavrine
