#pragma once
// What the update and usage suites share: an HTTPS server on 127.0.0.1 with a self-signed
// certificate made at run time (its PEM file is the certificate authority the client is told to
// trust), minisign key pairs and signatures made with libsodium, and tar.gz archives written entry
// by entry, hostile ones included.

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "tests/testing.hpp"

namespace tavrine::testing {

// ---- the server ----

struct HttpRequest {
  std::string method;
  std::string path;
  std::string body;
};

struct HttpReply {
  int status = 200;
  std::string body{};
  enum class Length { announced, unannounced } length = Length::announced;  // unannounced: ends with the connection
  std::chrono::milliseconds delay{0};                                       // before the status line
  std::map<std::string, std::string> headers{};
};

// One connection at a time, one request per connection. Paths without a route answer 404.
struct HttpsServer {
  TempDir dir;
  std::string ca_file;  // the server's certificate, to be trusted by the client
  uint16_t port = 0;

  HttpsServer();
  ~HttpsServer();
  HttpsServer(const HttpsServer&) = delete;
  HttpsServer& operator=(const HttpsServer&) = delete;

  void route(const std::string& path, HttpReply reply);
  std::string url(std::string_view path) const;
  std::vector<HttpRequest> requests();
  size_t count(std::string_view path);

  struct State;
  std::unique_ptr<State> state;
  std::thread thread;
};

// ---- signatures ----

enum class Prehash { yes, legacy };

struct SigningKey {
  std::array<uint8_t, 8> id{};
  std::array<uint8_t, 32> public_key{};
  std::array<uint8_t, 64> secret_key{};

  static SigningKey generate();
  // The two-line public-key file, and its Base64 text as the build embeds it.
  std::string public_file() const;
  std::string embedded() const;
  // The text of a signature file over `data` with this trusted comment.
  std::string sign(std::string_view data, std::string_view trusted_comment, Prehash prehash = Prehash::yes) const;
};

// ---- an update server and an installation ----

inline constexpr const char* kManifestPath = "/updates/stable.json";

// Serves at kManifestPath a manifest offering `version` (with these notes) and its archive at
// "/archives/<version>.tar.gz", signed by `signer` with `comment` as the trusted comment.
void offer(HttpsServer& server, const SigningKey& signer, const std::string& version, const std::string& archive,
           const std::string& comment, std::optional<std::string> notes = "Faster search",
           HttpReply::Length length = HttpReply::Length::announced);

// Makes <prefix>/versions/<version>/tavrine and <prefix>/current pointing at that folder; answers
// the program's path.
std::string make_installation(const std::string& prefix, const std::string& version);

// ---- archives ----

struct TarEntry {
  std::string name;
  char type = '0';  // '0' file, '5' folder, '2' symbolic link, '1' hard link, '3' device, ...
  std::string data{};
  std::string link{};
  uint32_t mode = 0644;
};

// A ustar archive; a name longer than 100 bytes goes in a pax header.
std::string tar(const std::vector<TarEntry>& entries);
std::string gzip(std::string_view data);
inline std::string tar_gz(const std::vector<TarEntry>& entries) { return gzip(tar(entries)); }

// Waits for `ready` to hold, checking every 10 ms, at most `limit`.
bool eventually(const std::function<bool()>& ready, std::chrono::milliseconds limit = std::chrono::seconds(20));

}  // namespace tavrine::testing
