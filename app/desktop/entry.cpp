// Mode selection and the filtered command line of the application framework.
#include "app/desktop/entry.hpp"

namespace tavrine::entry {

namespace {

constexpr std::string_view kWorkerFlag = "--inference-worker";
constexpr std::string_view kScheme = "tavrine:";

// Only ASCII capitals are folded, whatever the locale: `TAVRINE:x` matches, while `tavrine` with
// its 7 bytes fails the length check that keeps arg[k] in range.
bool is_deep_link(std::string_view arg) {
  if (arg.size() < kScheme.size()) return false;
  for (size_t k = 0; k < kScheme.size(); ++k) {
    char c = arg[k];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != kScheme[k]) return false;
  }
  return true;
}

}  // namespace

// The size test comes first so that args[1] exists. The flag alone (2 arguments) or with two
// values (4) gives WorkerUsage; exactly 3 gives Worker.
Selection select_mode(std::span<const std::string_view> args) {
  if (args.size() < 2 || args[1] != kWorkerFlag) return {};
  if (args.size() != 3) return Selection{Mode::WorkerUsage, {}};
  return Selection{Mode::Worker, std::string(args[2])};
}

std::vector<std::string> framework_args(std::span<const std::string_view> args) {
  std::vector<std::string> out;
  out.emplace_back(args.empty() ? std::string_view("tavrine") : args[0]);
  for (size_t k = 1; k < args.size(); ++k)
    if (is_deep_link(args[k])) out.emplace_back(args[k]);
  return out;
}

// The views point into argv, which must outlive them; a negative argc gives an empty result.
std::vector<std::string_view> arguments(int argc, char** argv) {
  std::vector<std::string_view> out;
  out.reserve(argc > 0 ? static_cast<size_t>(argc) : 0);
  for (int k = 0; k < argc; ++k) out.emplace_back(argv[k]);
  return out;
}

}  // namespace tavrine::entry
