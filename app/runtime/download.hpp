#pragma once
// The download of the recognition model files into the model folder: each file is fetched into a
// ".partial" file (resumed with a range request where an earlier run stopped), and only a file of
// the manifest's exact size and SHA-256 digest gets its final name, after a flush to the disk.
// Progress goes to the status record and to the page through the caller's callbacks; the run
// clears the caller's `downloading` flag however it ends.

#include <atomic>
#include <functional>
#include <optional>
#include <string>

#include "app/runtime/http.hpp"
#include "engine/store/models.hpp"
#include "engine/sys/env.hpp"
#include "engine/sys/error.hpp"

namespace tavrine::download {

// How a run reports to the application; the engine wires these to its status and its events.
struct Reporter {
  // Sets the status record's `message` and, when given, its `model_progress`, under the status
  // lock and nothing else.
  std::function<void(const std::string& message, std::optional<float> progress)> set_status;
  // Sends "model-download-progress" with the engine's current status; a failure is dropped there.
  std::function<void()> emit_progress;
};

// Which address schemes a run may fetch from, redirects included.
using Schemes = http::Schemes;

// The run behind the command: the manifest this build embeds, fetched over HTTPS only (a test
// build, whose manifest points at a server on this computer, also allows plain HTTP). A failure's
// outermost message is the text the page shows. Files already in place are looked at, and progress
// spaced, through `env`.
Result<void> run(const std::string& models_folder, std::atomic<bool>& downloading, const Reporter& reporter,
                 const sys::Env& env = sys::real_env());

// The same run over a given manifest and schemes; how tests serve their own files.
Result<void> run(const std::string& models_folder, const models::Manifest& manifest, Schemes schemes,
                 std::atomic<bool>& downloading, const Reporter& reporter, const sys::Env& env = sys::real_env());

}  // namespace tavrine::download
