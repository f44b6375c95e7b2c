#include "app/runtime/download.hpp"

#include <curl/curl.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <exception>
#include <memory>

#include "engine/sys/files.hpp"

namespace tavrine::download {

namespace {

constexpr long kPieceSize = 65536;
constexpr auto kThrottle = std::chrono::milliseconds(200);
// Applied as "no byte for this long": a whole model file over a slow line may take much longer.
constexpr long kRequestTimeoutSeconds = 600;
constexpr const char* kReady = "Recognition models verified and ready";
constexpr const char* kFailed = "Download failed. Retry to resume safely.";

struct Run {
  const Reporter& reporter;
  const sys::Env& env;  // the clock of the throttle, the facts of files in place
  Instant last_event;
  uint64_t total = 0;
  uint64_t completed = 0;
};

// Every byte done is always reported; anything else at most every 200 ms.
void report(Run& run, const std::string& id, uint64_t done) {
  if (run.env.now() - run.last_event <= kThrottle && done != run.total) return;
  float progress = run.total == 0 ? 1.0f : static_cast<float>(done) / static_cast<float>(run.total);
  run.reporter.set_status("Downloading " + id, progress);
  run.reporter.emit_progress();
  run.last_event = run.env.now();
}

using http::Client;
using http::client_error;

// One client serves the whole run, so connections to the same host are reused.
Result<std::unique_ptr<Client>> make_client(Schemes schemes) {
  std::unique_ptr<Client> c = TRY(http::make_client(
      {.schemes = schemes, .stall_timeout = std::chrono::seconds(kRequestTimeoutSeconds), .ca_file = std::nullopt}));
  CURL* h = c->curl.get();
  CURLcode code = CURLE_OK;
  auto set = [&](CURLoption option, auto value) {
    if (code == CURLE_OK) code = curl_easy_setopt(h, option, value);
  };
  set(CURLOPT_FAILONERROR, 1L);  // a status of 400 and above is an error
  set(CURLOPT_BUFFERSIZE, kPieceSize);
  set(CURLOPT_HTTPGET, 1L);
  if (code != CURLE_OK) return fail(curl_easy_strerror(code));
  return c;
}

// The partial file: the final name with its extension replaced ("vision.onnx" -> "vision.partial").
std::string partial_path(const std::string& final_path) {
  size_t slash = final_path.find_last_of('/');
  size_t dot = final_path.find_last_of('.');
  size_t name_start = slash == std::string::npos ? 0 : slash + 1;
  if (dot == std::string::npos || dot <= name_start) return final_path + ".partial";
  return final_path.substr(0, dot) + ".partial";
}

Result<void> remove_file(const std::string& path) {
  if (::unlink(path.c_str()) != 0) return fail(file_error(errno, path));
  return {};
}

Result<void> rename_file(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return fail(file_error(errno, to));
  return {};
}

bool visible_ascii(std::string_view text) {
  for (unsigned char ch : text)
    if (ch != '\t' && (ch < 32 || ch > 126)) return false;
  return true;
}

// One file's transfer into its partial file.
struct Transfer {
  Run& run;
  Client& client;
  const models::ModelFile& file;
  const std::string& partial;
  uint64_t existing;
  uint64_t written = 0;
  files::Fd out{};
  bool started = false;
  std::optional<Error> error{};
  std::exception_ptr exception{};
};

// Runs once the reply's status and headers are known: decides whether the server resumed, checks
// the range it answered with and opens the partial file to match.
Result<void> begin(Transfer& t) {
  long status = 0;
  curl_easy_getinfo(t.client.curl.get(), CURLINFO_RESPONSE_CODE, &status);
  if (status >= 400) return fail("HTTP status " + std::to_string(status) + " for " + t.file.url);
  if (t.existing > 0 && status != 206) t.existing = 0;  // the range was ignored: start over
  if (status == 206) {
    curl_header* range = nullptr;
    std::string expected = "bytes " + std::to_string(t.existing) + "-";
    if (curl_easy_header(t.client.curl.get(), "Content-Range", 0, CURLH_HEADER, -1, &range) != CURLHE_OK ||
        !visible_ascii(range->value) || !std::string_view(range->value).starts_with(expected))
      return fail("Invalid download range for " + t.file.id);
  }
  int flags = O_WRONLY | O_CREAT | (t.existing > 0 ? O_APPEND : O_TRUNC);
  t.out = TRY(files::open(t.partial, flags, 0666));
  t.written = t.existing;
  t.started = true;
  return {};
}

Result<void> take_piece(Transfer& t, const char* data, size_t size) {
  if (!t.started) TRY(begin(t));
  t.written += size;
  if (t.written > t.file.bytes) return fail("Model download exceeds expected size");
  TRY(files::write_all(t.out.fd, data, size));
  report(t.run, t.file.id, t.run.completed + t.written);
  return {};
}

// The client's body callback. Nothing may be thrown through the client: failures are kept and the
// transfer is aborted by answering fewer bytes than given.
size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  size_t bytes = size * count;
  try {
    if (auto r = take_piece(t, data, bytes); !r) {
      t.error = std::move(r).error();
      return 0;
    }
  } catch (...) {
    t.exception = std::current_exception();
    return 0;
  }
  return bytes;
}

struct HeaderList {
  curl_slist* list = nullptr;
  ~HeaderList() { curl_slist_free_all(list); }
};

// Fetches the rest of one file from `existing` on, checks it and gives it its final name.
Result<void> fetch(Run& run, Client& client, const models::ModelFile& file, const std::string& partial,
                   const std::string& final_path, uint64_t existing) {
  Transfer t{.run = run, .client = client, .file = file, .partial = partial, .existing = existing};
  HeaderList headers;
  std::string range = "Range: bytes=" + std::to_string(existing) + "-";
  headers.list = curl_slist_append(nullptr, range.c_str());
  if (!headers.list) return fail("The HTTP request could not be made");
  CURL* h = client.curl.get();
  curl_easy_setopt(h, CURLOPT_URL, file.url.c_str());
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.list);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
  client.error[0] = '\0';
  CURLcode code = curl_easy_perform(h);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, nullptr);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, nullptr);
  if (t.exception) std::rethrow_exception(t.exception);
  if (t.error) return fail(std::move(*t.error));
  if (code != CURLE_OK) return fail(client_error(client, code));
  if (!t.started) TRY(begin(t));  // an empty body

  TRY(files::sync(t.out.fd));
  t.out = files::Fd();
  auto mismatch = [&] {
    ::unlink(partial.c_str());
    return fail("Model checksum mismatch: " + file.id);
  };
  if (t.written != file.bytes) return mismatch();
  std::string digest = TRY(models::hash_file(partial));  // a hashing failure keeps the file
  if (digest != file.sha256) return mismatch();
  return rename_file(partial, final_path);
}

// The length of a partial file, or nothing when there is none to read.
std::optional<uint64_t> partial_length(const sys::Env& env, const std::string& path) {
  sys::Stat st = env.stat(path);
  if (!st) return std::nullopt;
  return static_cast<uint64_t>(st->st_size);
}

Result<void> body(Run& run, const std::string& folder, const std::function<Result<models::Manifest>()>& read,
                  Schemes schemes) {
  TRY(files::create_dirs(folder));
  std::unique_ptr<Client> client = TRY(make_client(schemes));
  models::Manifest manifest = TRY(read());
  for (const auto& file : manifest.files) run.total += file.bytes;

  for (const auto& file : manifest.files) {
    std::string final_path = files::join(folder, file.id);
    std::string partial = partial_path(final_path);

    // Files already in place are checked again, never trusted by size alone.
    sys::Stat st = run.env.stat(final_path);
    if (st && S_ISREG(st->st_mode)) {
      if (static_cast<uint64_t>(st->st_size) == file.bytes && TRY(models::hash_file(final_path)) == file.sha256) {
        run.completed += file.bytes;
        report(run, file.id, run.completed);
        continue;
      }
    }

    std::optional<uint64_t> have = partial_length(run.env, partial);
    uint64_t existing = have.value_or(0);
    if (existing > file.bytes) {
      TRY(remove_file(partial));
      existing = 0;
    } else if (have && existing == file.bytes) {
      // A transfer that ended before it could be checked.
      if (TRY(models::hash_file(partial)) == file.sha256) {
        TRY(rename_file(partial, final_path));
        run.completed += file.bytes;
        report(run, file.id, run.completed);
        continue;
      }
      TRY(remove_file(partial));
      existing = 0;
    }
    TRY(fetch(run, *client, file, partial, final_path, existing));
    run.completed += file.bytes;
  }
  return {};
}

Result<void> run_with(const std::string& folder, const std::function<Result<models::Manifest>()>& read, Schemes schemes,
                      std::atomic<bool>& downloading, const Reporter& reporter, const sys::Env& env) {
  Result<void> outcome;
  {
    // Whatever ends the run, a later one must be able to start.
    struct ClearOnExit {
      std::atomic<bool>& flag;
      ~ClearOnExit() { flag.store(false, std::memory_order_release); }
    } clear{downloading};
    // The first report is never held back.
    Run run{.reporter = reporter, .env = env, .last_event = env.now() - std::chrono::seconds(1)};
    try {
      outcome = body(run, folder, read, schemes);
    } catch (const std::exception& e) {
      outcome = fail(e.what());
    } catch (...) {
      outcome = fail("The model download stopped unexpectedly");
    }
  }
  reporter.set_status(outcome ? kReady : kFailed, std::nullopt);
  return outcome;
}

}  // namespace

Result<void> run(const std::string& models_folder, std::atomic<bool>& downloading, const Reporter& reporter,
                 const sys::Env& env) {
  // The shipped manifest is fetched over HTTPS only; a test build's points at this computer.
  Schemes schemes =
      models::manifest_text() == models::release_manifest_text() ? Schemes::https_only : Schemes::http_and_https;
  return run_with(
      models_folder, [] { return models::manifest(); }, schemes, downloading, reporter, env);
}

Result<void> run(const std::string& models_folder, const models::Manifest& manifest, Schemes schemes,
                 std::atomic<bool>& downloading, const Reporter& reporter, const sys::Env& env) {
  return run_with(
      models_folder, [&]() -> Result<models::Manifest> { return manifest; }, schemes, downloading, reporter, env);
}

}  // namespace tavrine::download
