/*
 * Serves the page, the commands it calls and the files it shows over plain HTTP on the loopback
 * interface, backed by a commands::Handler and a FakeShell. listen_local binds first, so the port
 * and origin are known before start launches the accepting thread. That thread gives every
 * accepted connection a thread of its own, which reads one request, picks command, asset or page
 * by the path's prefix, answers and closes. The connection threads, their open descriptors and the
 * ids of finished threads are shared under connections_mutex, while command dispatch is serialised
 * by the caller's main_thread mutex. stop ends the acceptor before the connections.
 */
#include "tests/support/http_serve.hpp"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <future>
#include <optional>
#include <string_view>

#include "app/desktop/bridge.hpp"
#include "ui/page.hpp"

namespace tavrine::http_serve {

namespace {

// Compared before each further read, so a head may overshoot it by up to one 16 KiB chunk before
// the request is dropped.
constexpr size_t kMaxHeader = 64 * 1024;
// The largest raw body a command accepts is 200 MiB; a little more passes on to its own check.
constexpr size_t kMaxBody = 210 * 1024 * 1024;

struct Request {
  std::string method;
  // As sent: still percent-encoded, with any query attached. path_of and percent_decode take it
  // apart later.
  std::string target;
  std::vector<commands::Header> headers;  // names in lower case
  std::string body;
};

// The lambda takes unsigned char because std::tolower is undefined for negative values, which a
// plain char holding a non-ASCII byte can be.
std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

// The name must be given in lower case, as the stored names are. When a header is repeated, the
// first one wins.
std::optional<std::string> header(const Request& r, std::string_view name) {
  for (const auto& h : r.headers)
    if (h.name == name) return h.value;
  return std::nullopt;
}

// Blocks until bytes arrive and appends them. False means the peer closed or the read failed.
// There is no timeout: a silent connection waits here until stop shuts its socket down.
bool read_some(int fd, std::string& buffer) {
  char chunk[16384];
  for (;;) {
    ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n > 0) {
      buffer.append(chunk, static_cast<size_t>(n));
      return true;
    }
    if (n < 0 && errno == EINTR) continue;
    return false;
  }
}

// Reads one request; none when the peer closed or sent something this server does not take.
std::optional<Request> read_request(int fd) {
  std::string buffer;
  size_t end;
  // The search covers the whole buffer after every read because the blank line may be split
  // between two chunks.
  while ((end = buffer.find("\r\n\r\n")) == std::string::npos) {
    if (buffer.size() > kMaxHeader || !read_some(fd, buffer)) return std::nullopt;
  }
  Request r;
  std::string_view head(buffer.data(), end);
  size_t line_end = head.find("\r\n");
  std::string_view line = head.substr(0, line_end);
  // The target lies between the first and the last space: in "GET /a HTTP/1.1" these are at 3 and
  // 6, which gives "/a". With a single space both positions coincide and the request is refused.
  size_t a = line.find(' '), b = line.rfind(' ');
  if (a == std::string_view::npos || b <= a) return std::nullopt;
  r.method = std::string(line.substr(0, a));
  r.target = std::string(line.substr(a + 1, b - a - 1));
  // line_end is the end of the line before the one being read, so each header starts two bytes
  // later, past the CR LF. It becomes npos on the last header, which ends the loop after that
  // header is stored.
  while (line_end != std::string_view::npos) {
    size_t start = line_end + 2;
    line_end = head.find("\r\n", start);
    std::string_view h = head.substr(start, line_end == std::string_view::npos ? head.npos : line_end - start);
    size_t colon = h.find(':');
    if (colon == std::string_view::npos) continue;
    std::string_view value = h.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    r.headers.push_back({lower(h.substr(0, colon)), std::string(value)});
  }
  // Chunked bodies are not decoded here; without this refusal the body would be measured by
  // Content-Length alone and come out wrong.
  if (header(r, "transfer-encoding")) return std::nullopt;
  size_t length = 0;
  if (auto cl = header(r, "content-length")) {
    char* stop = nullptr;
    unsigned long long v = std::strtoull(cl->c_str(), &stop, 10);
    // Refuses an empty value, trailing characters such as "12x", and anything over the limit. A
    // number too large for the type is covered too, since strtoull then returns its maximum.
    if (stop == cl->c_str() || *stop != '\0' || v > kMaxBody) return std::nullopt;
    length = static_cast<size_t>(v);
  }
  // The reads for the head may already have taken part of the body, or more than it. The loop
  // fetches what is missing and the resize cuts off what exceeds the declared length; without a
  // Content-Length the body is empty.
  r.body = buffer.substr(end + 4);
  while (r.body.size() < length)
    if (!read_some(fd, r.body)) return std::nullopt;
  r.body.resize(length);
  return r;
}

void send_all(int fd, std::string_view data) {
  while (!data.empty()) {
    // MSG_NOSIGNAL turns a write to a closed connection into an error; otherwise SIGPIPE would by
    // default end the whole test process. A send may take only part of the data, hence the loop.
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    data.remove_prefix(static_cast<size_t>(n));
  }
}

void respond(int fd, int status, std::string_view reason, std::string_view type, std::string_view body,
             const std::vector<commands::Header>& extra = {}) {
  std::string out = "HTTP/1.1 " + std::to_string(status) + " " + std::string(reason) + "\r\n";
  out += "Content-Type: " + std::string(type) + "\r\n";
  out += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  // "Connection: close" matches serve_connection, which closes after one answer, so a client must
  // not send a second request on the same connection.
  out += "Cache-Control: no-store\r\nConnection: close\r\n";
  for (const auto& h : extra) out += h.name + ": " + h.value + "\r\n";
  out += "\r\n";
  send_all(fd, out);
  send_all(fd, body);
}

int hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<std::string> percent_decode(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out += s[i];
      continue;
    }
    // Both digits must exist and be hexadecimal, or the whole string is refused: "%4" at the end
    // fails. "%2F" gives 2 * 16 + 15 = 47, a slash. A plus sign stays as it is.
    if (i + 2 >= s.size() || hex(s[i + 1]) < 0 || hex(s[i + 2]) < 0) return std::nullopt;
    out += static_cast<char>(hex(s[i + 1]) * 16 + hex(s[i + 2]));
    i += 2;
  }
  return out;
}

std::string_view path_of(std::string_view target) {
  // find answers npos, the largest value, for a missing mark, so min picks whichever comes first,
  // or keeps the whole target when neither occurs.
  return target.substr(0, std::min(target.find('?'), target.find('#')));
}

// The page's policy with this server's origin added to the command channel's sources: in this mode
// the page calls the commands on its own origin over plain HTTP instead of the ipc scheme.
std::string policy(const Server& s) {
  std::string p = page::content_security_policy();
  // Must match the page's policy text exactly: if it is not found, the policy is returned
  // unchanged, without this origin.
  const std::string channel = "connect-src ipc: http://ipc.localhost";
  if (size_t at = p.find(channel); at != std::string::npos) p.insert(at + channel.size(), " " + s.origin);
  return p;
}

void serve_command(Server& s, int fd, const Request& r, std::string_view name) {
  std::vector<commands::Header> cors{{"Access-Control-Allow-Origin", s.origin}};
  if (r.method != "POST") return respond(fd, 405, "Method Not Allowed", "text/plain; charset=utf-8", "POST only", cors);
  commands::Call call;
  call.command = std::string(name);
  std::string type = lower(header(r, "content-type").value_or(""));
  // A prefix test, so a charset parameter after the type still counts as JSON. Any other type, or
  // none, makes a raw body, and only then are the request's headers passed along.
  if (type.starts_with("application/json")) {
    call.body = commands::JsonBody{r.body};
  } else {
    call.body = commands::RawBody{r.body};
    call.headers = r.headers;
  }
  // The pages of this mode are the library window's; a request never names its window.
  call.window = "main";
  // A request without an Origin header gets the empty string, which goes through the same
  // comparison as any other origin.
  call.origin = header(r, "origin").value_or("");
  // The folder dialog, the page's word that it listens and the window drag are the shell's,
  // answered before the dispatcher as the desktop does, after the same sender rule.
  bool host_command = call.command == bridge::kChooseFolder || call.command == bridge::kPageListening ||
                      call.command == bridge::kBeginWindowDrag;
  if (host_command) {
    const auto& origins = s.handler->options.page_origins;
    if (std::find(origins.begin(), origins.end(), call.origin) == origins.end())
      return respond(fd, 403, "Forbidden", "text/plain; charset=utf-8",
                     "Commands are accepted only from Tavrine's own page", cors);
    // Events reach this mode's pages through the test's own dispatch, and there is no window to
    // move: both are answered as done.
    if (call.command != bridge::kChooseFolder) return respond(fd, 200, "OK", "application/json", "null", cors);
    auto title = bridge::folder_title(call.body);
    if (!title) return respond(fd, 400, "Bad Request", "text/plain; charset=utf-8", err_text(title.error()), cors);
    return respond(fd, 200, "OK", "application/json", bridge::chosen_folder(s.chosen_folder), cors);
  }
  // Bridges the callback to this blocking thread. The callback refers to the promise on this
  // stack, so the function must stay here until the answer comes, and a command that never answers
  // holds the thread.
  std::promise<commands::Answer> promise;
  auto answer = promise.get_future();
  {
    // Held for the dispatch only and released before the wait below, so a command that answers
    // later does not keep other connections from dispatching theirs.
    std::lock_guard lock(*s.main_thread);
    commands::invoke(*s.handler, std::move(call), [&promise](commands::Answer a) { promise.set_value(std::move(a)); });
  }
  commands::Answer a = answer.get();
  if (auto* j = std::get_if<commands::JsonAnswer>(&a)) return respond(fd, 200, "OK", "application/json", j->text, cors);
  if (auto* b = std::get_if<commands::BytesAnswer>(&a))
    return respond(fd, 200, "OK", "application/octet-stream", b->bytes, cors);
  respond(fd, 400, "Bad Request", "text/plain; charset=utf-8", std::get<commands::ErrorAnswer>(a).text, cors);
}

std::string_view mime_of(std::string_view path) {
  if (path.ends_with(".png")) return "image/png";
  if (path.ends_with(".jpg") || path.ends_with(".jpeg")) return "image/jpeg";
  if (path.ends_with(".webp")) return "image/webp";
  return "application/octet-stream";
}

void serve_asset(Server& s, int fd, std::string_view encoded) {
  std::vector<commands::Header> cors{{"Access-Control-Allow-Origin", s.origin}};
  auto path = percent_decode(encoded);
  // The check and the read use the same decoded string, so what was granted is exactly what is
  // opened.
  if (!path || !s.fake->granted(*path))
    return respond(fd, 403, "Forbidden", "text/plain; charset=utf-8", "Not allowed", cors);
  auto data = files::read_all(*path);
  if (!data) return respond(fd, 404, "Not Found", "text/plain; charset=utf-8", err_text(data.error()), cors);
  respond(fd, 200, "OK", mime_of(*path), *data, cors);
}

void serve_page(Server& s, int fd, std::string_view path) {
  const page::File* file = page::find(path);
  // An unknown path gets the entry page with status 200, not a 404.
  if (!file) file = &page::entry();
  auto data = page::decompress(*file);
  if (!data) return respond(fd, 500, "Internal Server Error", "text/plain; charset=utf-8", err_text(data.error()));
  std::vector<commands::Header> extra;
  if (file->mime.starts_with("text/html")) extra.push_back({"Content-Security-Policy", policy(s)});
  respond(fd, 200, "OK", file->mime, *data, extra);
}

void serve_connection(Server& s, int fd) {
  if (auto r = read_request(fd)) {
    std::string_view path = path_of(r->target);
    if (path.starts_with("/ipc/")) {
      auto name = percent_decode(path.substr(5));
      serve_command(s, fd, *r, name ? *name : "");
    } else if (path.starts_with("/asset/")) {
      // Cuts 6 of the 7 characters of "/asset/", keeping the last slash so that the rest is an
      // absolute path: "/asset/tmp/a.png" gives "/tmp/a.png".
      serve_asset(s, fd, path.substr(6));
    } else if (r->method == "GET") {
      serve_page(s, fd, path);
    } else {
      respond(fd, 405, "Method Not Allowed", "text/plain; charset=utf-8", "");
    }
  }
  std::lock_guard lock(s.connections_mutex);
  // Removed and closed under one hold of the lock: once closed, the number may be reused by
  // another descriptor, which stop would then shut down by mistake.
  std::erase(s.open_fds, fd);
  ::close(fd);
  s.finished.push_back(std::this_thread::get_id());
}

// Joins the threads that have served their connection. Called with the connections' lock held:
// a finished thread has already left its last hold of that lock, so joining it waits only for its
// return.
void join_finished(Server& s) {
  for (std::thread::id id : s.finished) {
    auto done = std::find_if(s.connections.begin(), s.connections.end(),
                             [&](const std::thread& t) { return t.get_id() == id; });
    if (done == s.connections.end()) continue;
    done->join();
    s.connections.erase(done);
  }
  // Cleared along with the joins, because the id of a joined thread may be given to a new one.
  s.finished.clear();
}

void accept_loop(Server& s) {
  while (!s.stopping) {
    int fd = ::accept4(s.listener.fd.fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return;  // the listener was shut down
    }
    std::lock_guard lock(s.connections_mutex);
    // Tested again because stop may have begun while accept was returning this connection; no
    // thread is started for it then.
    if (s.stopping) {
      ::close(fd);
      return;
    }
    join_finished(s);
    // Registered before its thread starts, and under the lock that thread needs to sign off, so
    // its cleanup finds both the descriptor and the thread in the lists.
    s.open_fds.push_back(fd);
    s.connections.emplace_back([&s, fd] { serve_connection(s, fd); });
  }
}

}  // namespace

Result<Listener> listen_local(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail(os_error(errno));
  Listener l{files::Fd(fd), 0};
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) < 0 || ::listen(fd, 64) < 0)
    return fail(wrap(os_error(errno), "Unable to listen on 127.0.0.1:" + std::to_string(port)));
  socklen_t size = sizeof addr;
  // With port 0 the system picks a free port at bind, so the real number is read back from the
  // socket.
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &size) < 0) return fail(os_error(errno));
  l.port = ntohs(addr.sin_port);
  return l;
}

std::string origin_of(const Listener& listener) { return "http://127.0.0.1:" + std::to_string(listener.port); }

// The handler, the shell and the mutex are kept as plain pointers, so they must outlive the
// server's threads, that is, until stop has returned.
std::unique_ptr<Server> start(Listener listener, commands::Handler& handler, FakeShell& fake, std::mutex& main_thread,
                              std::optional<std::string> chosen_folder) {
  auto s = std::make_unique<Server>();
  s->chosen_folder = std::move(chosen_folder);
  // Taken before the listener is moved away on the next line.
  s->origin = origin_of(listener);
  s->listener = std::move(listener);
  s->handler = &handler;
  s->fake = &fake;
  s->main_thread = &main_thread;
  // Started last, since the thread reads the fields set above. It holds the Server's heap address,
  // which stays the same when the returned pointer is moved.
  s->acceptor = std::thread([server = s.get()] { accept_loop(*server); });
  return s;
}

// Waits for requests still being served, including commands not yet answered. The caller must not
// hold the main_thread mutex, or a connection about to dispatch could never finish.
void stop(Server& s) {
  s.stopping = true;
  ::shutdown(s.listener.fd.fd, SHUT_RDWR);
  // Once the acceptor has ended, no connection can be added, so the list taken below is complete.
  if (s.acceptor.joinable()) s.acceptor.join();
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(s.connections_mutex);
    // Idle connections a browser opened ahead of time end at once instead of waiting for a request.
    for (int fd : s.open_fds) ::shutdown(fd, SHUT_RDWR);
    threads.swap(s.connections);
  }
  // Joined outside the lock, because each serving thread takes it once more to close its
  // descriptor.
  for (auto& t : threads) t.join();
}

}  // namespace tavrine::http_serve
