#pragma once
// Helpers shared by the test suites.

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <type_traits>

#include "engine/sys/error.hpp"

namespace tavrine::testing {

// A fresh folder under the system's temporary folder, removed with everything in it when dropped.
struct TempDir {
  std::string path;
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  std::string file(std::string_view name) const { return path + "/" + std::string(name); }
};

void write_file(const std::string& path, std::string_view content);

// The build folder the suites belong to, where the build leaves its fixtures (models/, fixtures/):
// TAVRINE_TEST_BINARY_DIR when set, else the folder above the one holding the test binary.
std::string test_binary_dir();
std::string read_file(const std::string& path);

// The outermost message of a failed result, or "<ok>".
template <class T>
std::string error_text(const Result<T>& r) {
  return r ? std::string("<ok>") : err_text(r.error());
}

// A file of the source tree, e.g. source_file("tests/fixtures/images/letter.pdf").
std::string source_file(std::string_view relative);
// An image fixture of tests/fixtures/images.
std::string image_fixture(std::string_view name);

// The value of a Result, or a thrown failure naming its error; usable where ASSERT_OK is not
// (member initialisers, lambdas).
template <class T>
T must(Result<T> r) {
  if (!r) throw std::runtime_error("unexpected error: " + full_text(r.error()));
  if constexpr (!std::is_void_v<T>) return *std::move(r);
}

}  // namespace tavrine::testing

// Asserts that a Result holds a value, printing the error otherwise; yields the value.
#define ASSERT_OK(expr)                                                                  \
  ({                                                                                     \
    auto assert_ok_ = (expr);                                                            \
    if (!assert_ok_) {                                                                   \
      ADD_FAILURE() << #expr << " failed: " << ::tavrine::full_text(assert_ok_.error()); \
      throw std::runtime_error("ASSERT_OK");                                             \
    }                                                                                    \
    *std::move(assert_ok_);                                                              \
  })
