// Child processes: arguments reach the program literally, only descriptors 0-2 reach the child,
// pipes carry input and output, the environment is replaced by name, a program that cannot start
// is an error naming it, and a run reaps its own child only.
#include "engine/sys/process.hpp"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>

#include "tests/testing.hpp"

namespace tavrine {
namespace {

using testing::error_text;

// The script becomes one argument after -c, so the shell does the expanding, not the spec. Only
// output is piped; input and errors keep their defaults, which the checks on the null device rely
// on.
process::Spec shell(std::string script) {
  process::Spec spec;
  spec.program = "/bin/sh";
  spec.args = {"-c", std::move(script)};
  spec.output = process::Stream::Pipe;
  return spec;
}

TEST(Process, RunPassesArgumentsLiterallyAndCapturesOutputAndStatus) {
  process::Spec echo;
  echo.program = "/bin/echo";
  echo.args = {"$HOME; echo x", "*", "a b"};
  echo.output = process::Stream::Pipe;
  auto done = ASSERT_OK(process::run(echo));
  EXPECT_EQ(done.output, "$HOME; echo x * a b\n");
  EXPECT_TRUE(done.succeeded());

  // The echo to descriptor 2 is lost and read meets end of input at once, so line stays empty and
  // the output is "[]". A non-zero exit still gives a result, with the code inside the wait
  // status, not an error.
  done = ASSERT_OK(process::run(shell("echo oops >&2; read line; echo \"[$line]\"; exit 3")));
  EXPECT_EQ(done.output, "[]\n");  // errors and input on the null device by default
  EXPECT_FALSE(done.succeeded());
  EXPECT_TRUE(WIFEXITED(done.status));
  EXPECT_EQ(WEXITSTATUS(done.status), 3);

  process::Spec quiet = shell("echo lost");
  quiet.output = process::Stream::Null;
  EXPECT_EQ(ASSERT_OK(process::run(quiet)).output, "");
}

TEST(Process, OnlyTheStandardDescriptorsReachTheChild) {
  // dup returns the lowest free descriptor, so 3 or more shows that 0 to 2 are open here. Without
  // the flag it would survive an exec unless the spawn keeps it out.
  int inheritable = ::dup(STDERR_FILENO);  // no close-on-exec flag
  ASSERT_GE(inheritable, 3);
  // The result is checked only after the descriptor is closed, because a failed ASSERT returns
  // from the test and would leave it open for the tests that follow.
  auto done = process::run(shell("ls /proc/$$/fd"));
  ::close(inheritable);
  EXPECT_EQ(ASSERT_OK(std::move(done)).output, "0\n1\n2\n");
}

TEST(Process, PipedInputAndOutput) {
  process::Spec cat;
  cat.program = "/bin/cat";
  cat.input = process::Stream::Pipe;
  cat.output = process::Stream::Pipe;
  process::Child child = ASSERT_OK(process::spawn(cat));
  ASSERT_GE(child.input.fd, 3);
  ASSERT_GE(child.output.fd, 3);
  // Without close-on-exec a child started later could inherit this pipe end and hold it open.
  EXPECT_TRUE(::fcntl(child.output.fd, F_GETFD) & FD_CLOEXEC);
  ASSERT_OK(files::write_all(child.input.fd, "line\n", 5));
  // Giving up the write end lets cat see end of input. While it stayed open cat would keep reading
  // and the reap below would not return.
  child.input = files::Fd();
  char buffer[16];
  ssize_t n = ::read(child.output.fd, buffer, sizeof buffer);
  EXPECT_EQ(std::string(buffer, n > 0 ? size_t(n) : 0), "line\n");
  int status = process::reap(child.pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(process::reap(child.pid), -1);  // reaped once
}

TEST(Process, ARunReapsOnlyItsOwnChild) {
  process::Spec other;
  other.program = "/bin/true";
  process::Child earlier = ASSERT_OK(process::spawn(other));
  // The earlier child may have exited by now. A run that waited for any child could take its
  // status, and the reap below would then return -1.
  ASSERT_OK(process::run(shell("exit 0")));
  int status = process::reap(earlier.pid);  // still ours to collect
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

TEST(Process, EnvironmentReplacesVariablesByName) {
  ::setenv("TAVRINE_PROCESS_TEST", "inherited", 1);
  ::setenv("TAVRINE_PROCESS_TEST_LONGER", "kept", 1);
  ::setenv("TAVRINE_PROCESS_TEST_GONE", "x", 1);
  // ${NAME-unset} without a colon prints "unset" only for a variable that is absent, so a removed
  // variable is told apart from an empty one.
  process::Spec spec =
      shell("echo \"$TAVRINE_PROCESS_TEST|$TAVRINE_PROCESS_TEST_LONGER|${TAVRINE_PROCESS_TEST_GONE-unset}\"");
  spec.env = process::environment_with({{"TAVRINE_PROCESS_TEST", "set"}, {"TAVRINE_PROCESS_TEST_GONE", std::nullopt}});
  EXPECT_EQ(ASSERT_OK(process::run(spec)).output, "set|kept|unset\n");
  // Counting with the "=" leaves out the _LONGER name and shows that the inherited entry was
  // replaced, not followed by a second one.
  EXPECT_EQ(std::count_if(spec.env->begin(), spec.env->end(),
                          [](const std::string& e) { return e.starts_with("TAVRINE_PROCESS_TEST="); }),
            1);
  spec.env.reset();  // this process's own environment
  EXPECT_EQ(ASSERT_OK(process::run(spec)).output, "inherited|kept|x\n");
}

TEST(Process, AProgramThatCannotStartIsAnErrorNamingIt) {
  process::Spec missing;
  missing.program = "/nonexistent/tool";
  EXPECT_EQ(error_text(process::spawn(missing)), "Unable to start /nonexistent/tool");
  EXPECT_EQ(error_text(process::run(missing)), "Unable to start /nonexistent/tool");
}

}  // namespace
}  // namespace tavrine
