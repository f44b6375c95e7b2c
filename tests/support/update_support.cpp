// The HTTPS server, the minisign signer and the archive writer of the update and usage suites.
#include "tests/support/update_support.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <signal.h>
#include <sodium.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <optional>
#include <stdexcept>

#include "app/runtime/minisign.hpp"
#include "engine/sys/files.hpp"
#include "engine/text/json.hpp"

namespace tavrine::testing {

// ---- the server ----

struct HttpsServer::State {
  // The mutex guards `stop`, `routes` and `requests`, which the test's thread and the server's
  // thread share. `listener` and `ctx` are set before the thread starts and `ctx` is freed after
  // it is joined, so the thread reads them without the lock.
  std::mutex mutex;
  std::condition_variable stopped;
  bool stop = false;
  std::map<std::string, HttpReply> routes;
  std::vector<HttpRequest> requests;
  files::Fd listener;
  SSL_CTX* ctx = nullptr;
};

namespace {

// Closes the file at the end of its scope, which also flushes it. When the constructor throws, the
// destructor does not run, so fclose is not given a null pointer.
struct PemFile {
  FILE* f;
  explicit PemFile(const std::string& path) : f(std::fopen(path.c_str(), "we")) {
    if (!f) throw std::runtime_error("cannot write " + path);
  }
  ~PemFile() { std::fclose(f); }
};

void add_extension(X509* cert, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // Issuer and subject are the same certificate, as it signs itself. The context is what lets the
  // value "hash" be computed from the subject's public key.
  X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (!ext) throw std::runtime_error("certificate extension");
  // Adds a copy at the end (-1), so the extension made here is still ours to free.
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// A self-signed certificate for 127.0.0.1 and its key; the certificate is also its own authority.
SSL_CTX* make_context(const std::string& ca_file) {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* cert = X509_new();
  if (!key || !cert) throw std::runtime_error("key generation");
  // The field counts from zero: 2 means X.509 version 3, the one that allows extensions.
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
  // Valid from an hour ago, so that a small clock difference does not make it "not yet valid",
  // until a day from now.
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 86400);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
  X509_set_issuer_name(cert, name);
  // The key must already be set at this point, because the key identifier below is a hash of it.
  // CA:TRUE lets the client take this certificate as an authority.
  add_extension(cert, NID_basic_constraints, "critical,CA:TRUE");
  // A client that connects by address compares it with the IP entry here, not with a DNS name.
  add_extension(cert, NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost");
  add_extension(cert, NID_subject_key_identifier, "hash");
  // Signing comes last, since the signature covers the name, the dates, the key and the
  // extensions.
  X509_sign(cert, key, EVP_sha256());
  {
    PemFile out(ca_file);
    PEM_write_X509(out.f, cert);
  }
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  if (!ctx || SSL_CTX_use_certificate(ctx, cert) != 1 || SSL_CTX_use_PrivateKey(ctx, key) != 1)
    throw std::runtime_error("TLS context");
  // The context holds its own references to both, so these can be released.
  X509_free(cert);
  EVP_PKEY_free(key);
  return ctx;
}

bool write_all(SSL* ssl, std::string_view data) {
  while (!data.empty()) {
    // At most 16384 bytes go out at a time, the largest payload of a TLS record, which also keeps
    // the size well within an int.
    int n = SSL_write(ssl, data.data(), static_cast<int>(std::min<size_t>(data.size(), 16384)));
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Reads until the blank line that ends the head, then until the announced body length is reached.
// Answers nothing when the client closes or fails before that.
std::optional<HttpRequest> read_request(SSL* ssl) {
  std::string in;
  char buffer[4096];
  size_t head_end;
  while ((head_end = in.find("\r\n\r\n")) == std::string::npos) {
    int n = SSL_read(ssl, buffer, sizeof buffer);
    if (n <= 0) return std::nullopt;
    in.append(buffer, static_cast<size_t>(n));
  }
  HttpRequest r;
  // In "GET /a HTTP/1.1" the spaces are at 3 and 6, so the path is the two characters from 4.
  size_t sp1 = in.find(' '), sp2 = in.find(' ', sp1 + 1);
  r.method = in.substr(0, sp1);
  r.path = in.substr(sp1 + 1, sp2 - sp1 - 1);
  size_t length = 0;
  std::string head = in.substr(0, head_end);
  // Header names are case-insensitive, so the search runs on a lowered copy; the path was taken
  // from the original text.
  for (auto& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // The leading line break ties the match to the start of a line. The searched text is 17
  // characters long, and stoul skips the blank after the colon. Without the header the length
  // stays 0.
  if (size_t at = head.find("\r\ncontent-length:"); at != std::string::npos) length = std::stoul(head.substr(at + 17));
  // The last read may have brought part of the body along with the head.
  r.body = in.substr(head_end + 4);
  while (r.body.size() < length) {
    int n = SSL_read(ssl, buffer, sizeof buffer);
    if (n <= 0) return std::nullopt;
    r.body.append(buffer, static_cast<size_t>(n));
  }
  return r;
}

void serve(HttpsServer::State& s) {
  while (true) {
    int fd = ::accept4(s.listener.fd, nullptr, nullptr, SOCK_CLOEXEC);
    {
      // `stop` is checked after every accept, whether it succeeded or was woken by the destructor;
      // a connection that arrives as the server ends is closed unanswered.
      std::lock_guard lock(s.mutex);
      if (s.stop) {
        if (fd >= 0) ::close(fd);
        return;
      }
    }
    if (fd < 0) continue;
    files::Fd conn(fd);
    SSL* ssl = SSL_new(s.ctx);
    SSL_set_fd(ssl, conn.fd);
    if (SSL_accept(ssl) == 1) {
      if (auto request = read_request(ssl)) {
        HttpReply reply{.status = 404};
        {
          // The request is recorded before the delay, so a test can see it while the answer is
          // still pending. The reply is a copy, and the wait releases the mutex, so `route`,
          // `requests` and `count` work meanwhile.
          std::unique_lock lock(s.mutex);
          s.requests.push_back(*request);
          if (auto it = s.routes.find(request->path); it != s.routes.end()) reply = it->second;
          // A slow answer waits, but never past the server's end.
          s.stopped.wait_for(lock, reply.delay, [&] { return s.stop; });
        }
        std::string head = "HTTP/1.1 " + std::to_string(reply.status) + " Status\r\nConnection: close\r\n";
        // Without the length the client learns the end of the body from the end of the connection.
        if (reply.length == HttpReply::Length::announced)
          head += "Content-Length: " + std::to_string(reply.body.size()) + "\r\n";
        for (const auto& [k, v] : reply.headers) head += k + ": " + v + "\r\n";
        head += "\r\n";
        if (write_all(ssl, head)) {
          // In pieces, so that the client sees several chunks.
          for (size_t at = 0; at < reply.body.size(); at += 8192)
            if (!write_all(ssl, std::string_view(reply.body).substr(at, 8192))) break;
        }
        // Sends the TLS closing notice, which distinguishes a finished body from a cut connection.
        SSL_shutdown(ssl);
      }
    }
    // Frees the TLS state but not the descriptor, which `conn` closes at the end of the turn.
    SSL_free(ssl);
  }
}

}  // namespace

HttpsServer::HttpsServer() : ca_file(dir.file("ca.pem")), state(std::make_unique<State>()) {
  // A client that gave up closes its end before the answer is written.
  ::signal(SIGPIPE, SIG_IGN);
  // Written before the constructor returns, so the client can load `ca_file` at once.
  state->ctx = make_context(ca_file);
  state->listener = files::Fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  // The port stays 0, so the system picks a free one, which getsockname reads back below.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(state->listener.fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(state->listener.fd, 16) != 0)
    throw std::runtime_error("listen");
  socklen_t len = sizeof addr;
  ::getsockname(state->listener.fd, reinterpret_cast<sockaddr*>(&addr), &len);
  port = ntohs(addr.sin_port);
  // The socket already listens, so a client may connect before the thread reaches accept. The raw
  // pointer stays valid because the destructor joins the thread before `state` goes.
  thread = std::thread([s = state.get()] { serve(*s); });
}

HttpsServer::~HttpsServer() {
  {
    std::lock_guard lock(state->mutex);
    // `stop` must be set before the accept is woken, or the loop would go round and wait again.
    // The notification cuts short a delayed answer.
    state->stop = true;
    state->stopped.notify_all();
  }
  ::shutdown(state->listener.fd, SHUT_RDWR);  // wakes the accept
  thread.join();
  SSL_CTX_free(state->ctx);
}

void HttpsServer::route(const std::string& path, HttpReply reply) {
  std::lock_guard lock(state->mutex);
  // Replaces an earlier reply for the path; an answer already under way keeps its own copy.
  state->routes[path] = std::move(reply);
}

std::string HttpsServer::url(std::string_view path) const {
  return "https://127.0.0.1:" + std::to_string(port) + std::string(path);
}

std::vector<HttpRequest> HttpsServer::requests() {
  std::lock_guard lock(state->mutex);
  return state->requests;
}

size_t HttpsServer::count(std::string_view path) {
  std::lock_guard lock(state->mutex);
  size_t n = 0;
  for (const auto& r : state->requests) n += r.path == path;
  return n;
}

// ---- signatures ----

SigningKey SigningKey::generate() {
  // The call returns 1 when the library was already initialised, so just a negative result is a
  // failure.
  if (sodium_init() < 0) throw std::runtime_error("libsodium");
  SigningKey k;
  crypto_sign_keypair(k.public_key.data(), k.secret_key.data());
  randombytes_buf(k.id.data(), k.id.size());
  return k;
}

std::string SigningKey::public_file() const {
  // The encoded block is the two-letter algorithm, the 8-byte id and the 32-byte key: 42 bytes, or
  // 56 Base64 characters.
  std::string raw = "Ed";
  raw.append(reinterpret_cast<const char*>(id.data()), id.size());
  raw.append(reinterpret_cast<const char*>(public_key.data()), public_key.size());
  char hex[17];
  uint64_t number = 0;
  // The id is read as a native integer, so on a little-endian machine the bytes 01 02 ... 08 print
  // as 0807060504030201.
  std::memcpy(&number, id.data(), 8);
  std::snprintf(hex, sizeof hex, "%016llX", static_cast<unsigned long long>(number));
  return "untrusted comment: minisign public key " + std::string(hex) + "\n" + minisign::base64_encode(raw) + "\n";
}

std::string SigningKey::embedded() const { return minisign::base64_encode(public_file()); }

std::string SigningKey::sign(std::string_view data, std::string_view trusted_comment, Prehash prehash) const {
  auto bytes = [](std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); };
  std::string signed_data(data);
  // With prehashing the 64-byte BLAKE2b digest is signed instead of the data, and the block below
  // is marked "ED" rather than "Ed" to tell a verifier which was done.
  if (prehash == Prehash::yes) {
    unsigned char digest[crypto_generichash_BYTES_MAX];
    crypto_generichash(digest, sizeof digest, bytes(data), data.size(), nullptr, 0);
    signed_data.assign(reinterpret_cast<const char*>(digest), sizeof digest);
  }
  unsigned char sig[crypto_sign_BYTES];
  crypto_sign_detached(sig, nullptr, bytes(signed_data), signed_data.size(), secret_key.data());
  std::string first = prehash == Prehash::yes ? "ED" : "Ed";
  first.append(reinterpret_cast<const char*>(id.data()), id.size());
  first.append(reinterpret_cast<const char*>(sig), sizeof sig);
  // The second signature covers the first one followed by the trusted comment, so changing either
  // makes the last line fail to verify.
  std::string global_data(reinterpret_cast<const char*>(sig), sizeof sig);
  global_data += trusted_comment;
  unsigned char global[crypto_sign_BYTES];
  crypto_sign_detached(global, nullptr, bytes(global_data), global_data.size(), secret_key.data());
  return "untrusted comment: signature from minisign secret key\n" + minisign::base64_encode(first) +
         "\ntrusted comment: " + std::string(trusted_comment) + "\n" +
         minisign::base64_encode(std::string_view(reinterpret_cast<const char*>(global), sizeof global)) + "\n";
}

// ---- an update server and an installation ----

void offer(HttpsServer& server, const SigningKey& signer, const std::string& version, const std::string& archive,
           const std::string& comment, std::optional<std::string> notes, HttpReply::Length length) {
  // For version 1.2.0 the archive is at "/archives/1.2.0.tar.gz". A later offer of another version
  // replaces the manifest but leaves this archive served.
  std::string path = "/archives/" + version + ".tar.gz";
  std::string manifest;
  json::Object(manifest)
      .field("version", version)
      .field("notes", notes)
      .field("pub_date", "2025-03-04T00:00:00Z")
      .field("url", server.url(path))
      .field("signature", signer.sign(archive, comment))
      .close();
  server.route(kManifestPath, {.body = manifest});
  // `length` applies to the archive; the manifest is sent with its length announced.
  server.route(path, {.body = archive, .length = length});
}

std::string make_installation(const std::string& prefix, const std::string& version) {
  namespace fs = std::filesystem;
  std::string folder = prefix + "/versions/" + version;
  fs::create_directories(folder);
  write_file(folder + "/tavrine", "#!/bin/sh\necho " + version + "\n");
  fs::permissions(folder + "/tavrine", fs::perms(0755));
  // The link target is relative to the prefix, so it holds wherever the prefix lies. A second call
  // with the same prefix throws, because "current" already exists.
  fs::create_directory_symlink("versions/" + version, prefix + "/current");
  return folder + "/tavrine";
}

// ---- archives ----

namespace {

// A zero-padded octal field of `width` bytes, the last one NUL.
void octal(char* field, size_t width, uint64_t value) {
  // Fills from the last digit to the first: 0644 in a field of 8 gives "0000644" and the NUL.
  // Digits that do not fit are dropped from the top.
  for (size_t k = width - 1; k-- > 0; value >>= 3) field[k] = static_cast<char>('0' + (value & 7));
  field[width - 1] = '\0';
}

std::string header(std::string_view name, char type, uint64_t size, uint32_t mode, std::string_view link) {
  std::string h(512, '\0');
  // Cut at 100 bytes; `tar` puts the full name in a pax header ahead of this one.
  std::memcpy(h.data(), name.data(), std::min<size_t>(name.size(), 100));
  octal(h.data() + 100, 8, mode);
  octal(h.data() + 108, 8, 0);
  octal(h.data() + 116, 8, 0);
  octal(h.data() + 124, 12, size);
  // A fixed time, so that the same entries give the same bytes.
  octal(h.data() + 136, 12, 1700000000);
  h[156] = type;
  std::memcpy(h.data() + 157, link.data(), std::min<size_t>(link.size(), 100));
  // The literal is split so that the NUL and the version "00" are not read as one octal escape.
  std::memcpy(h.data() + 257,
              "ustar\0"
              "00",
              8);
  // The checksum is defined over the header with its own field filled with blanks, so they must be
  // in place before the sum. It is then written as six digits, a NUL and a blank; the largest sum,
  // 512 times 255, fits in six octal digits.
  std::memset(h.data() + 148, ' ', 8);
  unsigned sum = 0;
  for (unsigned char c : h) sum += c;
  std::snprintf(h.data() + 148, 8, "%06o", sum);
  h[155] = ' ';
  return h;
}

// A size of 700 gets 324 zero bytes; a multiple of 512 gets none.
void pad(std::string& out) { out.append((512 - out.size() % 512) % 512, '\0'); }

}  // namespace

std::string tar(const std::vector<TarEntry>& entries) {
  std::string out;
  for (const auto& e : entries) {
    if (e.name.size() > 100 || e.link.size() > 100) {
      std::string records;
      auto record = [&](std::string_view key, std::string_view value) {
        std::string body = " " + std::string(key) + "=" + std::string(value) + "\n";
        // The length at the front of a pax record counts its own digits, so it is searched for
        // upwards. For a path of 101 bytes the body has 108; the search starts at 109 and settles
        // at 111, which is 108 and three digits.
        size_t length = body.size() + 1;
        while (std::to_string(length).size() + body.size() != length) ++length;
        records += std::to_string(length) + body;
      };
      if (e.name.size() > 100) record("path", e.name);
      if (e.link.size() > 100) record("linkpath", e.link);
      out += header("pax", 'x', records.size(), 0644, "");
      out += records;
      pad(out);
    }
    // The type, name and link are written as given, without checks, so tests can build archives
    // that an extractor must refuse.
    out += header(e.name, e.type, e.data.size(), e.mode, e.link);
    out += e.data;
    pad(out);
  }
  // Two zero blocks mark the end of the archive.
  out.append(1024, '\0');
  return out;
}

std::string gzip(std::string_view data) {
  z_stream z{};
  // Adding 16 to the window bits selects the gzip wrapper instead of the zlib one.
  if (deflateInit2(&z, 6, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK)
    throw std::runtime_error("deflate");
  // Room for the worst case, so that a single Z_FINISH call completes the stream; the excess is
  // cut off afterwards.
  std::string out(deflateBound(&z, data.size()) + 64, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  if (deflate(&z, Z_FINISH) != Z_STREAM_END) throw std::runtime_error("deflate");
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

bool eventually(const std::function<bool()>& ready, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (ready()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // One last check, for a condition that came true during the final sleep; a zero limit also gets
  // this one. The limit does not interrupt a `ready` that is still running.
  return ready();
}

}  // namespace tavrine::testing
