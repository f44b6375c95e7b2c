// File errors: the sentence a user sees is the system's own, and the diagnostics name the file.
#include "engine/sys/files.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <thread>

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

TEST(Files, ReadAllReadsADescriptorToItsEnd) {
  // A pipe hands its bytes over in pieces; everything written before the close arrives.
  int ends[2];
  ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
  files::Fd reader(ends[0]), writer(ends[1]);
  std::string sent(200000, 'x');
  std::thread feed([&] {
    EXPECT_TRUE(files::write_all(writer.fd, sent.data(), sent.size()).has_value());
    writer = files::Fd();
  });
  std::string out = "kept:";
  auto read = files::read_all(reader.fd, out);
  feed.join();
  ASSERT_OK(read);
  EXPECT_EQ(out, "kept:" + sent);

  // A failure leaves what was there, and gives the system's sentence and kind.
  testing::TempDir dir;
  files::Fd folder = ASSERT_OK(files::open(dir.path, O_RDONLY | O_DIRECTORY));
  std::string before = "before";
  auto failed = files::read_all(folder.fd, before);
  EXPECT_EQ(error_text(failed), "Is a directory (os error 21)");
  EXPECT_EQ(before, "before");

  auto missing = files::read_all(dir.file("none"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, ErrorKind::NotFound);
}

}  // namespace
}  // namespace tavrine
