#pragma once
// The page bridge's rules, apart from the web engine that carries them: the addresses of the
// three schemes (the page's own origin, `ipc` for command calls, `asset` for granted files), who
// may call commands, how a call's body is read and how answers are written, the files the pages
// may load, and the scripts the bridge runs in a page (the internals object, events).

#include <deque>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/commands/dispatch.hpp"
#include "engine/sys/env.hpp"
#include "engine/sys/error.hpp"

namespace tavrine::bridge {

inline constexpr std::string_view kPageScheme = "tavrine-page";
inline constexpr std::string_view kIpcScheme = "ipc";
inline constexpr std::string_view kAssetScheme = "asset";
inline constexpr std::string_view kHost = "localhost";
// What every window loads.
inline constexpr std::string_view kEntryAddress = "tavrine-page://localhost/index.html";

// ---- addresses ----

// Decodes %XX escapes; none for a malformed escape or an encoded NUL byte.
std::optional<std::string> percent_decode(std::string_view text);
// Encodes every byte but the unreserved characters and "/", as the page does for asset addresses.
std::string percent_encode_path(std::string_view path);

// An address split into its scheme, host and path; the query and the fragment are dropped and
// the path is still encoded.
struct Address {
  std::string scheme;  // lower case
  std::string host;    // lower case
  std::string path;    // begins with "/", "/" when empty
};
std::optional<Address> parse_address(std::string_view uri);

// Whether an address is a document of the application's own page.
bool is_own_page(std::string_view uri);

// Whether a web view may go to an address: only documents of our own page (and the empty
// documents of frames). Links, other sites, dropped files and every other address stay out.
bool may_navigate(std::string_view uri);

// The page file an address of the page's origin asks for ("/" asks for "/index.html"); none for
// another host or a malformed address.
std::optional<std::string> page_path(std::string_view uri);

// The command an `ipc` address calls (its decoded path without the leading "/").
std::optional<std::string> command_name(std::string_view uri);

// The file an `asset` address names: its decoded path, which must be absolute; none for another
// host or a malformed address.
std::optional<std::string> asset_file(std::string_view uri);
// The `asset` address of a file.
std::string asset_address(std::string_view path);
// How large an `asset` address asks its file to be: as it is, or (with the query "size=half", for
// a thumbnail in a small tile) at half its width and height.
enum class AssetSize { Full, Half };
AssetSize asset_size(std::string_view uri);

// ---- asset grants ----

// The files the pages may load: exact paths, added by native code, never withdrawn. Empty at
// start. Safe to use from any thread.
struct Grants {
  std::mutex mutex;
  std::set<std::string, std::less<>> paths;
};
void grant(Grants& grants, std::string_view path);
bool granted(Grants& grants, std::string_view path);

// The media type of a file by its extension (letter case ignored); "application/octet-stream"
// when the extension is not one the pages show.
std::string_view mime_for(std::string_view path);

// ---- command calls ----

// A web view as the bridge sees it: the label of our window that holds it (none for a view that
// is not ours) and the address it shows.
struct Caller {
  std::optional<std::string> label;
  std::string uri;
};

// The sender rule, checked before any command runs: the request's Origin header must be the
// page's origin and the request must come from one of our windows showing our page. Answers the
// calling window's label, which is taken from the view and never from the request.
Result<std::string> sender_label(std::optional<std::string_view> origin, const Caller& caller);

// A JSON body for "application/json" (parameters ignored, letter case ignored); raw bytes for
// anything else. An empty JSON body reads as an empty object.
commands::Body read_body(std::optional<std::string_view> content_type, std::string bytes);

// ---- the folder dialog ----

// The shell's own command: the page asks the user for one folder with {"title": text}; the answer
// is the chosen path as a JSON string, or null when the dialog was cancelled. It is answered by the
// shell before the library's commands, on the main thread.
inline constexpr std::string_view kChooseFolder = "choose_folder";
inline constexpr std::string_view kDefaultFolderTitle = "Choose a Folder";

// The dialog's title from the call's body: its `title` when that is a string, else the default.
// Fails only for a body that is not a JSON object.
Result<std::string> folder_title(const commands::Body& body);
// The answer's JSON text.
std::string chosen_folder(const std::optional<std::string>& path);

// ---- events before a page listens ----

// The shell's own command by which a page says that its views listen to events; the answer is
// null. Events sent to its window before are delivered then, in order.
inline constexpr std::string_view kPageListening = "page_listening";
// How many events a window whose page does not listen yet keeps; past it the oldest is dropped.
// Of each progress event ("indexing-progress", "model-download-progress", "update-progress") only
// the latest waits, so a stream of them never pushes out an event that sets the page's state.
inline constexpr size_t kWaitingEvents = 64;

struct WaitingEvent {
  std::string name;
  std::string script;
};

// One window's events: a page that listens gets them at once; until then they wait.
struct EventQueue {
  bool listening = false;
  std::deque<WaitingEvent> waiting;  // oldest first
};

// The script of the event `name` to run now when the page listens; otherwise none, and the script
// is kept.
std::optional<std::string> deliver_or_keep(EventQueue& queue, std::string_view name, std::string script);
// The page listens from now on: the kept scripts, oldest first, to run now.
std::vector<std::string> start_listening(EventQueue& queue);
// A new document is loading: it must say again that it listens; what is kept stays for it.
void page_loading(EventQueue& queue);

// ---- moving a window ----

// The shell's own command by which a page starts moving its window with the pointer, from a press
// on one of its drag regions; the answer is null (nothing happens when that press has ended).
inline constexpr std::string_view kBeginWindowDrag = "begin_window_drag";

// ---- answers ----

struct Response {
  int status = 200;
  std::string content_type;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
};

// A command's answer: JSON (200), raw bytes (200) or the error text (400), each allowed to the
// page's origin.
Response command_response(const commands::Answer& answer);
// A refusal with a short text, allowed to the page's origin so the page can read why.
Response refusal(int status, std::string_view text);
// The answer to a preflight request, which runs no command.
Response preflight_response();
// A page file: the entry page for an unknown path; HTML carries the page's security policy.
Result<Response> page_response(std::string_view path, std::string_view content_security_policy);

// ---- scripts run in the pages ----

// Defines the internals object at document start: `window.__TAVRINE__ = {label, platform}`.
std::string internals_script(std::string_view label);
// Delivers an event to the page's listeners. The payload must be JSON text; it is read and
// written again, so only a JSON value ever reaches the script.
Result<std::string> event_script(std::string_view name, std::string_view payload_json);

// ---- languages ----

// The web views' preferred languages, from the user's locale ("de_DE.UTF-8" gives "de-DE");
// "en-US" when the locale names none (C, POSIX, unset).
std::vector<std::string> web_languages(const sys::Env& env);

}  // namespace tavrine::bridge
