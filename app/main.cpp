// Process entry: the recognition worker mode, or the application.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "engine/db.hpp"
#include "engine/files.hpp"
#include "engine/vectors.hpp"
#include "inference/worker.hpp"

namespace {

using namespace tavrine;

// The per-user data folder named after the application identifier.
std::string data_folder() {
  if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg && *xdg == '/') {
    return files::join(xdg, "app.tavrine.Tavrine");
  }
  const char* home = std::getenv("HOME");
  return files::join(files::join(home ? home : "", ".local/share"), "app.tavrine.Tavrine");
}

int run_app() {
  std::string root = data_folder();
  auto db = Database::open(root);
  if (!db) {
    std::fprintf(stderr, "Unable to start Tavrine: %s\n", err_text(db.error()).c_str());
    return 1;
  }
  auto settings = db->settings();
  if (!settings) {
    std::fprintf(stderr, "Unable to start Tavrine: %s\n", err_text(settings.error()).c_str());
    return 1;
  }
  auto vectors = Vectors::open(files::join(root, "embeddings.bin"));
  if (!vectors) {
    std::fprintf(stderr, "Unable to start Tavrine: %s\n", err_text(vectors.error()).c_str());
    return 1;
  }
  auto counts = db->counts();
  if (!counts) {
    std::fprintf(stderr, "Unable to start Tavrine: %s\n", err_text(counts.error()).c_str());
    return 1;
  }
  std::printf("Tavrine library at %s: %llu items, %llu queued, %llu failed.\n", root.c_str(),
              static_cast<unsigned long long>(counts->indexed), static_cast<unsigned long long>(counts->pending),
              static_cast<unsigned long long>(counts->failed));
  std::printf("The indexing engine and the desktop windows are not part of this build yet.\n");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 2 && std::string_view(argv[1]) == "--inference-worker") {
    if (argc != 3) return 2;
    auto result = worker::worker_main(argv[2]);
    if (!result) {
      std::fprintf(stderr, "Worker initialization failed: %s\n", err_text(result.error()).c_str());
      return 1;
    }
    return 0;
  }
  return run_app();
}
