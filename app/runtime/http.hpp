#pragma once
// The HTTP client the application shares: one place that sets up libcurl the way every request of
// ours wants it (no signals, only the allowed schemes, redirects included, time-outs, an optional
// extra certificate authority), and the two small exchanges built on it: a GET whose body is
// collected under a size cap with a callback per received chunk, and a POST of a JSON body whose
// answer is only its status.

#include <curl/curl.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "engine/sys/error.hpp"

namespace tavrine::http {

// Which address schemes a client may fetch from, redirects included.
enum class Schemes { https_only, http_and_https };

enum class Redirects { follow, refuse };

struct ClientOptions {
  Schemes schemes = Schemes::https_only;
  Redirects redirects = Redirects::follow;
  std::chrono::seconds connect_timeout{20};
  // The whole exchange; zero for none.
  std::chrono::milliseconds total_timeout{0};
  // Ends an exchange that receives nothing for this long; zero for none.
  std::chrono::seconds stall_timeout{0};
  // A PEM file of certificate authorities to trust instead of the system's; none: the system's.
  std::optional<std::string> ca_file;
};

struct Client {
  struct Cleanup {
    void operator()(CURL* c) const { curl_easy_cleanup(c); }
  };
  std::unique_ptr<CURL, Cleanup> curl;
  char error[CURL_ERROR_SIZE] = {};
};

// A client set up with the options; one client may serve several requests, reusing connections.
Result<std::unique_ptr<Client>> make_client(const ClientOptions& options);

// The client's description of a failed transfer.
Error client_error(const Client& c, CURLcode code);

// Whether a URL's scheme is https (compared without regard to case).
bool is_https(std::string_view url);

struct Response {
  long status = 0;
  std::string body;
};

// Called once for every received chunk with its length and the size the server announced.
using OnChunk = std::function<void(size_t length, std::optional<uint64_t> total)>;

// Fetches `url`. Any status is a response (the caller judges it); a body beyond `max_bytes`, or an
// announced size beyond it, fails with `too_large` before more is read.
Result<Response> get(Client& client, const std::string& url, uint64_t max_bytes, std::string_view too_large,
                     const OnChunk& on_chunk = {});

// Posts a JSON body and answers the status; the answer's body is not read.
Result<long> post_json(Client& client, const std::string& url, std::string_view body);

}  // namespace tavrine::http
