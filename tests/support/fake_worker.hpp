#pragma once
// A scripted stand-in for the inference worker, and the fixture that drives an Engine against it.
//
// The test binary is its own worker: the Engine starts it with `--inference-worker <data>/models`
// and `main` below turns it into the fake, which reads its script from <data>/fake/script. Each
// request consumes the next script entry, across worker processes, so a retry's fresh worker goes
// on where its predecessor stopped. Every start and every request is logged to <data>/fake/log.
//
// Entries: "ok" (also once the script is used up: a valid answer for the request's type),
// "error <text>", "nospace" (the failure of a full disk, with its kind), "silent" (never answers), "exit" (ends without
// answering), "garbage" (a line that is not JSON), "badutf8", "none" (a reply with every key null), "pages <n>", "big"
// (an "ok" whose text is 100000 characters, ended by CR LF), "ok-exit" (answers, then ends), "grow" (an image's file
// grows by a few bytes before the "ok", as if it changed while being analysed), and "die", which a worker consumes at
// start-up when it is next and ends before reading anything.

#include <cairo-pdf.h>
#include <cairo.h>
#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "app/runtime/engine.hpp"
#include "engine/media/images.hpp"
#include "engine/media/native.hpp"
#include "engine/text/types.hpp"
#include "tests/support/database_access.hpp"
#include "tests/testing.hpp"

namespace tavrine::fake {

inline std::string fake_dir(const std::string& models) {
  return (std::filesystem::path(models).parent_path() / "fake").string();
}

inline void append_log(const std::string& dir, const std::string& line) {
  FILE* f = std::fopen((dir + "/log").c_str(), "a");
  if (!f) return;
  std::fprintf(f, "%s\n", line.c_str());
  std::fclose(f);
}

// The next script entry, consumed; "ok" when the script is used up. With `only`, the entry is
// consumed only when it equals `only` (and "" is answered otherwise).
inline std::string next_entry(const std::string& dir, std::string_view only = {}) {
  std::vector<std::string> lines;
  {
    std::string text = testing::read_file(dir + "/script");
    size_t start = 0;
    while (start < text.size()) {
      size_t nl = text.find('\n', start);
      if (nl == std::string::npos) nl = text.size();
      lines.push_back(text.substr(start, nl - start));
      start = nl + 1;
    }
  }
  size_t cursor = 0;
  std::string stored = testing::read_file(dir + "/cursor");
  if (!stored.empty()) cursor = std::stoul(stored);
  std::string entry = cursor < lines.size() ? lines[cursor] : "ok";
  if (!only.empty() && entry != only) return "";
  testing::write_file(dir + "/cursor", std::to_string(cursor + 1));
  return entry;
}

// A unit embedding that differs between texts.
inline std::vector<float> embedding_for(std::string_view text) {
  std::vector<float> v(512, 0.01f);
  v[std::hash<std::string_view>{}(text) % 512] = 1.0f;
  return v;
}

inline Analysis analysis_for(std::string_view label, uint32_t width, uint32_t height) {
  Analysis a;
  a.width = width;
  a.height = height;
  a.regions.push_back(TextRegion{"fake " + std::string(label), 0.9f, {0.1f, 0.1f, 0.5f, 0.1f}});
  a.embedding = embedding_for(label);
  return a;
}

inline WorkerResponse failure(std::string text) {
  WorkerResponse r;
  r.error = std::move(text);
  return r;
}

// A failure as the real worker answers it: the outermost sentence, and the kind when it has one.
inline WorkerResponse failure(const Error& e) {
  WorkerResponse r = failure("Image or query inference failed: " + err_text(e));
  if (e.kind != ErrorKind::Other) r.error_kind = e.kind;
  return r;
}

inline WorkerResponse answer(const WorkerRequest& request, const std::string& entry) {
  WorkerResponse r;
  if (const auto* image = std::get_if<request::Image>(&request)) {
    if (entry == "grow") {
      FILE* out = std::fopen(image->path.c_str(), "ab");
      if (out) {
        std::fputs("more", out);
        std::fclose(out);
      }
    }
    r.analysis = analysis_for(image->path, 640, 480);
  } else if (const auto* count = std::get_if<request::PdfPages>(&request)) {
    if (entry.starts_with("pages ")) {
      r.pages = std::stoull(entry.substr(6));
    } else {
      auto n = native::pdf_page_count(count->path);
      if (!n) return failure(n.error());
      r.pages = std::min<uint64_t>(*n, 200);
    }
  } else if (const auto* page = std::get_if<request::PdfPage>(&request)) {
    auto rendered = native::render_pdf_page(page->path, uint32_t(page->page), 120);
    if (!rendered) return failure(rendered.error());
    auto written = library::write_thumbnail(*rendered, page->preview, rendered->width, rendered->height);
    if (!written) return failure(written.error());
    r.analysis = analysis_for(page->path + "#" + std::to_string(page->page), rendered->width, rendered->height);
  } else if (const auto* text = std::get_if<request::Text>(&request)) {
    r.embedding = embedding_for(text->query);
  } else if (const auto* ocr = std::get_if<request::Ocr>(&request)) {
    if (entry == "big") {
      r.text = std::string(100000, 'x');
    } else if (entry == "blank") {
      r.text = " \n\t ";
    } else if (entry == "size") {  // the image's byte count, naming the file it was given
      struct stat st {};
      r.text = ::stat(ocr->path.c_str(), &st) == 0 ? std::to_string(st.st_size) : "missing";
    } else if (entry == "form") {
      r.text = ocr->markdown ? "# markdown" : "plain";
    } else {
      r.text = "fake text";
    }
  }
  return r;
}

inline void reply(const std::string& line) {
  std::string out = line + "\n";
  (void)!::write(1, out.data(), out.size());
}

// The open descriptors, as "0,1,2".
inline std::string open_fds() {
  DIR* d = ::opendir("/proc/self/fd");
  std::vector<int> fds;
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] == '.') continue;
    int fd = std::atoi(e->d_name);
    if (fd != ::dirfd(d)) fds.push_back(fd);
  }
  ::closedir(d);
  std::sort(fds.begin(), fds.end());
  std::string s;
  for (int fd : fds) s += (s.empty() ? "" : ",") + std::to_string(fd);
  return s;
}

inline std::string env_or(const char* name, const char* absent = "<unset>") {
  const char* v = std::getenv(name);
  return v ? v : absent;
}

inline int worker_main(int argc, char** argv) {
  std::string models = argc > 2 ? argv[2] : "";
  std::string dir = fake_dir(models);
  struct sigaction pipe_action {};
  ::sigaction(SIGPIPE, nullptr, &pipe_action);
  std::error_code ec;
  std::string err = std::filesystem::read_symlink("/proc/self/fd/2", ec).string();
  append_log(dir, "start pid=" + std::to_string(::getpid()) + " argc=" + std::to_string(argc) + " flag=" + argv[1] +
                      " models=" + models + " role=" + env_or("TAVRINE_WORKER_ROLE") +
                      " langs=" + env_or("TAVRINE_OCR_LANGUAGES") + " omp=" + env_or("OMP_THREAD_LIMIT") +
                      " mark=" + env_or("TAVRINE_FAKE_MARK") + " fds=" + open_fds() + " stderr=" + err +
                      " sigpipe=" + (pipe_action.sa_handler == SIG_DFL ? "default" : "changed"));
  if (next_entry(dir, "die") == "die") return 1;

  std::string line;
  while (std::getline(std::cin, line)) {
    append_log(dir, "request " + line);
    std::string entry = next_entry(dir);
    if (entry == "silent") {
      while (std::getline(std::cin, line)) {
      }
      return 0;
    }
    if (entry == "exit") return 3;
    if (entry == "garbage") {
      reply("not json");
      continue;
    }
    if (entry == "badutf8") {
      reply("\xff\xfe");
      continue;
    }
    if (entry == "none") {
      reply(to_json(WorkerResponse{}));
      continue;
    }
    if (entry == "nospace") {
      reply(to_json(failure(os_error(ENOSPC))));
      continue;
    }
    if (entry.starts_with("error ")) {
      reply(to_json(failure(entry.substr(6))));
      continue;
    }
    auto request = read_text<WorkerRequest>(line);
    if (!request) {
      reply(to_json(failure(request.error())));
      continue;
    }
    std::string out = to_json(answer(*request, entry));
    if (entry == "big") out += "\r";
    reply(out);
    if (entry == "ok-exit") return 0;
  }
  return 0;
}

// ---- the fixture ----

inline std::string self_executable() { return std::filesystem::read_symlink("/proc/self/exe").string(); }

// Counts of log lines.
struct Log {
  std::vector<std::string> starts;
  std::vector<std::string> requests;
};

struct Fixture {
  testing::TempDir dir;
  std::string data = dir.file("data");
  std::string library = dir.file("library");
  std::shared_ptr<Engine> engine;

  explicit Fixture(EngineOptions options = {}) {
    std::filesystem::create_directories(data + "/fake");
    std::filesystem::create_directories(data + "/models");
    std::filesystem::create_directories(data + "/thumbnails");
    std::filesystem::create_directories(library);
    script({});
    if (!options.executable) options.executable = self_executable();
    // A fault in the client must not hang a test for two minutes.
    if (options.reply_timeout == std::chrono::seconds(120)) options.reply_timeout = std::chrono::seconds(20);
    Database db = testing::must(Database::open(data));
    Vectors vectors = testing::must(Vectors::open(data + "/embeddings.bin"));
    engine = Engine::build(data, std::move(db), std::move(vectors), std::move(options));
  }

  void script(const std::vector<std::string>& entries) {
    std::string text;
    for (const auto& e : entries) text += e + "\n";
    testing::write_file(data + "/fake/script", text);
    std::filesystem::remove(data + "/fake/cursor");
  }

  Log log() const {
    Log l;
    std::string text = testing::read_file(data + "/fake/log");
    size_t start = 0;
    while (start < text.size()) {
      size_t nl = text.find('\n', start);
      std::string line = text.substr(start, nl - start);
      if (line.starts_with("start "))
        l.starts.push_back(line);
      else if (line.starts_with("request "))
        l.requests.push_back(line.substr(8));
      start = nl + 1;
    }
    return l;
  }

  // Links the fixture models into the data folder, so the model files count as ready.
  void install_models() {
    std::string from = testing::test_binary_dir() + "/models";
    for (const char* name : {"vision.onnx", "text.onnx", "tokenizer.json"}) {
      std::filesystem::create_symlink(from + "/" + name, data + "/models/" + name);
    }
  }

  void add_library_folder() {
    auto db = engine->database.lock();
    testing::must(db->add_folder(library));
  }

  // Stores a settings record that cannot be read.
  void break_settings() {
    auto db = engine->database.lock();
    testing::must(
        sqlite::execute(testing::conn(*db), "INSERT OR REPLACE INTO settings VALUES('preferences','not json')"));
  }

  std::string file(std::string_view name) const { return library + "/" + std::string(name); }
};

// A small JPEG of one colour.
inline void write_image(const std::string& path, uint8_t shade, uint32_t width = 64, uint32_t height = 48) {
  library::Image rgb{width, height, library::Layout::Rgb8, std::vector<uint8_t>(size_t(width) * height * 3, shade)};
  testing::must(library::write_thumbnail(rgb, path, width, height));
}

// A PDF of `pages` pages, page n showing n bars (no text, so no fonts are involved).
inline void write_pdf(const std::string& path, int pages) {
  cairo_surface_t* surface = cairo_pdf_surface_create(path.c_str(), 200, 300);
  cairo_t* cr = cairo_create(surface);
  for (int p = 1; p <= pages; ++p) {
    cairo_set_source_rgb(cr, 1, 1, 1);
    cairo_paint(cr);
    cairo_set_source_rgb(cr, 0, 0, 0);
    for (int bar = 0; bar < p; ++bar) cairo_rectangle(cr, 20 + bar * 30, 50, 20, 100);
    cairo_fill(cr);
    cairo_show_page(cr);
  }
  cairo_destroy(cr);
  cairo_surface_destroy(surface);
}

// Sets a file's modification time in whole seconds.
inline void set_mtime(const std::string& path, int64_t seconds) {
  struct timeval times[2] = {{seconds, 0}, {seconds, 0}};
  ::utimes(path.c_str(), times);
}

}  // namespace tavrine::fake

// The test binary doubles as the fake worker.
#define TAVRINE_FAKE_WORKER_MAIN                                          \
  int main(int argc, char** argv) {                                       \
    if (argc >= 2 && std::string_view(argv[1]) == "--inference-worker") { \
      return ::tavrine::fake::worker_main(argc, argv);                    \
    }                                                                     \
    ::testing::InitGoogleTest(&argc, argv);                               \
    return RUN_ALL_TESTS();                                               \
  }
