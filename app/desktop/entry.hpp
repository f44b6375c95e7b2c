#pragma once
// What the process entry decides before anything else runs: the recognition worker or the
// application, and which of the command line's arguments the application framework may see.

#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tavrine::entry {

enum class Mode {
  Application,  // any command line that does not ask for the worker exactly
  Worker,       // `--inference-worker <model folder>`
  WorkerUsage,  // `--inference-worker` with another argument count: exit 2, silently
};

struct Selection {
  Mode mode = Mode::Application;
  std::string model_folder;  // Worker only; not checked here
};

// The exit statuses of the process entry.
inline constexpr int kWorkerFailed = 1;
inline constexpr int kWorkerUsage = 2;
inline constexpr int kContextFailed = 101;

// Looks at the arguments as the system gives them (the program first). Only the exact 18 bytes
// `--inference-worker` as the second argument select the worker; an equals form or the flag in
// another place starts the application.
Selection select_mode(std::span<const std::string_view> args);

// The arguments the application framework is given: the program, then only the `tavrine:`
// addresses (scheme matched in any letter case). Options of the framework itself (`--help`,
// `--gapplication-service`, ...) and every other argument are dropped, so nothing on the command
// line can change how the application starts.
std::vector<std::string> framework_args(std::span<const std::string_view> args);

// The process's arguments as views.
std::vector<std::string_view> arguments(int argc, char** argv);

}  // namespace tavrine::entry
