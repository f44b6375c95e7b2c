// File errors: the sentence a user sees is the system's own, and the diagnostics name the file.
#include "engine/sys/files.hpp"

#include <fcntl.h>

#include "tests/testing.hpp"

namespace tavrine {
namespace {

using testing::error_text;

template <class T>
Result<void> outcome_of(Result<T> r) {
  if (!r) return fail(std::move(r).error());
  return {};
}

TEST(Files, AFailedFileOperationNamesItsPathInTheDiagnosticsOnly) {
  testing::TempDir dir;
  testing::write_file(dir.file("plain"), "x");
  struct Case {
    std::string name;
    Result<void> outcome;
    std::string text;
    std::string path;
  } cases[] = {
      {"read", outcome_of(files::read_all(dir.file("missing"))), "No such file or directory (os error 2)",
       dir.file("missing")},
      {"open", outcome_of(files::open(dir.file("no/such"), O_RDONLY)), "No such file or directory (os error 2)",
       dir.file("no/such")},
      {"folder over a file", files::create_dirs(dir.file("plain/sub")), "File exists (os error 17)", dir.file("plain")},
      {"write", files::write_atomic(dir.file("no/such/file"), "x"), "No such file or directory (os error 2)",
       dir.file("no/such/file")},
  };
  for (const auto& c : cases) {
    ASSERT_FALSE(c.outcome) << c.name;
    EXPECT_EQ(error_text(c.outcome), c.text) << c.name;
    EXPECT_EQ(full_text(c.outcome.error()), c.text + " (" + c.path + ")") << c.name;
  }
}

}  // namespace
}  // namespace tavrine
