// The page bridge's rules: addresses, grants, the sender rule, bodies, answers and page scripts.
#include "app/desktop/bridge.hpp"

#include "app/runtime/events.hpp"
#include "engine/text/json.hpp"
#include "engine/text/languages.hpp"
#include "engine/text/unicode.hpp"
#include "ui/page.hpp"

namespace tavrine::bridge {

namespace {

// Decides what a request from a page means and builds the answer, working on plain strings and
// bytes. Addresses are split by parse_address, checked for scheme and host, and only then
// percent-decoded into a page file, a command name or a granted file's path. For a command call,
// sender_label settles who is calling, read_body types the body and command_response turns the
// result into status, headers and bytes. Grants are shared between threads under their own mutex.
// An EventQueue has no lock, so calls on the same queue must not overlap.
constexpr std::string_view kRefused = "Commands are accepted only from Tavrine's own page";

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// ASCII letters alone change, whatever the process's locale, and the bytes of UTF-8 sequences pass
// through untouched.
char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = ascii_lower(c);
  return out;
}

bool unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~';
}

std::string_view trim_ascii(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// The decoded path of an address of `scheme` on our host.
std::optional<std::string> decoded_path(std::string_view uri, std::string_view scheme) {
  // Scheme and host are compared before anything is decoded, so an escape such as %2F cannot move
  // the border between host and path. The result begins with "/", because parse_address guarantees
  // it; command_name relies on that.
  auto address = parse_address(uri);
  if (!address || address->scheme != scheme || address->host != kHost) return std::nullopt;
  return percent_decode(address->path);
}

void allow_page_origin(Response& r) {
  // The ipc and asset schemes are other origins than the page's, so without this header the page's
  // script could not read the answer.
  r.headers.emplace_back("Access-Control-Allow-Origin", std::string(kPageOrigin));
  r.headers.emplace_back("Cache-Control", "no-store");
}

}  // namespace

std::optional<std::string> percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t k = 0; k < text.size(); ++k) {
    if (text[k] != '%') {
      out += text[k];
      continue;
    }
    // Both digits must lie inside the text: "%41" has size 3 and passes with k at 0, while "%4"
    // has size 2 and is malformed.
    if (k + 2 >= text.size()) return std::nullopt;
    int high = hex_value(text[k + 1]);
    int low = hex_value(text[k + 2]);
    if (high < 0 || low < 0) return std::nullopt;
    char c = static_cast<char>(high * 16 + low);
    // C calls end a path at the first NUL, so a decoded one could make the file opened differ from
    // the string that was checked.
    if (c == '\0') return std::nullopt;
    out += c;
    // Steps over the two digits; decoded text is not decoded again, so "%2541" gives "%41".
    k += 2;
  }
  return out;
}

std::string percent_encode_path(std::string_view path) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  out.reserve(path.size());
  // The byte has to be unsigned: with a signed char, bytes from 0x80 up would give a negative
  // index into the digits. The two bytes of "é" come out as %C3%A9.
  for (unsigned char c : path) {
    if (unreserved(c) || c == '/') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

std::optional<Address> parse_address(std::string_view uri) {
  size_t colon = uri.find("://");
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  for (char c : uri.substr(0, colon)) {
    bool ok =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
    if (!ok) return std::nullopt;
  }
  Address a;
  a.scheme = lower(uri.substr(0, colon));
  std::string_view rest = uri.substr(colon + 3);
  rest = rest.substr(0, rest.find_first_of("?#"));
  size_t slash = rest.find('/');
  std::string_view host = rest.substr(0, slash);
  // User info and ports make the whole address malformed instead of being dropped, so
  // "localhost:80" never passes for kHost.
  if (host.find_first_of("@:") != std::string_view::npos) return std::nullopt;
  a.host = lower(host);
  a.path = slash == std::string_view::npos ? "/" : std::string(rest.substr(slash));
  return a;
}

bool is_own_page(std::string_view uri) {
  auto address = parse_address(uri);
  return address && address->scheme == kPageScheme && address->host == kHost;
}

// The two about: addresses are matched whole, since they have no "://" and parse_address would
// reject them.
bool may_navigate(std::string_view uri) { return is_own_page(uri) || uri == "about:blank" || uri == "about:srcdoc"; }

std::optional<std::string> page_path(std::string_view uri) {
  auto path = decoded_path(uri, kPageScheme);
  if (path && *path == "/") return std::string("/index.html");
  return path;
}

std::optional<std::string> command_name(std::string_view uri) {
  auto path = decoded_path(uri, kIpcScheme);
  if (!path) return std::nullopt;
  return path->substr(1);
}

std::optional<std::string> asset_file(std::string_view uri) {
  auto path = decoded_path(uri, kAssetScheme);
  // "/" alone names no file. The result is just a name: whether a page may load it is for granted
  // to say.
  if (!path || path->size() < 2) return std::nullopt;
  return path;
}

AssetSize asset_size(std::string_view uri) {
  size_t question = uri.find('?');
  if (question == std::string_view::npos) return AssetSize::Full;
  std::string_view query = uri.substr(question + 1);
  query = query.substr(0, query.find('#'));
  while (!query.empty()) {
    size_t amp = query.find('&');
    // The whole pair must match, so "size=half2" does not count. For "a=1&size=half" the first
    // round drops four characters and the second matches.
    if (query.substr(0, amp) == "size=half") return AssetSize::Half;
    // Without this break, npos + 1 would wrap to 0, nothing would be removed and the loop would
    // not end.
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return AssetSize::Full;
}

std::string asset_address(std::string_view path) {
  // The path is appended straight to the host, so it must be absolute: "a.png" would give the host
  // "localhosta.png".
  return std::string(kAssetScheme) + "://" + std::string(kHost) + percent_encode_path(path);
}

void grant(Grants& grants, std::string_view path) {
  std::lock_guard lock(grants.mutex);
  grants.paths.emplace(path);
}

bool granted(Grants& grants, std::string_view path) {
  std::lock_guard lock(grants.mutex);
  // Paths are compared byte for byte, without normalising: a grant for "/b" does not cover
  // "/a/../b". Callers must ask with the same spelling that was granted.
  return grants.paths.find(path) != grants.paths.end();
}

std::string_view mime_for(std::string_view path) {
  static constexpr std::pair<std::string_view, std::string_view> kTypes[] = {
      {"png", "image/png"},   {"jpg", "image/jpeg"},  {"jpeg", "image/jpeg"}, {"webp", "image/webp"},
      {"gif", "image/gif"},   {"bmp", "image/bmp"},   {"tif", "image/tiff"},  {"tiff", "image/tiff"},
      {"heic", "image/heic"}, {"heif", "image/heif"}, {"avif", "image/avif"},
  };
  size_t slash = path.rfind('/');
  // Only the last component is searched, so the dot in "/shots.png/readme" is not taken for an
  // extension.
  std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  size_t dot = name.rfind('.');
  // A leading dot marks a hidden file, not an extension: ".png" gets the general type.
  if (dot != std::string_view::npos && dot > 0) {
    std::string extension = lower(name.substr(dot + 1));
    for (const auto& [ext, type] : kTypes)
      if (ext == extension) return type;
  }
  return "application/octet-stream";
}

Result<std::string> sender_label(std::optional<std::string_view> origin, const Caller& caller) {
  // A missing Origin is refused like a wrong one. The view's address is checked as well as its
  // label, since one of our windows counts only while it shows our page. Each failure gives the
  // same text.
  if (!origin || *origin != kPageOrigin || !caller.label || !is_own_page(caller.uri))
    return fail(std::string(kRefused));
  return *caller.label;
}

commands::Body read_body(std::optional<std::string_view> content_type, std::string bytes) {
  bool json = false;
  if (content_type) {
    // Cuts the parameters off, so "application/json; charset=utf-8" is still JSON.
    std::string_view media = trim_ascii(content_type->substr(0, content_type->find(';')));
    json = lower(media) == "application/json";
  } else {
    // Without a content type, an empty body is taken as a JSON call without arguments, and
    // anything else as raw bytes.
    json = bytes.empty();
  }
  if (!json) return commands::RawBody{std::move(bytes)};
  // An empty text is not valid JSON, so it becomes an object here. Other text is passed on
  // unparsed, and a malformed body shows up only when it is parsed later.
  if (trim_ascii(bytes).empty()) bytes = "{}";
  return commands::JsonBody{std::move(bytes)};
}

Response command_response(const commands::Answer& answer) {
  Response r;
  if (auto* json = std::get_if<commands::JsonAnswer>(&answer)) {
    r.content_type = "application/json";
    r.body = json->text;
  } else if (auto* bytes = std::get_if<commands::BytesAnswer>(&answer)) {
    r.content_type = "application/octet-stream";
    r.body = bytes->bytes;
  } else {
    // Every answer that is neither JSON nor bytes ends here; std::get throws if the variant holds
    // anything but an ErrorAnswer.
    r.status = 400;
    r.content_type = "text/plain; charset=utf-8";
    r.body = std::get<commands::ErrorAnswer>(answer).text;
  }
  allow_page_origin(r);
  return r;
}

Response refusal(int status, std::string_view text) {
  Response r;
  r.status = status;
  r.content_type = "text/plain; charset=utf-8";
  r.body = text;
  allow_page_origin(r);
  return r;
}

// Browsers send a preflight before a cross-origin request with a JSON content type, and the real
// request follows only if these headers allow it.
Response preflight_response() {
  Response r;
  r.status = 204;
  r.content_type = "text/plain; charset=utf-8";
  allow_page_origin(r);
  r.headers.emplace_back("Access-Control-Allow-Methods", "POST");
  r.headers.emplace_back("Access-Control-Allow-Headers", "*");
  return r;
}

Result<Response> page_response(std::string_view path, std::string_view content_security_policy) {
  const page::File* file = page::find(path);
  // An unknown path still answers 200, with type and body both taken from the entry page's record.
  if (!file) file = &page::entry();
  Response r;
  r.content_type = file->mime;
  r.body = TRY(page::decompress(*file));
  r.headers.emplace_back("X-Content-Type-Options", "nosniff");
  if (file->mime.starts_with("text/html"))
    r.headers.emplace_back("Content-Security-Policy", std::string(content_security_policy));
  return r;
}

std::string internals_script(std::string_view label) {
  std::string out = "window.__TAVRINE__=";
  // The label is written as a JSON string, so quotes in it cannot end the literal. For "main" the
  // script is window.__TAVRINE__={"label":"main","platform":"linux"};
  json::Object(out).field("label", label).field("platform", "linux").close();
  return out + ";";
}

Result<std::string> event_script(std::string_view name, std::string_view payload_json) {
  auto payload = json::parse(payload_json);
  if (!payload) return fail(wrap(payload.error(), "An event's payload must be JSON"));
  std::string n;
  json::put_string(n, unicode::lossy(name));
  std::string p = json::dump(*payload);
  // The && chain makes the script do nothing, rather than throw, in a document that has no
  // internals object or no dispatch function yet.
  return "window.__TAVRINE__&&window.__TAVRINE__.dispatch&&window.__TAVRINE__.dispatch(" + n + "," + p + ")";
}

std::optional<std::string> deliver_or_keep(EventQueue& queue, std::string_view name, std::string script) {
  if (queue.listening) return script;
  // A progress report only says how far something got: the newest tells the page all it needs.
  if (name == kIndexingProgress || name == kModelDownloadProgress || name == kUpdateProgress)
    std::erase_if(queue.waiting, [name](const WaitingEvent& e) { return e.name == name; });
  // The limit is tested after the removal above: with 64 waiting, one of them an older report of
  // the same name, 63 remain and the new one fits without dropping the oldest. The newer report
  // takes its place at the end, not where the old one stood.
  if (queue.waiting.size() >= kWaitingEvents) queue.waiting.pop_front();
  queue.waiting.push_back(WaitingEvent{std::string(name), std::move(script)});
  return std::nullopt;
}

std::vector<std::string> start_listening(EventQueue& queue) {
  // From here on deliver_or_keep returns scripts at once, so the caller must run the returned ones
  // before any later script to keep the events in order. A second call returns nothing.
  queue.listening = true;
  std::vector<std::string> out;
  out.reserve(queue.waiting.size());
  for (WaitingEvent& e : queue.waiting) out.push_back(std::move(e.script));
  queue.waiting.clear();
  return out;
}

void page_loading(EventQueue& queue) { queue.listening = false; }

std::vector<std::string> web_languages(const sys::Env& env) {
  std::vector<std::string> tags = ocr::system_languages(env);
  if (tags.empty()) tags.emplace_back("en-US");
  return tags;
}

// ---- the folder dialog ----

Result<std::string> folder_title(const commands::Body& body) {
  const auto* text = std::get_if<commands::JsonBody>(&body);
  if (!text) return fail("The folder dialog takes a JSON object");
  json::Value v = TRY(json::parse(text->text));
  if (v.type != json::Type::Object) return fail("The folder dialog takes a JSON object");
  const json::Value* title = json::find(v, "title");
  // An empty title also falls back to the default, as does one of another type.
  if (!title || title->type != json::Type::String || title->string.empty()) return std::string(kDefaultFolderTitle);
  return title->string;
}

// The path is written as a JSON string so that quotes and backslashes in folder names survive; a
// folder named "null" stays distinct from a cancelled dialog because of its quotes.
std::string chosen_folder(const std::optional<std::string>& path) {
  if (!path) return "null";
  std::string out;
  json::put_string(out, *path);
  return out;
}

}  // namespace tavrine::bridge
