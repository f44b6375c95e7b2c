// Rescan throughput over a generated library folder: a first scan that queues every file, a
// rescan while everything is still queued, and a rescan after everything has been indexed.
// Usage: scan_bench [files]   (default 50000; the tree is made in $TMPDIR and removed afterwards)
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "engine/store/db.hpp"
#include "engine/store/scan.hpp"
#include "engine/sys/files.hpp"
#include "tests/support/database_access.hpp"

using namespace tavrine;

namespace {

constexpr int kFilesPerFolder = 500;

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Empty files are enough: a scan reads no content.
bool make_tree(const std::string& top, int files) {
  for (int folder = 0; folder * kFilesPerFolder < files; ++folder) {
    std::string dir = top + "/" + std::to_string(folder / 10) + "/" + std::to_string(folder);
    if (!files::create_dirs(dir)) return false;
    int dir_fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir_fd < 0) return false;
    for (int i = folder * kFilesPerFolder; i < files && i < (folder + 1) * kFilesPerFolder; ++i) {
      // One file in ten is of a type the scan passes over.
      std::string name = "shot-" + std::to_string(i) + (i % 10 == 9 ? ".txt" : i % 10 == 8 ? ".pdf" : ".png");
      int fd = ::openat(dir_fd, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
      if (fd < 0) {
        ::close(dir_fd);
        return false;
      }
      ::close(fd);
    }
    ::close(dir_fd);
  }
  return true;
}

bool run(const std::string& work, int files) {
  std::string tree = work + "/Pictures";
  auto start = std::chrono::steady_clock::now();
  if (!make_tree(tree, files)) {
    std::perror("generating the tree");
    return false;
  }
  std::printf("generated %d files in %.2f s\n", files, seconds_since(start));

  auto db = Database::open(work + "/library");
  if (!db || !db->add_folder(tree)) {
    std::fprintf(stderr, "cannot open the library\n");
    return false;
  }
  auto pass = [&](const char* what) {
    auto t = std::chrono::steady_clock::now();
    auto r = library::scan(*db, "bench", JobPriority::Rescan);
    double s = seconds_since(t);
    if (!r) {
      std::fprintf(stderr, "scan failed: %s\n", full_text(r.error()).c_str());
      return false;
    }
    auto counts = db->counts();
    std::printf("%-34s %7.2f s  %9.0f files/s  (queued %llu, indexed %llu)\n", what, s, files / s,
                counts ? static_cast<unsigned long long>(counts->pending) : 0ULL,
                counts ? static_cast<unsigned long long>(counts->indexed) : 0ULL);
    return true;
  };
  if (!pass("first scan, queueing everything")) return false;
  if (!pass("rescan, everything queued")) return false;
  // Stand in for the indexer: every job becomes an item indexed under the scan's revision.
  auto indexed =
      sqlite::exec(testing::conn(*db),
                   "BEGIN;"
                   "INSERT INTO images(path,folder,mtime,size,hash,width,height,text,folded,regions,revision)"
                   " SELECT CASE WHEN path LIKE '%.pdf' THEN path || '#page=1' ELSE path END,"
                   " folder,mtime,size,'h',1,1,'','','[]','bench' FROM jobs;"
                   "DELETE FROM jobs; COMMIT;");
  if (!indexed) {
    std::fprintf(stderr, "cannot mark the files indexed: %s\n", full_text(indexed.error()).c_str());
    return false;
  }
  return pass("rescan, everything indexed");
}

}  // namespace

int main(int argc, char** argv) {
  int files = argc > 1 ? std::atoi(argv[1]) : 50000;
  if (files <= 0) {
    std::fprintf(stderr, "usage: scan_bench [files]\n");
    return 2;
  }
  std::string templ = (std::filesystem::temp_directory_path() / "tavrine-scan-bench-XXXXXX").string();
  if (!::mkdtemp(templ.data())) {
    std::perror("mkdtemp");
    return 1;
  }
  std::printf("scan_bench: %d files, %u cores, tree in %s\n", files, std::thread::hardware_concurrency(),
              templ.c_str());
  bool ok = run(templ, files);
  std::error_code ec;
  std::filesystem::remove_all(templ, ec);
  return ok ? 0 : 1;
}
