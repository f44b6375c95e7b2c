/*
 * Gives the suites scratch folders, whole-file byte I/O, and paths into the source tree and build
 * folder. Creating a folder or writing a file throws std::runtime_error on failure, while folder
 * removal ignores errors.
 */
#include "tests/testing.hpp"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace tavrine::testing {

TempDir::TempDir() {
  // mkdtemp overwrites the six X's in place, so the template must be a writable string.
  std::string templ = (std::filesystem::temp_directory_path() / "tavrine-test-XXXXXX").string();
  char* made = mkdtemp(templ.data());
  if (!made) throw std::runtime_error("mkdtemp failed");
  path = made;
}

TempDir::~TempDir() {
  std::error_code ec;
  // Tests may leave folders without permissions; restore them so removal succeeds.
  for (auto it = std::filesystem::recursive_directory_iterator(
           path, std::filesystem::directory_options::skip_permission_denied, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    // This runs before increment, which is what opens a subfolder, so a locked folder becomes
    // readable before the walk descends into it.
    std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all, std::filesystem::perm_options::add, ec);
  }
  std::filesystem::permissions(path, std::filesystem::perms::owner_all, std::filesystem::perm_options::add, ec);
  std::filesystem::remove_all(path, ec);
}

void write_file(const std::string& path, std::string_view content) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(content.data(), static_cast<std::streamsize>(content.size()));
  if (!f) throw std::runtime_error("cannot write " + path);
}

std::string source_file(std::string_view relative) {
  return std::string(TAVRINE_SOURCE_DIR_FOR_TESTS) + "/" + std::string(relative);
}

std::string image_fixture(std::string_view name) { return source_file("tests/fixtures/images/" + std::string(name)); }

std::string test_binary_dir() {
  // An empty variable counts as unset; a binary at /b/tests/suite then yields /b.
  if (const char* dir = std::getenv("TAVRINE_TEST_BINARY_DIR"); dir && *dir) return dir;
  return std::filesystem::read_symlink("/proc/self/exe").parent_path().parent_path().string();
}

// A file that cannot be opened reads as an empty string.
std::string read_file(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

}  // namespace tavrine::testing
