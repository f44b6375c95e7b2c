/*
 * Wraps libcurl's easy interface: a handle is configured once, then reused for GET and POST
 * exchanges that report failures as results. During a GET, libcurl hands each chunk to a callback,
 * which gathers the body in a sink on the caller's stack and records there why it stopped a
 * transfer. Each exchange sets the method and write callback it needs, since options persist on
 * the handle, and afterwards detaches pointers to its own short-lived data.
 */
#include "app/runtime/http.hpp"

#include <cctype>
#include <exception>
#include <mutex>

namespace tavrine::http {

namespace {

void global_init() {
  // Concurrent first callers wait here until the initialisation has finished, so no handle is
  // created before it.
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct Sink {
  Client& client;
  uint64_t max_bytes;
  std::string_view too_large;
  const OnChunk& on_chunk;
  std::string body{};
  bool checked_length = false;
  std::optional<uint64_t> total{};
  std::optional<Error> error{};
  std::exception_ptr exception{};
};

// The body callback. Nothing may be thrown through the client: failures are kept and the transfer
// is aborted by answering fewer bytes than given.
size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto& s = *static_cast<Sink*>(user);
  size_t bytes = size * count;
  try {
    // The headers are in by the first chunk, so the announced length can be judged before any body
    // is kept. A length of -1 means the server gave none, and `total` stays empty.
    if (!s.checked_length) {
      s.checked_length = true;
      curl_off_t length = -1;
      if (curl_easy_getinfo(s.client.curl.get(), CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) == CURLE_OK &&
          length >= 0)
        s.total = static_cast<uint64_t>(length);
      if (s.total && *s.total > s.max_bytes) {
        s.error = Error{std::string(s.too_large), {}};
        return 0;
      }
    }
    // Still needed when no length was announced. With a cap of 10 and 8 bytes held, a chunk of 2
    // is accepted, but one of 3 makes 11 and ends the transfer.
    if (s.body.size() + bytes > s.max_bytes) {
      s.error = Error{std::string(s.too_large), {}};
      return 0;
    }
    s.body.append(data, bytes);
    if (s.on_chunk) s.on_chunk(bytes, s.total);
  } catch (...) {
    s.exception = std::current_exception();
    return 0;
  }
  return bytes;
}

// Claims every byte so that the transfer completes; without a write callback libcurl would print
// the answer to standard output.
size_t discard(char*, size_t size, size_t count, void*) { return size * count; }

struct HeaderList {
  curl_slist* list = nullptr;
  ~HeaderList() { curl_slist_free_all(list); }
};

}  // namespace

Result<std::unique_ptr<Client>> make_client(const ClientOptions& o) {
  global_init();
  auto c = std::make_unique<Client>();
  c->curl.reset(curl_easy_init());
  if (!c->curl) return fail("The HTTP client could not be created");
  CURL* h = c->curl.get();
  const char* allowed = o.schemes == Schemes::https_only ? "https" : "http,https";
  CURLcode code = CURLE_OK;
  // The first failing option sticks in `code` and later ones are skipped. The option call is
  // variadic, so numbers must arrive here already as `long`.
  auto set = [&](CURLoption option, auto value) {
    if (code == CURLE_OK) code = curl_easy_setopt(h, option, value);
  };
  set(CURLOPT_ERRORBUFFER, c->error);
  set(CURLOPT_NOSIGNAL, 1L);
  set(CURLOPT_PROTOCOLS_STR, allowed);
  set(CURLOPT_REDIR_PROTOCOLS_STR, allowed);
  set(CURLOPT_FOLLOWLOCATION, o.redirects == Redirects::follow ? 1L : 0L);
  set(CURLOPT_MAXREDIRS, 10L);
  set(CURLOPT_CONNECTTIMEOUT, static_cast<long>(o.connect_timeout.count()));
  if (o.total_timeout.count() > 0) set(CURLOPT_TIMEOUT_MS, static_cast<long>(o.total_timeout.count()));
  if (o.stall_timeout.count() > 0) {
    set(CURLOPT_LOW_SPEED_LIMIT, 1L);
    set(CURLOPT_LOW_SPEED_TIME, static_cast<long>(o.stall_timeout.count()));
  }
  if (o.ca_file) set(CURLOPT_CAINFO, o.ca_file->c_str());
  if (code != CURLE_OK) return fail(curl_easy_strerror(code));
  return c;
}

Error client_error(const Client& c, CURLcode code) {
  return Error{c.error[0] ? std::string(c.error) : std::string(curl_easy_strerror(code)), {}};
}

bool is_https(std::string_view url) {
  constexpr std::string_view scheme = "https://";
  if (url.size() < scheme.size()) return false;
  for (size_t k = 0; k < scheme.size(); ++k)
    if (std::tolower(static_cast<unsigned char>(url[k])) != scheme[k]) return false;
  return true;
}

Result<Response> get(Client& client, const std::string& url, uint64_t max_bytes, std::string_view too_large,
                     const OnChunk& on_chunk) {
  CURL* h = client.curl.get();
  Sink sink{.client = client, .max_bytes = max_bytes, .too_large = too_large, .on_chunk = on_chunk};
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &sink);
  // Clears the previous request's message, which `client_error` would otherwise prefer over this
  // one's code.
  client.error[0] = '\0';
  CURLcode code = curl_easy_perform(h);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, nullptr);
  // The callback's own reasons come first: an abort by it reaches `code` only as a general write
  // error.
  if (sink.exception) std::rethrow_exception(sink.exception);
  if (sink.error) return fail(std::move(*sink.error));
  if (code != CURLE_OK) return fail(client_error(client, code));
  Response r;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &r.status);
  r.body = std::move(sink.body);
  return r;
}

Result<long> post_json(Client& client, const std::string& url, std::string_view body) {
  CURL* h = client.curl.get();
  HeaderList headers;
  headers.list = curl_slist_append(nullptr, "Content-Type: application/json");
  if (!headers.list) return fail("The HTTP request could not be made");
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_POST, 1L);
  // libcurl keeps this pointer without copying, so `body` must outlive the transfer; the explicit
  // size means it needs no terminating null.
  curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.data());
  curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.list);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, discard);
  client.error[0] = '\0';
  CURLcode code = curl_easy_perform(h);
  // `headers` frees its list on return, so the handle must let go of it first.
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, nullptr);
  curl_easy_setopt(h, CURLOPT_POSTFIELDS, nullptr);
  if (code != CURLE_OK) return fail(client_error(client, code));
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  return status;
}

}  // namespace tavrine::http
