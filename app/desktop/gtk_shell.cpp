// The shell on GTK 3 and WebKitGTK: windows, the page's schemes, events, clipboard, notifications.
#include "app/desktop/gtk_shell.hpp"

#include <libsoup/soup.h>

#include <cstdio>
#include <future>
#include <optional>

#include "app/desktop/actions.hpp"
#include "app/desktop/autostart.hpp"
#include "app/desktop/capture.hpp"
#include "app/desktop/global_keys.hpp"
#include "app/desktop/opener.hpp"
#include "app/desktop/pinch.hpp"
#include "app/desktop/screen.hpp"
#include "app/desktop/theme.hpp"
#include "app/desktop/transfer.hpp"
#include "app/desktop/trash.hpp"
#include "app/runtime/events.hpp"
#include "engine/media/images.hpp"
#include "engine/media/library.hpp"
#include "engine/sys/files.hpp"
#include "engine/sys/paths.hpp"
#include "ui/page.hpp"

namespace tavrine::desktop {

namespace {

// ---- the main thread ----

void post(std::function<void()> work, int priority = G_PRIORITY_DEFAULT) {
  auto* heap = new std::function<void()>(std::move(work));
  g_idle_add_full(
      priority,
      [](gpointer p) -> gboolean {
        (*static_cast<std::function<void()>*>(p))();
        return G_SOURCE_REMOVE;
      },
      heap, [](gpointer p) { delete static_cast<std::function<void()>*>(p); });
}

// Runs `work` on the main thread and waits for its result. Only for work that cannot answer
// without GTK (creating a window); the caller must not hold anything the main thread waits for.
template <class T>
T on_main_and_wait(Desktop& d, std::function<T()> work) {
  if (on_main_thread(d)) return work();
  auto promise = std::make_shared<std::promise<T>>();
  std::future<T> answer = promise->get_future();
  post([promise, work = std::move(work)] { promise->set_value(work()); });
  return answer.get();
}

// Runs clipboard work on the main thread and waits for it; a main loop that has ended drops the
// work, which is then an error rather than an exception in the caller's thread.
Result<void> on_clipboard(Desktop& d, std::function<Result<void>()> work) {
  try {
    return on_main_and_wait<Result<void>>(d, std::move(work));
  } catch (const std::future_error&) {
    return fail("The clipboard is no longer available");
  }
}

Error no_window(std::string_view label) { return Error{"No window is labelled " + std::string(label), {}}; }

// The memory of a page process past which WebKit starts releasing caches, and how often it looks.
constexpr unsigned kPageMemoryLimitMb = 250;
constexpr double kPressurePollSeconds = 5;

// ---- scheme answers ----

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

void finish(WebKitURISchemeRequest* request, const bridge::Response& r) {
  GBytes* bytes = g_bytes_new(r.body.data(), r.body.size());
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(r.body.size()));
  webkit_uri_scheme_response_set_status(response, static_cast<guint>(r.status), nullptr);
  webkit_uri_scheme_response_set_content_type(response, r.content_type.c_str());
  // The header map replaces the response's headers, so the page sees the type only through it.
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", r.content_type.c_str());
  for (const auto& [name, value] : r.headers) soup_message_headers_append(headers, name.c_str(), value.c_str());
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

std::optional<std::string> request_body(WebKitURISchemeRequest* request) {
  GInputStream* stream = webkit_uri_scheme_request_get_http_body(request);
  std::string out;
  if (!stream) return out;
  char buffer[64 * 1024];
  gssize n = 0;
  while ((n = g_input_stream_read(stream, buffer, sizeof buffer, nullptr, nullptr)) > 0)
    out.append(buffer, static_cast<size_t>(n));
  g_object_unref(stream);
  if (n < 0) return std::nullopt;
  return out;
}

std::optional<std::string_view> header(SoupMessageHeaders* headers, const char* name) {
  if (!headers) return std::nullopt;
  const char* value = soup_message_headers_get_one(headers, name);
  if (!value) return std::nullopt;
  return std::string_view(value);
}

bridge::Caller caller_of(Desktop& d, WebKitWebView* view) {
  bridge::Caller caller;
  if (!view) return caller;
  for (const auto& w : d.windows)
    if (w->view == view) caller.label = w->label;
  const char* uri = webkit_web_view_get_uri(view);
  caller.uri = uri ? uri : "";
  return caller;
}

void on_page_request(WebKitURISchemeRequest* request, gpointer data) {
  auto& d = *static_cast<Desktop*>(data);
  auto path = bridge::page_path(webkit_uri_scheme_request_get_uri(request));
  if (!path) return finish(request, bridge::refusal(404, "Not found"));
  auto response = bridge::page_response(*path, d.context.content_security_policy);
  if (!response) return finish(request, bridge::refusal(500, err_text(response.error())));
  finish(request, *response);
}

// The folder dialog's answer: the chosen folder, or null when it was cancelled or the choice is not
// a local folder.
void on_folder_chosen(GtkNativeDialog* dialog, gint response, gpointer data) {
  auto* request = static_cast<WebKitURISchemeRequest*>(data);
  std::optional<std::string> path;
  if (response == GTK_RESPONSE_ACCEPT) {
    if (char* file = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog))) {
      path = file;
      g_free(file);
    }
  }
  finish(request, bridge::command_response(commands::JsonAnswer{bridge::chosen_folder(path)}));
  g_object_unref(request);
  g_object_unref(dialog);
}

// Asks the user for a folder in a dialog over the calling window and answers once it closes; the
// main loop keeps running meanwhile.
void choose_folder(Desktop& d, WebKitURISchemeRequest* request, const commands::Call& call) {
  auto title = bridge::folder_title(call.body);
  if (!title) return finish(request, bridge::command_response(commands::ErrorAnswer{err_text(title.error())}));
  Window* w = find_window(d, call.window);
  GtkFileChooserNative* dialog = gtk_file_chooser_native_new(
      title->c_str(), w ? w->window : nullptr, GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, "_Choose", "_Cancel");
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
  gtk_file_chooser_set_local_only(GTK_FILE_CHOOSER(dialog), TRUE);
  g_object_ref(request);
  g_signal_connect(dialog, "response", G_CALLBACK(on_folder_chosen), request);
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
}

void run_script(WebKitWebView* view, const std::string& script) {
  webkit_web_view_evaluate_javascript(view, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                      nullptr, nullptr, nullptr);
}

// The page of `label` listens to events from now on: the ones sent before are delivered, in order,
// and then the keys typed meanwhile, as if typed now.
void page_listening(Desktop& d, WebKitURISchemeRequest* request, std::string_view label) {
  if (Window* w = find_window(d, label)) {
    for (const std::string& script : bridge::start_listening(w->events)) run_script(w->view, script);
    std::vector<HeldEvent> keys = std::move(w->held_keys);
    w->held_keys.clear();
    for (const HeldEvent& key : keys) gtk_main_do_event(key.get());
  }
  finish(request, bridge::command_response(commands::JsonAnswer{"null"}));
}

// The page asks to move its window with the pointer, from the press on its drag region that is
// still held; the window manager then moves the window until the button is released. A press
// that has ended by now (a click) moves nothing.
void begin_window_drag(Desktop& d, WebKitURISchemeRequest* request, std::string_view label) {
  Window* w = find_window(d, label);
  if (w && w->press.held) {
    w->press.held = false;
    gtk_window_begin_move_drag(w->window, static_cast<gint>(w->press.button), static_cast<gint>(w->press.x_root),
                               static_cast<gint>(w->press.y_root), GDK_CURRENT_TIME);
  }
  finish(request, bridge::command_response(commands::JsonAnswer{"null"}));
}

void on_ipc_request(WebKitURISchemeRequest* request, gpointer data) {
  auto& d = *static_cast<Desktop*>(data);
  SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request);
  std::string_view method =
      webkit_uri_scheme_request_get_http_method(request) ? webkit_uri_scheme_request_get_http_method(request) : "GET";
  if (method == "OPTIONS") return finish(request, bridge::preflight_response());

  // WebKit runs this handler before any CORS check of its own, so the sender is checked here,
  // before anything is dispatched.
  auto label =
      bridge::sender_label(header(headers, "Origin"), caller_of(d, webkit_uri_scheme_request_get_web_view(request)));
  if (!label) return finish(request, bridge::refusal(403, err_text(label.error())));
  if (method != "POST") return finish(request, bridge::refusal(405, "Commands are called with POST"));
  auto name = bridge::command_name(webkit_uri_scheme_request_get_uri(request));
  if (!name) return finish(request, bridge::refusal(400, "Malformed command address"));
  auto body = request_body(request);
  if (!body) return finish(request, bridge::refusal(400, "Unable to read the command's body"));
  if (!d.handler) return finish(request, bridge::refusal(503, "Tavrine is still starting"));

  commands::Call call;
  call.command = *std::move(name);
  call.body = bridge::read_body(header(headers, "Content-Type"), *std::move(body));
  if (headers) {
    SoupMessageHeadersIter iter;
    const char* key = nullptr;
    const char* value = nullptr;
    soup_message_headers_iter_init(&iter, headers);
    while (soup_message_headers_iter_next(&iter, &key, &value)) call.headers.push_back({ascii_lower(key), value});
  }
  call.window = *std::move(label);
  call.origin = std::string(kPageOrigin);
  // Facilities of the shell, not of the library: answered here, before the dispatcher.
  if (call.command == bridge::kChooseFolder) return choose_folder(d, request, call);
  if (call.command == bridge::kPageListening) return page_listening(d, request, call.window);
  if (call.command == bridge::kBeginWindowDrag) return begin_window_drag(d, request, call.window);

  g_object_ref(request);
  Desktop* desktop = &d;
  commands::invoke(*d.handler, std::move(call), [desktop, request](commands::Answer answer) {
    auto done = [request, answer = std::move(answer)] {
      finish(request, bridge::command_response(answer));
      g_object_unref(request);
    };
    // Synchronous commands answer here on the main thread; tasks answer from their threads.
    if (on_main_thread(*desktop))
      done();
    else
      post(std::move(done));
  });
}

// The headers of every asset answer: readable by the page's origin, never sniffed as another type.
SoupMessageHeaders* asset_headers(const char* type) {
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", type);
  soup_message_headers_append(headers, "Access-Control-Allow-Origin", std::string(kPageOrigin).c_str());
  soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
  return headers;
}

void send_file(WebKitURISchemeRequest* request, const std::string& path) {
  GFile* file = g_file_new_for_path(path.c_str());
  GFileInputStream* in = g_file_read(file, nullptr, nullptr);
  g_object_unref(file);
  if (!in) return finish(request, bridge::refusal(404, "The file is no longer available"));
  gint64 size = -1;
  if (GFileInfo* info = g_file_input_stream_query_info(in, G_FILE_ATTRIBUTE_STANDARD_SIZE, nullptr, nullptr)) {
    size = g_file_info_get_size(info);
    g_object_unref(info);
  }
  std::string type(bridge::mime_for(path));
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(G_INPUT_STREAM(in), size);
  webkit_uri_scheme_response_set_status(response, 200, nullptr);
  webkit_uri_scheme_response_set_content_type(response, type.c_str());
  webkit_uri_scheme_response_set_http_headers(response, asset_headers(type.c_str()));
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(in);
}

// The half-size copy of a thumbnail, made here on the main thread: it takes well under a
// millisecond, and worker threads would each keep an allocator arena of their own for it.
void send_half(WebKitURISchemeRequest* request, const std::string& path) {
  auto half = library::half_thumbnail(path);
  // A file that is not a whole thumbnail (or no longer readable as one) is sent as it is.
  if (!half) return send_file(request, path);
  GBytes* bytes = g_bytes_new(half->data(), half->size());
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(half->size()));
  webkit_uri_scheme_response_set_status(response, 200, nullptr);
  webkit_uri_scheme_response_set_content_type(response, "image/jpeg");
  webkit_uri_scheme_response_set_http_headers(response, asset_headers("image/jpeg"));
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

void on_asset_request(WebKitURISchemeRequest* request, gpointer data) {
  auto& d = *static_cast<Desktop*>(data);
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  auto path = bridge::asset_file(uri);
  if (!path || !bridge::granted(d.grants, *path))
    return finish(request, bridge::refusal(403, "This file is not shared with the page"));
  // Only the application's own thumbnails are ever made smaller; any other file goes as it is.
  if (bridge::asset_size(uri) == bridge::AssetSize::Half &&
      paths::within(*path, library::thumbnail_dir(d.data_folder), paths::Itself::Outside))
    return send_half(request, *path);
  send_file(request, *path);
}

// ---- web views ----

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer) {
  switch (type) {
    case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION: {
      WebKitNavigationAction* action =
          webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
      const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
      if (uri && bridge::may_navigate(uri))
        webkit_policy_decision_use(decision);
      else
        webkit_policy_decision_ignore(decision);
      return TRUE;
    }
    case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION:
      webkit_policy_decision_ignore(decision);
      return TRUE;
    case WEBKIT_POLICY_DECISION_TYPE_RESPONSE:
      // Nothing is ever downloaded into a window.
      if (!webkit_response_policy_decision_is_mime_type_supported(WEBKIT_RESPONSE_POLICY_DECISION(decision))) {
        webkit_policy_decision_ignore(decision);
        return TRUE;
      }
      return FALSE;
  }
  return FALSE;
}

// The page's confirmations and alerts are the application's own dialogs: titled with its name over
// the calling window, holding the page's text, answered without blocking the main loop.
void on_script_dialog_response(GtkDialog* dialog, gint response, gpointer data) {
  auto* script = static_cast<WebKitScriptDialog*>(data);
  bool accepted = response == GTK_RESPONSE_OK || response == GTK_RESPONSE_ACCEPT;
  switch (webkit_script_dialog_get_dialog_type(script)) {
    case WEBKIT_SCRIPT_DIALOG_CONFIRM:
    case WEBKIT_SCRIPT_DIALOG_BEFORE_UNLOAD_CONFIRM:
      webkit_script_dialog_confirm_set_confirmed(script, accepted);
      break;
    case WEBKIT_SCRIPT_DIALOG_PROMPT:
      if (accepted) {
        auto* entry = GTK_ENTRY(g_object_get_data(G_OBJECT(dialog), "tavrine-entry"));
        webkit_script_dialog_prompt_set_text(script, gtk_entry_get_text(entry));
      }
      break;
    case WEBKIT_SCRIPT_DIALOG_ALERT:
      break;
  }
  webkit_script_dialog_close(script);
  webkit_script_dialog_unref(script);
  gtk_widget_destroy(GTK_WIDGET(dialog));
}

gboolean on_script_dialog(WebKitWebView* view, WebKitScriptDialog* script, gpointer data) {
  auto& d = *static_cast<Desktop*>(data);
  WebKitScriptDialogType type = webkit_script_dialog_get_dialog_type(script);
  auto* parent = GTK_WINDOW(gtk_widget_get_toplevel(GTK_WIDGET(view)));
  bool question = type != WEBKIT_SCRIPT_DIALOG_ALERT;
  GtkWidget* dialog =
      gtk_message_dialog_new(gtk_widget_is_toplevel(GTK_WIDGET(parent)) ? parent : nullptr,
                             static_cast<GtkDialogFlags>(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
                             question ? GTK_MESSAGE_QUESTION : GTK_MESSAGE_INFO, GTK_BUTTONS_NONE, "%s",
                             webkit_script_dialog_get_message(script));
  gtk_window_set_title(GTK_WINDOW(dialog), d.context.product_name.c_str());
  gtk_window_set_role(GTK_WINDOW(dialog), "confirmation");
  if (question) gtk_dialog_add_button(GTK_DIALOG(dialog), "_Cancel", GTK_RESPONSE_CANCEL);
  gtk_dialog_add_button(GTK_DIALOG(dialog), type == WEBKIT_SCRIPT_DIALOG_BEFORE_UNLOAD_CONFIRM ? "_Leave" : "_OK",
                        GTK_RESPONSE_OK);
  gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_OK);
  if (type == WEBKIT_SCRIPT_DIALOG_PROMPT) {
    GtkWidget* entry = gtk_entry_new();
    gtk_entry_set_text(GTK_ENTRY(entry), webkit_script_dialog_prompt_get_default_text(script));
    gtk_entry_set_activates_default(GTK_ENTRY(entry), TRUE);
    gtk_container_add(GTK_CONTAINER(gtk_message_dialog_get_message_area(GTK_MESSAGE_DIALOG(dialog))), entry);
    gtk_widget_show(entry);
    g_object_set_data(G_OBJECT(dialog), "tavrine-entry", entry);
  }
  webkit_script_dialog_ref(script);
  g_signal_connect(dialog, "response", G_CALLBACK(on_script_dialog_response), script);
  gtk_window_present(GTK_WINDOW(dialog));
  return TRUE;
}

// The page draws the menus it has; where it has none, a right click shows nothing (WebKit's own
// menu would offer Back and Reload, and Reload throws the page's state away).
gboolean on_context_menu(WebKitWebView*, WebKitContextMenu*, GdkEvent*, WebKitHitTestResult*, gpointer) { return TRUE; }

// A crashed page process is started again with the page, so a window never stays blank.
void on_web_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason, gpointer) {
  webkit_web_view_load_uri(view, std::string(bridge::kEntryAddress).c_str());
}

gboolean on_delete(GtkWidget* window, GdkEvent*, gpointer data) {
  auto& d = *static_cast<Desktop*>(data);
  // Without a tray, a hidden library window could not be shown again and Quit would be out of
  // reach: closing it ends the application instead.
  if (g_strcmp0(gtk_window_get_role(GTK_WINDOW(window)), "main") == 0 && d.closing_main_quits &&
      d.closing_main_quits()) {
    d.exit_code = 0;
    g_application_quit(G_APPLICATION(d.application));
    return TRUE;
  }
  // Windows are never destroyed by the user: the page stays loaded between showings.
  gtk_widget_hide(window);
  return TRUE;
}

// Every new document must say again that it listens before events reach it.
void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  if (event == WEBKIT_LOAD_STARTED) bridge::page_loading(static_cast<Window*>(data)->events);
}

// The page's presses are noted on their way to it (the page still gets each one), so a move-drag
// it asks for starts from the press where the pointer went down.
gboolean on_view_press(GtkWidget*, GdkEventButton* event, gpointer data) {
  auto& w = *static_cast<Window*>(data);
  if (event->type == GDK_BUTTON_PRESS && event->button == GDK_BUTTON_PRIMARY)
    w.press = Press{event->button, event->x_root, event->y_root, true};
  return FALSE;
}

gboolean on_view_release(GtkWidget*, GdkEventButton* event, gpointer data) {
  auto& w = *static_cast<Window*>(data);
  if (event->button == w.press.button) w.press.held = false;
  return FALSE;
}

// How many keys a window whose page does not listen yet keeps; later ones are dropped.
constexpr size_t kHeldKeys = 256;
// How long a window shown before its page was made waits for the focus before making it anyway.
constexpr guint kPageWithoutFocusMs = 300;

void attach_page(Desktop& d, Window& w);

// Makes the page of a window shown before it had one; once only, whichever comes first.
gboolean make_pending_page(gpointer data) {
  auto& w = *static_cast<Window*>(data);
  if (w.page_pending && !w.view) {
    w.page_pending = false;
    attach_page(*w.desktop, w);
  }
  return G_SOURCE_REMOVE;
}

gboolean on_window_focus_in(GtkWidget*, GdkEvent*, gpointer data) {
  if (static_cast<Window*>(data)->page_pending) post([data] { make_pending_page(data); }, G_PRIORITY_DEFAULT_IDLE);
  return FALSE;
}

// Keys typed into a window whose page does not listen yet (made on the window's first showing, or
// still loading) would reach no field: they wait, as its events do. So the first keys typed after
// the quick-search shortcut are not lost while its page starts.
gboolean on_window_key(GtkWidget*, GdkEventKey* event, gpointer data) {
  auto& w = *static_cast<Window*>(data);
  if (w.events.listening) return FALSE;
  if (w.held_keys.size() < kHeldKeys) w.held_keys.emplace_back(gdk_event_copy(reinterpret_cast<GdkEvent*>(event)));
  return TRUE;
}

gboolean on_focus_out(GtkWidget* window, GdkEvent*, gpointer) {
  // A global shortcut's key grab is reported as a focus change too; the window hides only when
  // the focus has really gone elsewhere, so the quick-search shortcut can still toggle it.
  if (!screen::focused(GTK_WINDOW(window))) gtk_widget_hide(window);
  return FALSE;
}

#ifdef TAVRINE_TEST_MANIFEST
// Test builds only: TAVRINE_TEST_SCRIPT names a script that runs in every frame of "main" (or of
// each window that the comma-separated TAVRINE_TEST_LABELS names) once the document is parsed;
// whatever it posts to `window.webkit.messageHandlers.tavrineTest` is appended as a line to the
// file TAVRINE_TEST_OUT. Lets the desktop tests watch the real pages.
gboolean on_probe_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply*, gpointer) {
  const char* out = std::getenv("TAVRINE_TEST_OUT");
  if (!out) return FALSE;
  char* text = jsc_value_to_string(value);
  if (FILE* f = std::fopen(out, "ae")) {
    std::fprintf(f, "%s\n", text ? text : "");
    std::fclose(f);
  }
  g_free(text);
  return FALSE;
}

void install_test_probe(WebKitUserContentManager* content, std::string_view label) {
  const char* path = std::getenv("TAVRINE_TEST_SCRIPT");
  const char* labels = std::getenv("TAVRINE_TEST_LABELS");
  std::string list = "," + std::string(labels ? labels : "main") + ",";
  if (!path || list.find("," + std::string(label) + ",") == std::string::npos) return;
  auto source = files::read_all(path);
  if (!source) return;
  WebKitUserScript* script = webkit_user_script_new(source->c_str(), WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_END, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);
  g_signal_connect(content, "script-message-with-reply-received::tavrineTest", G_CALLBACK(on_probe_message), nullptr);
  webkit_user_content_manager_register_script_message_handler_with_reply(content, "tavrineTest", nullptr);
}
#endif

WebKitWebView* new_view(Desktop& d, std::string_view label) {
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  std::string internals = bridge::internals_script(label);
  WebKitUserScript* script = webkit_user_script_new(internals.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);
#ifdef TAVRINE_TEST_MANIFEST
  install_test_probe(content, label);
#endif

  WebKitSettings* settings = webkit_settings_new();
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  webkit_settings_set_enable_back_forward_navigation_gestures(settings, FALSE);

  // Accelerated compositing is kept only for the library window on a machine with a graphics
  // device, where it makes scrolling the grid smooth. Without one it draws through a software GL
  // and holds about half of the page process's memory while painting later; the quick window and
  // the editor show little that moves, so they never pay for it.
  if (label != "main" || !d.graphics_device)
    webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);

  // The other windows' pages share the library window's web process: a hidden window then costs
  // its document, not a process of its own.
  Window* main = label == "main" ? nullptr : find_window(d, "main");
  if (main && !main->view) main = nullptr;
  auto* view = main ? WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view", main->view,
                                                   "user-content-manager", content, "settings", settings, nullptr))
                    : WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", d.web, "user-content-manager",
                                                   content, "settings", settings, nullptr));
  g_object_unref(content);
  g_object_unref(settings);
  g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), nullptr);
  g_signal_connect(view, "web-process-terminated", G_CALLBACK(on_web_process_terminated), nullptr);
  g_signal_connect(view, "script-dialog", G_CALLBACK(on_script_dialog), &d);
  g_signal_connect(view, "context-menu", G_CALLBACK(on_context_menu), nullptr);
  return view;
}

GdkPixbuf* page_icon() {
  const page::File* file = page::find("/icon.png");
  if (!file) return nullptr;
  auto bytes = page::decompress(*file);
  if (!bytes) return nullptr;
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
  GdkPixbuf* pixbuf = nullptr;
  if (gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(bytes->data()), bytes->size(), nullptr) &&
      gdk_pixbuf_loader_close(loader, nullptr)) {
    pixbuf = gdk_pixbuf_loader_get_pixbuf(loader);
    if (pixbuf) g_object_ref(pixbuf);
  } else {
    gdk_pixbuf_loader_close(loader, nullptr);
  }
  g_object_unref(loader);
  return pixbuf;
}

Result<void> resize(Desktop& d, std::string_view label, double width, double height) {
  Window* w = find_window(d, label);
  if (!w) return fail(no_window(label));
  int wi = static_cast<int>(width + 0.5);
  int hi = static_cast<int>(height + 0.5);
  // A window the user cannot resize takes the size its page asks for (its view, once made).
  if (w->resizing == context::Resizing::Fixed) {
    w->view_width = wi;
    w->view_height = hi;
    if (w->view) gtk_widget_set_size_request(GTK_WIDGET(w->view), wi, hi);
  }
  gtk_window_resize(w->window, wi, hi);
  return {};
}

// An event for every window: run now in the pages that listen, kept for those that do not yet.
void deliver_everywhere(Desktop& d, std::string_view name, const std::string& script) {
  for (const auto& w : d.windows)
    if (auto now = bridge::deliver_or_keep(w->events, name, script)) run_script(w->view, *now);
}

}  // namespace

bool on_main_thread(const Desktop& d) { return std::this_thread::get_id() == d.main_thread; }

std::unique_ptr<Desktop> create(context::Context context, std::string data_folder, GtkApplication* application) {
  auto d = std::make_unique<Desktop>();
  d->context = std::move(context);
  d->data_folder = std::move(data_folder);
  d->application = application;
  d->main_thread = std::this_thread::get_id();
  // The first render node of the kernel's graphics devices; absent on a machine without a GPU
  // (or where the process cannot see one), which then draws every page in software.
  d->graphics_device = d->env.stat("/dev/dri/renderD128").has_value();

  // Local storage and caches live under the data folder, so the page's own settings persist.
  std::string web_data = files::join(d->data_folder, "web");
  std::string web_cache = files::join(d->data_folder, "web-cache");
  WebKitWebsiteDataManager* manager = webkit_website_data_manager_new(
      "base-data-directory", web_data.c_str(), "base-cache-directory", web_cache.c_str(), nullptr);
  // The page processes release their caches (decoded images among them) once they pass a share of
  // this limit, and look every few seconds, so memory falls back soon after a burst of searches.
  WebKitMemoryPressureSettings* pressure = webkit_memory_pressure_settings_new();
  webkit_memory_pressure_settings_set_memory_limit(pressure, kPageMemoryLimitMb);
  webkit_memory_pressure_settings_set_poll_interval(pressure, kPressurePollSeconds);
  d->web = WEBKIT_WEB_CONTEXT(g_object_new(WEBKIT_TYPE_WEB_CONTEXT, "website-data-manager", manager,
                                           "memory-pressure-settings", pressure, nullptr));
  webkit_memory_pressure_settings_free(pressure);
  g_object_unref(manager);
  webkit_web_context_set_cache_model(d->web, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);

  WebKitSecurityManager* security = webkit_web_context_get_security_manager(d->web);
  const std::pair<std::string_view, WebKitURISchemeRequestCallback> schemes[] = {
      {bridge::kPageScheme, on_page_request},
      {bridge::kIpcScheme, on_ipc_request},
      {bridge::kAssetScheme, on_asset_request},
  };
  for (const auto& [scheme, callback] : schemes) {
    std::string name(scheme);
    webkit_web_context_register_uri_scheme(d->web, name.c_str(), callback, d.get(), nullptr);
    webkit_security_manager_register_uri_scheme_as_secure(security, name.c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, name.c_str());
  }

  // Without these, the page sees the language "C" and formats numbers without grouping.
  std::vector<std::string> languages = bridge::web_languages(d->env);
  std::vector<const char*> list;
  for (const auto& l : languages) list.push_back(l.c_str());
  list.push_back(nullptr);
  webkit_web_context_set_preferred_languages(d->web, list.data());

  if (GdkPixbuf* icon = page_icon()) {
    gtk_window_set_default_icon(icon);
    g_object_unref(icon);
  }
  d->notifier = notifier::start(d->context.product_name);
  return d;
}

namespace {

// Makes the window's view and loads its page into it.
void attach_page(Desktop& d, Window& w) {
  w.view = new_view(d, w.label);
  // A touchpad pinch reaches this window's page as an event, instead of magnifying the whole page.
  pinch::forward(GTK_WIDGET(w.view), [view = w.view](pinch::Phase phase, double scale) {
    auto script = bridge::event_script(kPinchZoom, pinch::payload(phase, scale));
    if (script)
      webkit_web_view_evaluate_javascript(view, script->c_str(), static_cast<gssize>(script->size()), nullptr, nullptr,
                                          nullptr, nullptr, nullptr);
  });
  if (w.resizing == context::Resizing::Fixed)
    gtk_widget_set_size_request(GTK_WIDGET(w.view), w.view_width, w.view_height);
  if (w.clear_background) {
    GdkRGBA clear{0, 0, 0, 0};
    webkit_web_view_set_background_color(w.view, &clear);
  }
  gtk_container_add(GTK_CONTAINER(w.window), GTK_WIDGET(w.view));
  gtk_widget_show(GTK_WIDGET(w.view));
  // A window shown before its view was made has no focused child to hand the keys to.
  gtk_widget_grab_focus(GTK_WIDGET(w.view));
  g_signal_connect(w.view, "load-changed", G_CALLBACK(on_load_changed), &w);
  g_signal_connect(w.view, "button-press-event", G_CALLBACK(on_view_press), &w);
  g_signal_connect(w.view, "button-release-event", G_CALLBACK(on_view_release), &w);
  webkit_web_view_load_uri(w.view, std::string(bridge::kEntryAddress).c_str());
}

}  // namespace

Result<void> create_window(Desktop& d, const context::WindowDefinition& def) {
  if (find_window(d, def.label)) return fail("A window labelled " + def.label + " already exists");
  auto w = std::make_unique<Window>();
  w->label = def.label;
  w->desktop = &d;
  w->resizing = def.resizing;
  w->window = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
  GtkWidget* widget = GTK_WIDGET(w->window);
  gtk_window_set_application(w->window, d.application);
  gtk_window_set_title(w->window, def.title.c_str());
  gtk_window_set_role(w->window, def.label.c_str());
  int width = static_cast<int>(def.size.width + 0.5);
  int height = static_cast<int>(def.size.height + 0.5);
  if (def.resizing == context::Resizing::Fixed) {
    w->view_width = width;
    w->view_height = height;
    gtk_window_set_resizable(w->window, FALSE);
  } else {
    gtk_window_set_default_size(w->window, width, height);
  }
  if (def.min_size) {
    GdkGeometry hints{};
    hints.min_width = static_cast<int>(def.min_size->width + 0.5);
    hints.min_height = static_cast<int>(def.min_size->height + 0.5);
    gtk_window_set_geometry_hints(w->window, nullptr, &hints, GDK_HINT_MIN_SIZE);
  }
  if (def.placement == context::Placement::Centred) gtk_window_set_position(w->window, GTK_WIN_POS_CENTER);
  gtk_window_set_decorated(w->window, def.frame == context::Frame::System);
  gtk_window_set_keep_above(w->window, def.stacking == context::Stacking::AlwaysOnTop);
  gtk_window_set_skip_taskbar_hint(w->window, def.taskbar == context::Taskbar::Skipped);
  gtk_window_set_skip_pager_hint(w->window, def.taskbar == context::Taskbar::Skipped);

  // Transparent only where a compositor can show it; without one the window stays opaque.
  GdkScreen* screen = gtk_widget_get_screen(widget);
  if (def.backdrop == context::Backdrop::Transparent && screen && gdk_screen_is_composited(screen)) {
    if (GdkVisual* visual = gdk_screen_get_rgba_visual(screen)) {
      gtk_widget_set_visual(widget, visual);
      gtk_widget_set_app_paintable(widget, TRUE);
      w->clear_background = true;
    }
  }

  g_signal_connect(widget, "delete-event", G_CALLBACK(on_delete), &d);
  g_signal_connect(widget, "focus-in-event", G_CALLBACK(on_window_focus_in), w.get());
  g_signal_connect(widget, "key-press-event", G_CALLBACK(on_window_key), w.get());
  g_signal_connect(widget, "key-release-event", G_CALLBACK(on_window_key), w.get());
  if (def.label == "quick") g_signal_connect(widget, "focus-out-event", G_CALLBACK(on_focus_out), nullptr);

  // Events for a page not made yet wait in the window's queue, as for a page still loading.
  if (def.page_start == context::PageStart::WithWindow) attach_page(d, *w);
  if (def.visibility == context::Visibility::Shown) gtk_window_present(w->window);
  {
    std::lock_guard lock(d.labels_mutex);
    d.labels.insert(def.label);
  }
  d.windows.push_back(std::move(w));
  return {};
}

Window* find_window(Desktop& d, std::string_view label) {
  for (const auto& w : d.windows)
    if (w->label == label) return w.get();
  return nullptr;
}

Result<void> show_window(Desktop& d, std::string_view label) {
  Window* w = find_window(d, label);
  if (!w) return fail(no_window(label));
  gtk_widget_show(GTK_WIDGET(w->window));
  gtk_window_present(w->window);
  // The page is made once the window has taken the focus (or a moment later without it): making
  // the view holds the main thread, and the window must answer the window manager's offer of the
  // focus first, so the keys typed right after it shows reach it (they wait for the page) rather
  // than the window that had the focus before.
  if (!w->view && !w->page_pending) {
    w->page_pending = true;
    g_timeout_add_full(G_PRIORITY_DEFAULT, kPageWithoutFocusMs, make_pending_page, w, nullptr);
  }
  return {};
}

Result<void> hide_window(Desktop& d, std::string_view label) {
  Window* w = find_window(d, label);
  if (!w) return fail(no_window(label));
  gtk_widget_hide(GTK_WIDGET(w->window));
  return {};
}

Result<void> begin_file_drag(Desktop& d, std::string_view label, const std::string& path, const std::string& png) {
  Window* w = find_window(d, label);
  if (!w) return fail(no_window(label));
  return transfer::begin_drag(d.drag, w->window, path, png);
}

void store_clipboard(Desktop& d) {
  if (d.clipboard_used) gtk_clipboard_store(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD));
}

Shell::Windows make_windows(Desktop& d) {
  Shell::Windows r;
  auto exists = [&d](std::string_view label) {
    std::lock_guard lock(d.labels_mutex);
    return d.labels.find(label) != d.labels.end();
  };
  // Window operations from other threads are queued to the main thread; only whether the window
  // exists can be answered at once there.
  auto on_main = [&d, exists](std::string_view label, std::function<Result<void>(Desktop&)> work) -> Result<void> {
    if (on_main_thread(d)) return work(d);
    if (!exists(label)) return fail(no_window(label));
    post([&d, work = std::move(work)] { (void)work(d); });
    return {};
  };

  r.create_window = [&d](const WindowSpec& spec) -> Result<void> {
    // Windows made while running (the capture editor) are ordinary framed windows.
    context::WindowDefinition def;
    def.label = spec.label;
    def.title = spec.title;
    def.size = {spec.width, spec.height};
    if (spec.min_width > 0 || spec.min_height > 0) def.min_size = context::Size{spec.min_width, spec.min_height};
    if (spec.placement == WindowPlacement::Centred) def.placement = context::Placement::Centred;
    return on_main_and_wait<Result<void>>(d, [&d, def] { return create_window(d, def); });
  };
  r.has_window = exists;
  r.show_window = [on_main](std::string_view label) {
    std::string l(label);
    return on_main(l, [l](Desktop& desk) { return show_window(desk, l); });
  };
  r.hide_window = [on_main](std::string_view label) {
    std::string l(label);
    return on_main(l, [l](Desktop& desk) { return hide_window(desk, l); });
  };
  r.resize_window = [on_main](std::string_view label, double width, double height) {
    std::string l(label);
    return on_main(l, [l, width, height](Desktop& desk) { return resize(desk, l, width, height); });
  };

  // Main thread only, as the record says.
  r.window_visible = [&d](std::string_view label) -> Result<bool> {
    Window* w = find_window(d, label);
    if (!w) return fail(no_window(label));
    return screen::visible(w->window);
  };
  r.window_focused = [&d](std::string_view label) -> Result<bool> {
    Window* w = find_window(d, label);
    if (!w) return fail(no_window(label));
    return screen::focused(w->window);
  };
  r.focus_window = [&d](std::string_view label) -> Result<void> {
    Window* w = find_window(d, label);
    if (!w) return fail(no_window(label));
    screen::focus(w->window);
    return {};
  };
  r.move_window = [&d](std::string_view label, Point at) -> Result<void> {
    Window* w = find_window(d, label);
    if (!w) return fail(no_window(label));
    screen::move(w->window, at);
    return {};
  };
  r.pointer_position = [] { return screen::pointer(gdk_display_get_default()); };
  r.monitors = []() -> Result<std::vector<Monitor>> { return screen::monitors(gdk_display_get_default()); };
  r.apply_theme = [](ThemePreference theme) { theme::apply(theme); };

  r.center_window = [on_main](std::string_view label) {
    std::string l(label);
    return on_main(l, [l](Desktop& desk) -> Result<void> {
      Window* w = find_window(desk, l);
      if (!w) return fail(no_window(l));
      gtk_window_set_position(w->window, GTK_WIN_POS_CENTER_ALWAYS);
      gtk_window_set_position(w->window, GTK_WIN_POS_CENTER);
      return {};
    });
  };

  r.emit = [&d](std::string_view name, std::string_view payload) -> Result<void> {
    std::string script = TRY(bridge::event_script(name, payload));
    if (on_main_thread(d))
      deliver_everywhere(d, name, script);
    else
      post([&d, name = std::string(name), script = std::move(script)] { deliver_everywhere(d, name, script); });
    return {};
  };
  r.allow_asset = [&d](std::string_view path) -> Result<void> {
    bridge::grant(d.grants, path);
    return {};
  };
  return r;
}

Shell::Transfer make_transfer(Desktop& d) {
  Shell::Transfer r;
  // The clipboard is GTK's, on the main thread; the caller waits until it holds the new content
  // (the callers hold no lock the main thread could need).
  r.copy_text = [&d](std::string_view text) -> Result<void> {
    return on_clipboard(d, [&d, text = std::string(text)]() -> Result<void> {
      transfer::set_text(text);
      d.clipboard_used = true;
      return {};
    });
  };
  r.copy_image = [&d](const library::Image& image) -> Result<void> {
    library::Image rgba = library::to_rgba8(image);
    if (rgba.width == 0 || rgba.height == 0) return fail("The image is empty");
    return on_clipboard(d, [&d, rgba = std::move(rgba)]() -> Result<void> {
      TRY(transfer::set_image(rgba));
      d.clipboard_used = true;
      return {};
    });
  };
  r.begin_file_drag = [&d](std::string_view label, const std::string& path, const std::string& png) {
    return begin_file_drag(d, label, path, png);
  };
  return r;
}

Shell::Files make_files(Desktop& d) {
  Shell::Files r;
  r.trash = [&d](const item_files::Reached& file) { return trash::move_to_trash(d.env, file); };
  r.open_path = [&d](const std::string& path) { return actions::open_path(d.env, path); };
  r.reveal_path = [&d](const std::string& path) { return actions::reveal_path(d.env, path); };
  r.open_in_browser = [&d](std::string_view address) { return opener::open_address(d.env, address); };
  return r;
}

Shell::Session make_session(Desktop& d) {
  Shell::Session r;
  r.notify = [&d](std::string_view title, std::string_view body) {
    if (d.notifier) notifier::post(*d.notifier, title, body);
  };
  // Key grabs are the main thread's; a call from elsewhere waits for it there.
  r.register_shortcut = [&d](std::string_view text, std::function<void()> on_press) {
    return on_main_and_wait<Result<void>>(d, [text = std::string(text), on_press = std::move(on_press)]() mutable {
      return global_keys::register_shortcut(text, std::move(on_press));
    });
  };
  r.unregister_shortcut = [&d](std::string_view text) {
    return on_main_and_wait<Result<void>>(
        d, [text = std::string(text)] { return global_keys::unregister_shortcut(text); });
  };
  r.shortcut_registered = [](std::string_view text) { return global_keys::registered(text); };
  r.set_launch_at_login = [&d](bool enabled) -> Result<void> {
    // The installed application's `current` link, so an update does not leave the entry pointing
    // at a version folder that is gone.
    return autostart::set_enabled(enabled, d.env, updates::relaunch_program(d.updates));
  };
  return r;
}

Shell::Process make_process(Desktop& d) {
  Shell::Process r;
  r.run_on_main = [](std::function<void()> work) { post(std::move(work)); };
  r.exit = [&d](int code) {
    post([&d, code] {
      d.exit_code = code;
      g_application_quit(G_APPLICATION(d.application));
    });
  };
  r.restart = [&d] {
    post([&d] {
      d.exit_code = 0;
      d.restart = true;
      g_application_quit(G_APPLICATION(d.application));
    });
  };
  return r;
}

Shell make_shell(Desktop& d) {
  Shell s{.windows = make_windows(d),
          .transfer = make_transfer(d),
          .files = make_files(d),
          .session = make_session(d),
          .actions = {},
          .process = make_process(d)};
  // The item actions and the region capture are the desktop's own, over the records above.
  actions::compose(s);
  capture::compose(s);
  return s;
}

}  // namespace tavrine::desktop
