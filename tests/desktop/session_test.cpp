// The GTK, X11 and notification pieces of the desktop against a real X server (the suite runs
// under xvfb-run): key grabs held by another client, a touchpad pinch claimed from a widget, a
// synthesised key press reaching its handler, the monitors and pointer in physical pixels, moving a
// window, the tray host followed on the bus (and a bus that never answers), both shortcuts bound
// through a stand-in for the desktop's GlobalShortcuts portal, the notifier's thread,
// the clipboard read back by another client, and a file drag that starts.
#include <gtk/gtk.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "app/desktop/capture_picker.hpp"
#include "app/desktop/capture_portal.hpp"
#include "app/desktop/global_keys.hpp"
#include "app/desktop/notifier.hpp"
#include "app/desktop/pinch.hpp"
#include "app/desktop/screen.hpp"
#include "app/desktop/session_keys.hpp"
#include "app/desktop/transfer.hpp"
#include "app/desktop/tray.hpp"
#include "engine/sys/process.hpp"
#include "tests/testing.hpp"

// After our headers: Xlib's macros clash with our names.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <gdk/gdkx.h>

namespace tavrine {
namespace {

// Runs the GTK main loop until `done` holds or a generous deadline passes.
template <class F>
bool pump_until(F&& done, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// Another X client on the same display.
struct OtherClient {
  Display* x = XOpenDisplay(nullptr);
  ~OtherClient() {
    if (x) XCloseDisplay(x);
  }
  KeyCode code(const char* keysym) { return XKeysymToKeycode(x, XStringToKeysym(keysym)); }
  // Whether this client could grab the combination (another client's grab makes it fail).
  bool grab(const char* keysym, unsigned modifiers) {
    static bool refused;
    refused = false;
    auto previous = XSetErrorHandler([](Display*, XErrorEvent* e) {
      if (e->error_code == BadAccess) refused = true;
      return 0;
    });
    XGrabKey(x, code(keysym), modifiers, DefaultRootWindow(x), True, GrabModeAsync, GrabModeAsync);
    XSync(x, False);
    XSetErrorHandler(previous);
    return !refused;
  }
  void ungrab(const char* keysym, unsigned modifiers) {
    XUngrabKey(x, code(keysym), modifiers, DefaultRootWindow(x));
    XSync(x, False);
  }
  void press(const std::vector<const char*>& keysyms) {
    for (const char* k : keysyms) XTestFakeKeyEvent(x, code(k), True, 0);
    for (auto it = keysyms.rbegin(); it != keysyms.rend(); ++it) XTestFakeKeyEvent(x, code(*it), False, 0);
    XSync(x, False);
  }
};

struct Session : ::testing::Test {
  static void SetUpTestSuite() { ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "no X display"; }
};

TEST_F(Session, AShortcutAnotherClientHoldsIsRefusedAndNothingOfItStaysGrabbed) {
  OtherClient other;
  ASSERT_TRUE(other.x);
  ASSERT_TRUE(other.grab("space", Mod1Mask | ShiftMask));

  auto refused = global_keys::register_shortcut("Option+Shift+Space", [] {});
  EXPECT_EQ(testing::error_text(refused), "The keys of Option+Shift+Space are held by another application");
  EXPECT_FALSE(global_keys::registered("Option+Shift+Space"));
  // The variants with a lock key that our grab took before it was refused are released again.
  EXPECT_TRUE(other.grab("space", Mod1Mask | ShiftMask | Mod2Mask));
  EXPECT_TRUE(other.grab("space", Mod1Mask | ShiftMask | LockMask));
  other.ungrab("space", AnyModifier);

  EXPECT_EQ(testing::error_text(global_keys::register_shortcut("Option+Shift+Spacebar", [] {})),
            "Alt+Shift+Spacebar is invalid or already used by another app");
}

TEST_F(Session, APressReachesItsHandlerUntilTheShortcutIsReleased) {
  OtherClient other;
  ASSERT_TRUE(other.x);
  int presses = 0;
  ASSERT_OK(global_keys::register_shortcut("Control+Shift+Space", [&] { ++presses; }));
  EXPECT_TRUE(global_keys::registered("Control+Shift+Space"));
  EXPECT_FALSE(other.grab("space", ControlMask | ShiftMask));
  EXPECT_EQ(testing::error_text(global_keys::register_shortcut("ctrl+shift+space", [] {})),
            "ctrl+shift+space is the same keys as Control+Shift+Space");

  other.press({"Control_L", "Shift_L", "space"});
  ASSERT_TRUE(pump_until([&] { return presses == 1; }));

  ASSERT_OK(global_keys::unregister_shortcut("Control+Shift+Space"));
  EXPECT_FALSE(global_keys::registered("Control+Shift+Space"));
  EXPECT_TRUE(other.grab("space", ControlMask | ShiftMask));
  other.ungrab("space", AnyModifier);
  EXPECT_FALSE(global_keys::unregister_shortcut("Control+Shift+Space"));
}

// A drag on a monitor's picker window, in the window's logical points times the monitor's scale,
// picks the picture's pixels under it, whatever the monitors' layout and scales.
TEST(Picker, ADragPicksThePicturesPhysicalPixels) {
  const Monitor retina{0, 0, 2880, 1800, 2};
  const Monitor left{-1920, 200, 1920, 1080, 1};
  const std::vector<Monitor> desk{retina, left};
  // The picture spans both: 4800 x 1800 from (-1920, 0).
  capture_picker::Frame whole = capture_picker::frame(desk, 4800, 1800);
  EXPECT_DOUBLE_EQ(whole.x, -1920);
  EXPECT_DOUBLE_EQ(whole.scale_x, 1);
  struct Case {
    capture_picker::Frame frame;
    Monitor monitor;
    double x0, y0, x1, y1;  // physical pixels within the monitor
    capture::Region region;
  } cases[] = {
      {whole, retina, 200, 100, 600, 400, {2120, 100, 400, 300}},
      {whole, retina, 600, 400, 200, 100, {2120, 100, 400, 300}},  // dragged up and left
      {whole, left, 10, 20, 110, 70, {10, 220, 100, 50}},          // below the other's top
      {whole, left, -50, -50, 30000, 30, {0, 200, 1920, 30}},      // clipped to the monitor
      {capture_picker::frame(desk, 2400, 900), retina, 200, 100, 601, 401, {1060, 50, 201, 151}},  // half size
  };
  for (const Case& c : cases) {
    capture::Region r = capture_picker::region(c.frame, c.monitor, c.x0, c.y0, c.x1, c.y1);
    EXPECT_EQ(std::tie(r.x, r.y, r.width, r.height), std::tie(c.region.x, c.region.y, c.region.width, c.region.height))
        << c.x0 << "," << c.y0 << " " << r.x << "," << r.y << " " << r.width << "x" << r.height;
  }
}

TEST_F(Session, MonitorsPointerAndWindowPositionsInPhysicalPixels) {
  GdkDisplay* display = gdk_display_get_default();
  auto monitors = screen::monitors(display);
  ASSERT_EQ(monitors.size(), 1u);
  GdkRectangle r;
  gdk_monitor_get_geometry(gdk_display_get_monitor(display, 0), &r);
  EXPECT_EQ(monitors[0].width, r.width * monitors[0].scale);

  OtherClient other;
  XWarpPointer(other.x, None, DefaultRootWindow(other.x), 0, 0, 0, 0, 321, 123);
  XSync(other.x, False);
  Point at = ASSERT_OK(screen::pointer(display));
  EXPECT_EQ(at, (Point{321 * monitors[0].scale, 123 * monitors[0].scale}));

  GtkWindow* window = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
  gtk_window_set_default_size(window, 200, 100);
  screen::move(window, Point{400, 300});
  gtk_widget_show(GTK_WIDGET(window));
  EXPECT_TRUE(screen::visible(window));
  int x = 0, y = 0;
  ASSERT_TRUE(pump_until([&] {
    gtk_window_get_position(window, &x, &y);
    return x == 400 / monitors[0].scale && y == 300 / monitors[0].scale;
  })) << x
      << "," << y;
  gtk_widget_destroy(GTK_WIDGET(window));
}

TEST_F(Session, TrayWritesItsIconOnceAndKnowsThereIsNoHost) {
  testing::TempDir dir;
  static const automation::App app;  // outlives the tray, which lives until the process ends
  std::string icon = testing::read_file(testing::source_file("tests/fixtures/images/rgba.png"));
  ASSERT_OK(tray::install_tray(app, icon, dir.path + "/icons"));
  EXPECT_EQ(testing::read_file(dir.path + "/icons/app.tavrine.Tavrine-tray.png"), icon);
  EXPECT_EQ(testing::error_text(tray::install_tray(app, icon, dir.path + "/icons")), "The tray is installed already");
  // The suite's own session bus has no StatusNotifierWatcher.
  EXPECT_FALSE(tray::host_available());
}

TEST_F(Session, TheTrayHostIsFollowedOnTheBusAsItComesAndGoes) {
  // In a process of its own: the suite's tray indicator lives until its process ends, and it tries
  // to register with any owner of the name; the bare owner below exports no watcher object, which
  // the indicator library does not survive (a real tray host exports it).
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        tray::watch_host();
        // Another connection takes and gives up the tray host's name, as a tray host starting
        // after the application and ending before it would.
        GDBusConnection* other =
            g_dbus_connection_new_for_address_sync(g_getenv("DBUS_SESSION_BUS_ADDRESS"),
                                                   GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                                                   nullptr, nullptr, nullptr);
        if (!other) std::_Exit(2);
        guint owner = g_bus_own_name_on_connection(other, "org.kde.StatusNotifierWatcher", G_BUS_NAME_OWNER_FLAGS_NONE,
                                                   nullptr, nullptr, nullptr, nullptr);
        if (!pump_until([] { return tray::host_available(); })) std::_Exit(3);
        g_bus_unown_name(owner);
        if (!pump_until([] { return !tray::host_available(); })) std::_Exit(4);
        g_object_unref(other);
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

// A stand-in for the desktop's GlobalShortcuts portal on a connection of its own: sessions and
// bindings answered through Request objects as the portal does, every binding kept, and presses sent
// as Activated on demand.
struct ShortcutsPortal {
  static constexpr const char* kXml = R"xml(<node><interface name="org.freedesktop.portal.GlobalShortcuts">
    <method name="CreateSession"><arg type="a{sv}" direction="in"/><arg type="o" direction="out"/></method>
    <method name="BindShortcuts"><arg type="o" direction="in"/><arg type="a(sa{sv})" direction="in"/>
      <arg type="s" direction="in"/><arg type="a{sv}" direction="in"/><arg type="o" direction="out"/></method>
    <signal name="Activated"><arg type="o"/><arg type="s"/><arg type="t"/><arg type="a{sv}"/></signal>
    <property name="version" type="u" access="read"/></interface></node>)xml";

  GDBusConnection* bus = nullptr;
  guint owner = 0, object = 0;
  std::string client, session;
  std::vector<std::string> bound;  // "id description trigger", per BindShortcuts in order
  bool owned = false;

  ShortcutsPortal() {
    bus = g_dbus_connection_new_for_address_sync(g_getenv("DBUS_SESSION_BUS_ADDRESS"),
                                                 GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                                      G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                                                 nullptr, nullptr, nullptr);
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kXml, nullptr);
    static const GDBusInterfaceVTable vtable = {on_call, on_property, nullptr, {}};
    object = g_dbus_connection_register_object(bus, "/org/freedesktop/portal/desktop", node->interfaces[0], &vtable,
                                               this, nullptr, nullptr);
    g_dbus_node_info_unref(node);
    owner = g_bus_own_name_on_connection(
        bus, "org.freedesktop.portal.Desktop", G_BUS_NAME_OWNER_FLAGS_NONE,
        [](GDBusConnection*, const gchar*, gpointer self) { static_cast<ShortcutsPortal*>(self)->owned = true; },
        nullptr, this, nullptr);
  }
  ~ShortcutsPortal() {
    g_bus_unown_name(owner);
    g_dbus_connection_unregister_object(bus, object);
    g_object_unref(bus);
  }

  static std::string request_path(const std::string& sender, const char* token, const char* kind = "request") {
    std::string s = sender.substr(1);
    for (char& c : s)
      if (c == '.') c = '_';
    return std::string("/org/freedesktop/portal/desktop/") + kind + "/" + s + "/" + token;
  }

  void respond(const std::string& path, GVariant* results) {
    g_dbus_connection_emit_signal(bus, client.c_str(), path.c_str(), "org.freedesktop.portal.Request", "Response",
                                  g_variant_new("(u@a{sv})", 0u, results), nullptr);
  }

  static GVariant* on_property(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GError**,
                               gpointer) {
    return g_variant_new_uint32(1);
  }

  static void on_call(GDBusConnection*, const gchar* sender, const gchar*, const gchar*, const gchar* method,
                      GVariant* params, GDBusMethodInvocation* call, gpointer data) {
    auto* self = static_cast<ShortcutsPortal*>(data);
    self->client = sender;
    GVariantDict results;
    g_variant_dict_init(&results, nullptr);
    std::string request;
    if (std::string_view(method) == "CreateSession") {
      GVariant* options = g_variant_get_child_value(params, 0);
      const gchar* token = "t";
      const gchar* session_token = "s";
      g_variant_lookup(options, "handle_token", "&s", &token);
      g_variant_lookup(options, "session_handle_token", "&s", &session_token);
      request = request_path(sender, token);
      self->session = request_path(sender, session_token, "session");
      g_variant_dict_insert(&results, "session_handle", "s", self->session.c_str());
      g_variant_unref(options);
    } else {
      const gchar* session = nullptr;
      GVariantIter* shortcuts = nullptr;
      const gchar* parent = nullptr;
      GVariant* options = nullptr;
      g_variant_get(params, "(&oa(sa{sv})&s@a{sv})", &session, &shortcuts, &parent, &options);
      const gchar* id = nullptr;
      GVariant* props = nullptr;
      while (g_variant_iter_loop(shortcuts, "(&s@a{sv})", &id, &props)) {
        const gchar* description = "";
        const gchar* trigger = "";
        g_variant_lookup(props, "description", "&s", &description);
        g_variant_lookup(props, "preferred_trigger", "&s", &trigger);
        self->bound.push_back(std::string(id) + " " + description + " " + trigger);
      }
      g_variant_iter_free(shortcuts);
      const gchar* token = "t";
      g_variant_lookup(options, "handle_token", "&s", &token);
      request = request_path(sender, token);
      g_variant_unref(options);
    }
    g_dbus_method_invocation_return_value(call, g_variant_new("(o)", request.c_str()));
    self->respond(request, g_variant_dict_end(&results));
  }

  void press(const char* id) {
    g_dbus_connection_emit_signal(bus, nullptr, "/org/freedesktop/portal/desktop",
                                  "org.freedesktop.portal.GlobalShortcuts", "Activated",
                                  g_variant_new("(ost@a{sv})", session.c_str(), id, guint64{0},
                                                g_variant_new_array(G_VARIANT_TYPE("{sv}"), nullptr, 0)),
                                  nullptr);
  }
};

// Binds both shortcuts through the stand-in and presses them; the process's exit status says which
// step failed (0: none).
int bind_through_the_portal() {
  ShortcutsPortal portal;
  if (!pump_until([&] { return portal.owned; })) return 2;
  // Asked off the main thread, which answers for the stand-in.
  auto route = std::async(std::launch::async, [] { return session_keys::choose(session_type::Kind::Wayland); });
  if (!pump_until([&] { return route.wait_for(std::chrono::seconds(0)) == std::future_status::ready; })) return 3;
  if (route.get() != session_keys::Route::Portal) return 4;
  int quick = 0;
  int capture = 0;
  // One after the other, as at start: one session binds both.
  if (!session_keys::bind(session_keys::Route::Portal, ShortcutKind::QuickSearch, "Option+Shift+Space", "tavrine",
                          [&quick] { ++quick; }))
    return 5;
  if (!session_keys::bind(session_keys::Route::Portal, ShortcutKind::Capture, "Option+Shift+2", "tavrine",
                          [&capture] { ++capture; }))
    return 6;
  if (!pump_until([] { return session_keys::bound("Option+Shift+Space") && session_keys::bound("Option+Shift+2"); }))
    return 7;
  pump_until([] { return false; }, std::chrono::milliseconds(300));  // any late answer has come
  if (portal.bound != std::vector<std::string>{"quick-search Tavrine Quick Search ALT+SHIFT+space",
                                               "capture Tavrine Capture Region ALT+SHIFT+2"})
    return 8;
  // Another capture shortcut binds both again, in a new session.
  (void)session_keys::bind(session_keys::Route::Portal, ShortcutKind::Capture, "Control+Option+2", "tavrine",
                           [&capture] { ++capture; });
  if (!pump_until([] { return session_keys::bound("Control+Option+2"); })) return 9;
  if (portal.bound.size() != 4 || portal.bound[3] != "capture Tavrine Capture Region CTRL+ALT+2") return 10;
  if (!session_keys::bound("Option+Shift+Space") || session_keys::bound("Option+Shift+2")) return 12;
  portal.press("quick-search");
  portal.press("capture");
  if (!pump_until([&] { return quick == 1 && capture == 1; })) return 11;
  return 0;
}

TEST(ShortcutsPortal, BothShortcutsAreBoundThroughThePortalAndTheirPressesArrive) {
  // In a process of its own: the portal's bindings live as long as the process.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(std::_Exit(bind_through_the_portal()), ::testing::ExitedWithCode(0), "");
}

// A connection of its own to the suite's session bus.
GDBusConnection* other_connection() {
  return g_dbus_connection_new_for_address_sync(g_getenv("DBUS_SESSION_BUS_ADDRESS"),
                                                GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                                     G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                                                nullptr, nullptr, nullptr);
}

// A stand-in for the Screenshot portal that answers every request with `uri`, just after another
// client has answered it first with `forged`.
struct ScreenshotPortal {
  static constexpr const char* kXml = R"xml(<node><interface name="org.freedesktop.portal.Screenshot">
    <method name="Screenshot"><arg type="s" direction="in"/><arg type="a{sv}" direction="in"/>
      <arg type="o" direction="out"/></method></interface></node>)xml";
  GDBusConnection* bus = other_connection();
  GDBusConnection* forger = other_connection();
  guint owner = 0, object = 0;
  bool owned = false;
  std::string uri, forged;
  std::vector<bool> interactive;

  ScreenshotPortal() {
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kXml, nullptr);
    static const GDBusInterfaceVTable vtable = {on_call, nullptr, nullptr, {}};
    object = g_dbus_connection_register_object(bus, "/org/freedesktop/portal/desktop", node->interfaces[0], &vtable,
                                               this, nullptr, nullptr);
    g_dbus_node_info_unref(node);
    owner = g_bus_own_name_on_connection(
        bus, "org.freedesktop.portal.Desktop", G_BUS_NAME_OWNER_FLAGS_NONE,
        [](GDBusConnection*, const gchar*, gpointer self) { static_cast<ScreenshotPortal*>(self)->owned = true; },
        nullptr, this, nullptr);
  }
  ~ScreenshotPortal() {
    g_bus_unown_name(owner);
    g_dbus_connection_unregister_object(bus, object);
    g_object_unref(forger);
    g_object_unref(bus);
  }

  static void answer(GDBusConnection* from, const char* client, const std::string& path, const std::string& uri) {
    GVariantDict results;
    g_variant_dict_init(&results, nullptr);
    g_variant_dict_insert(&results, "uri", "s", uri.c_str());
    g_dbus_connection_emit_signal(from, client, path.c_str(), "org.freedesktop.portal.Request", "Response",
                                  g_variant_new("(u@a{sv})", 0u, g_variant_dict_end(&results)), nullptr);
    g_dbus_connection_flush_sync(from, nullptr, nullptr);
  }

  static void on_call(GDBusConnection*, const gchar* sender, const gchar*, const gchar*, const gchar*, GVariant* params,
                      GDBusMethodInvocation* call, gpointer data) {
    auto* self = static_cast<ScreenshotPortal*>(data);
    GVariant* options = g_variant_get_child_value(params, 1);
    const gchar* token = "t";
    gboolean interactive = FALSE;
    g_variant_lookup(options, "handle_token", "&s", &token);
    g_variant_lookup(options, "interactive", "b", &interactive);
    self->interactive.push_back(interactive);
    std::string client = std::string(sender).substr(1);
    for (char& c : client)
      if (c == '.') c = '_';
    std::string path = std::string("/org/freedesktop/portal/desktop/request/") + client + "/" + token;
    g_variant_unref(options);
    g_dbus_method_invocation_return_value(call, g_variant_new("(o)", path.c_str()));
    answer(self->forger, sender, path, self->forged);
    answer(self->bus, sender, path, self->uri);
  }
};

TEST(ScreenshotPortal, OnlyThePortalsOwnAnswerIsTaken) {
  // In a process of its own: the stand-in owns the portal's name for the whole suite otherwise.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        ScreenshotPortal portal;
        portal.uri = "file:///tmp/Screenshot%20from%20the%20portal.png";
        portal.forged = "file:///home/someone/precious.png";
        if (!pump_until([&] { return portal.owned; })) std::_Exit(2);
        auto shot =
            std::async(std::launch::async, [] { return capture_portal::take(false, std::chrono::milliseconds(5000)); });
        if (!pump_until([&] { return shot.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }))
          std::_Exit(3);
        capture_portal::Shot taken = shot.get();
        if (taken.outcome != capture_portal::Outcome::Taken) std::_Exit(4);
        if (taken.path != "/tmp/Screenshot from the portal.png") std::_Exit(5);
        if (portal.interactive != std::vector<bool>{false}) std::_Exit(6);
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

// A session bus that takes the connection and never says a word: nothing that asks it may wait.
// In a process of its own, whose bus has not been reached yet; a wait is ended by the alarm.
TEST(TrayHost, ABusThatNeverAnswersMeansNoHostAtOnce) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        char folder[] = "/tmp/tavrine-silent-bus-XXXXXX";
        if (!mkdtemp(folder)) std::_Exit(3);
        std::string path = std::string(folder) + "/bus";
        int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un at{};
        at.sun_family = AF_UNIX;
        std::snprintf(at.sun_path, sizeof at.sun_path, "%s", path.c_str());
        if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0 || listen(fd, 8) != 0) std::_Exit(3);
        setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + path).c_str(), 1);
        alarm(5);
        tray::watch_host();
        auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(300);
        while (std::chrono::steady_clock::now() < until) g_main_context_iteration(nullptr, FALSE);
        bool host = tray::host_available();
        unlink(path.c_str());
        rmdir(folder);
        std::_Exit(host ? 1 : 0);
      },
      ::testing::ExitedWithCode(0), "");
}

// What another client reads from the clipboard as `type`, while this process serves it.
std::string read_clipboard(const char* type) {
  auto reading = std::async(std::launch::async, [type] {
    process::Spec spec;
    spec.program = "/usr/bin/xclip";
    spec.args = {"-selection", "clipboard", "-t", type, "-o"};
    spec.output = process::Stream::Pipe;
    auto ran = process::run(spec);
    return ran && ran->succeeded() ? ran->output : std::string("<failed>");
  });
  EXPECT_TRUE(pump_until([&] { return reading.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }));
  return reading.get();
}

std::string png_of(int width, int height) {
  GdkPixbuf* pixbuf = gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, width, height);
  gdk_pixbuf_fill(pixbuf, 0x3366ccff);
  gchar* buffer = nullptr;
  gsize size = 0;
  gdk_pixbuf_save_to_buffer(pixbuf, &buffer, &size, "png", nullptr, nullptr);
  std::string out(buffer, size);
  g_free(buffer);
  g_object_unref(pixbuf);
  return out;
}

TEST_F(Session, AnotherClientReadsCopiedTextAndImages) {
  transfer::set_text("Invoice total \xe2\x82\xac 12");
  EXPECT_EQ(read_clipboard("UTF8_STRING"), "Invoice total \xe2\x82\xac 12");

  library::Image rgba{3, 2, library::Layout::Rgba8, std::vector<uint8_t>(3 * 2 * 4, 200)};
  ASSERT_TRUE(transfer::set_image(rgba));
  std::string png = read_clipboard("image/png");
  ASSERT_GE(png.size(), 24u);
  EXPECT_EQ(png.substr(0, 4), "\x89PNG");
  EXPECT_EQ(png.substr(16, 8), std::string("\0\0\0\x03\0\0\0\x02", 8));
}

TEST_F(Session, AFileDragStartsFromThePressedButton) {
  testing::TempDir dir;
  std::string file = dir.file("Shot.png");
  std::string png = png_of(120, 90);
  testing::write_file(file, png);

  GtkWindow* window = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
  gtk_window_set_default_size(window, 300, 200);
  gtk_widget_show_all(GTK_WIDGET(window));
  ASSERT_TRUE(pump_until([&] { return gtk_widget_get_mapped(GTK_WIDGET(window)); }));
  int x = 0, y = 0;
  gdk_window_get_origin(gtk_widget_get_window(GTK_WIDGET(window)), &x, &y);

  OtherClient other;
  XTestFakeMotionEvent(other.x, -1, x + 50, y + 50, 0);
  XTestFakeButtonEvent(other.x, 1, True, 0);
  XSync(other.x, False);
  pump_until([] { return true; });

  transfer::DragSource source;
  EXPECT_EQ(testing::error_text(transfer::begin_drag(source, window, file, "not a png")), "drag image not found");
  EXPECT_TRUE(transfer::begin_drag(source, window, file, png));
  EXPECT_EQ(source.uri, "file://" + file);

  XTestFakeMotionEvent(other.x, -1, x + 120, y + 90, 0);
  XTestFakeButtonEvent(other.x, 1, False, 0);
  XSync(other.x, False);
  pump_until([] { return true; });
  gtk_widget_destroy(GTK_WIDGET(window));
  if (source.widget) g_object_unref(source.widget);
}

// Sends a touchpad pinch step to `widget`'s window as the X server would deliver it.
void send_pinch(GtkWidget* widget, GdkTouchpadGesturePhase phase, double scale) {
  GdkEvent* event = gdk_event_new(GDK_TOUCHPAD_PINCH);
  event->touchpad_pinch.window = GDK_WINDOW(g_object_ref(gtk_widget_get_window(widget)));
  event->touchpad_pinch.phase = phase;
  event->touchpad_pinch.n_fingers = 2;
  event->touchpad_pinch.x = 40;
  event->touchpad_pinch.y = 40;
  event->touchpad_pinch.scale = scale;
  gdk_event_set_device(event, gdk_seat_get_pointer(gdk_display_get_default_seat(gdk_display_get_default())));
  gtk_main_do_event(event);
  gdk_event_free(event);
}

TEST_F(Session, APinchIsClaimedFromTheWidgetAndReportedStepByStep) {
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 200, 150);
  GtkWidget* box = gtk_event_box_new();
  gtk_container_add(GTK_CONTAINER(window), box);
  gtk_widget_add_events(box, GDK_TOUCHPAD_GESTURE_MASK);
  // What the widget itself would do with a pinch: WebKitGTK magnifies the whole page here.
  std::vector<int> seen_by_widget;
  g_signal_connect(box, "event", G_CALLBACK(+[](GtkWidget*, GdkEvent* e, gpointer seen) {
                     if (e->type == GDK_TOUCHPAD_PINCH)
                       static_cast<std::vector<int>*>(seen)->push_back(e->touchpad_pinch.phase);
                     return FALSE;
                   }),
                   &seen_by_widget);
  std::vector<std::string> steps;
  pinch::forward(box, [&](pinch::Phase phase, double scale) { steps.push_back(pinch::payload(phase, scale)); });
  gtk_widget_show_all(window);
  ASSERT_TRUE(pump_until([&] { return gtk_widget_get_mapped(box); }));

  send_pinch(box, GDK_TOUCHPAD_GESTURE_PHASE_BEGIN, 1.0);
  send_pinch(box, GDK_TOUCHPAD_GESTURE_PHASE_UPDATE, 1.5);
  send_pinch(box, GDK_TOUCHPAD_GESTURE_PHASE_UPDATE, 2.0);
  send_pinch(box, GDK_TOUCHPAD_GESTURE_PHASE_END, 2.0);
  EXPECT_EQ(steps, (std::vector<std::string>{
                       R"({"phase":"begin","scale":1})",
                       R"({"phase":"update","scale":1.5})",
                       R"({"phase":"update","scale":2})",
                       R"({"phase":"end","scale":2})",
                   }));
  // Only the end, after the claim is over, passes on; without a beginning it zooms nothing.
  EXPECT_EQ(seen_by_widget, std::vector<int>{GDK_TOUCHPAD_GESTURE_PHASE_END}) << "the pinch reached the widget too";
  gtk_widget_destroy(window);
}

TEST(Notifier, ShowsOnItsOwnThreadInOrderWithoutBlockingThePoster) {
  std::mutex mutex;
  std::vector<std::string> shown;
  std::thread::id where;
  std::atomic<bool> release{false};
  auto n = notifier::start("Tavrine", [&](const notifier::Note& note) {
    while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(1));  // a slow server
    std::lock_guard lock(mutex);
    where = std::this_thread::get_id();
    shown.push_back(note.title + ": " + note.body);
  });
  ASSERT_TRUE(n);
  notifier::post(*n, "Tavrine", "Indexing paused");
  notifier::post(*n, "Tavrine", "Indexing resumed");  // returns although the first is still showing
  release = true;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < deadline) {
    std::lock_guard lock(mutex);
    if (shown.size() == 2) break;
  }
  std::lock_guard lock(mutex);
  EXPECT_EQ(shown, (std::vector<std::string>{"Tavrine: Indexing paused", "Tavrine: Indexing resumed"}));
  EXPECT_NE(where, std::this_thread::get_id());
}

TEST(Notifier, BodiesAreEscapedOnlyForServersThatReadMarkup) {
  EXPECT_EQ(notifier::body_text("<b>a & b</b>", true), "&lt;b&gt;a &amp; b&lt;/b&gt;");
  EXPECT_EQ(notifier::body_text("<b>a & b</b>", false), "<b>a & b</b>");
}

}  // namespace
}  // namespace tavrine
