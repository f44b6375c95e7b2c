// Error kinds: set from the system's error numbers, kept through context, and carried by name
// between processes.
#include "engine/sys/error.hpp"

#include <cerrno>

#include "tests/testing.hpp"

namespace tavrine {
namespace {

// Checks that an error's kind survives from the system call number up to the caller. The kind is
// set where the error is made, passes unchanged through added context and plain forwarding, and
// can be turned into a name and back. Callers can thus act on the kind while the message changes
// around it.
TEST(ErrorKind, TheSystemsErrorNumbersMapToTheKindsCallersActOn) {
  struct Case {
    int code;
    ErrorKind kind;
  } cases[] = {
      {ENOENT, ErrorKind::NotFound},  {ENOTDIR, ErrorKind::NotFound},  {ENOSPC, ErrorKind::NoSpace},
      {EDQUOT, ErrorKind::NoSpace},   {EACCES, ErrorKind::Permission}, {EPERM, ErrorKind::Permission},
      {EROFS, ErrorKind::Permission}, {EEXIST, ErrorKind::Exists},     {EIO, ErrorKind::Other},
      {EINVAL, ErrorKind::Other},     {EINTR, ErrorKind::Other},       {0, ErrorKind::Other},
      {-1, ErrorKind::Other},         {99999, ErrorKind::Other},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    EXPECT_EQ(kind_of_errno(c.code), c.kind);
    // Both constructors must agree with kind_of_errno, so that adding a path does not change how a
    // failure is classified.
    EXPECT_EQ(os_error(c.code).kind, c.kind);
    EXPECT_EQ(file_error(c.code, "/some/file").kind, c.kind);
  }
  EXPECT_EQ(os_error(ENOSPC).message, "No space left on device (os error 28)");
  // An error built without a kind falls back to Other. The outer parentheses keep the macro from
  // splitting its arguments at the comma inside the braces.
  EXPECT_EQ((Error{"made here", {}}.kind), ErrorKind::Other);
}

// The three steps form a call chain: this one fails with a kind and a path, the next adds a
// sentence, and the last forwards the result as it is.
Result<void> write_step() { return fail(file_error(ENOSPC, "/data/thumbnails/x.jpg")); }
Result<void> commit_step() {
  TRY_CTX("Unable to save the thumbnail", write_step());
  return {};
}
Result<void> job() {
  TRY(commit_step());
  return {};
}

TEST(ErrorKind, ContextKeepsTheKindAndThePath) {
  Result<void> r = job();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ErrorKind::NoSpace);
  EXPECT_EQ(r.error().path, "/data/thumbnails/x.jpg");
  // err_text gives the outermost sentence alone, while full_text joins the layers from the outside
  // in.
  EXPECT_EQ(err_text(r.error()), "Unable to save the thumbnail");
  Error wrapped = wrap(wrap(os_error(ENOENT), "inner"), "outer");
  EXPECT_EQ(wrapped.kind, ErrorKind::NotFound);
  EXPECT_EQ(full_text(wrapped), "outer: inner: No such file or directory (os error 2)");
  Result<void> made = fail(ErrorKind::Exists, "Already there");
  EXPECT_EQ(made.error().kind, ErrorKind::Exists);
  EXPECT_EQ(err_text(made.error()), "Already there");
}

TEST(ErrorKind, NamesReadBackAndUnknownNamesAreNone) {
  // A kind added to the enum has to be added to this list as well, or its name goes unchecked.
  for (ErrorKind k :
       {ErrorKind::Other, ErrorKind::NotFound, ErrorKind::NoSpace, ErrorKind::Permission, ErrorKind::Exists})
    EXPECT_EQ(kind_named(kind_name(k)), k) << kind_name(k);
  EXPECT_EQ(kind_name(ErrorKind::NoSpace), "no_space");
  EXPECT_EQ(kind_named("disk_full"), std::nullopt);
  EXPECT_EQ(kind_named(""), std::nullopt);
  // Names match by exact case.
  EXPECT_EQ(kind_named("No_Space"), std::nullopt);
}

}  // namespace
}  // namespace tavrine
