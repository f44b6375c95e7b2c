#pragma once
// Child processes: the one way the application starts another program (the inference worker, the
// desktop's helper tools). A child gets an argument array (never a shell line), exactly the
// descriptors 0 to 2 (each a pipe to us, the null device or ours, as the caller says), the
// broken-pipe signal at its default and no signal blocked. It is reaped by its own pid, so
// children that other code started are never collected here by mistake.

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/sys/error.hpp"
#include "engine/sys/files.hpp"

namespace tavrine::process {

// Where one of the child's standard descriptors leads.
enum class Stream {
  Null,     // the null device
  Pipe,     // a pipe to this process (input: we write; output: we read)
  Inherit,  // this process's own descriptor of the same number
};

struct Spec {
  std::string program;            // a path; no search of PATH
  std::vector<std::string> args;  // the arguments after the program's own name
  // "NAME=value" entries; none: this process's environment.
  std::optional<std::vector<std::string>> env;
  Stream input = Stream::Null;
  Stream output = Stream::Null;
  Stream errors = Stream::Null;  // a pipe is not offered for errors
};

// A started child: its pid and our ends of the pipes asked for (the others closed).
struct Child {
  pid_t pid = -1;
  files::Fd input;   // write end of the child's standard input
  files::Fd output;  // read end of the child's standard output
};

// Starts the program. Fails when the pipes cannot be made or the program cannot be started (not
// found, not executable), naming the program.
Result<Child> spawn(const Spec& spec);

// Waits for the child `pid` to end, retrying interrupted waits; answers its status as waitpid
// reports it, or -1 when there is no such child of ours.
int reap(pid_t pid);

// A program run to its end.
struct Finished {
  int status = -1;     // as waitpid reports it
  std::string output;  // its standard output, when it was piped
  // Whether it exited by itself with status 0.
  bool succeeded() const;
};

// Starts the program, reads its standard output to the end when `spec.output` is a pipe (a piped
// input is closed at once, so the child reads end of file), and reaps it.
Result<Finished> run(const Spec& spec);

// This process's environment with each named variable replaced: set to the given value (placed
// after the inherited entries) or, without one, removed.
std::vector<std::string> environment_with(
    const std::vector<std::pair<std::string, std::optional<std::string>>>& changes);

}  // namespace tavrine::process
