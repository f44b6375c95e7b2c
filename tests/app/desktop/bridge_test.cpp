// The page bridge's rules: addresses and grants, media types, the sender rule, bodies and
// answers, the page's files, and the scripts run in the pages (checked by running them).
#include "app/desktop/bridge.hpp"

#include <jsc/jsc.h>

#include <map>

#include "app/desktop/appearance.hpp"
#include "tests/support/fake_env.hpp"
#include "tests/testing.hpp"
#include "ui/page.hpp"

namespace tavrine {
namespace {

using testing::error_text;

TEST(Bridge, DecodesAddressesOfEachScheme) {
  // At most one of the three columns is set in a row. Scheme and host ignore case, and the query
  // and fragment are cut off. A broken escape or an encoded zero byte makes the whole address
  // invalid, since a zero would end the path early in a C call.
  struct Case {
    std::string_view uri;
    std::optional<std::string> asset, page, command;
  } cases[] = {
      {"asset://localhost/home/me/shot.png", "/home/me/shot.png", {}, {}},
      {"asset://localhost/home/me/My%20Shots/a%2Bb%25.png", "/home/me/My Shots/a+b%.png", {}, {}},
      {"asset://localhost/home/me/%C3%BC.png?size=2#top", "/home/me/ü.png", {}, {}},
      {"ASSET://LOCALHOST/a.png", "/a.png", {}, {}},
      // The encoded-slash form is not an address of the file: its path begins with "//".
      {"asset://localhost/%2Fhome/me/shot.png", "//home/me/shot.png", {}, {}},
      {"asset://localhost/a%00b.png", {}, {}, {}},
      {"asset://localhost/a%zz.png", {}, {}, {}},
      {"asset://localhost/a%2", {}, {}, {}},
      {"asset://localhost/", {}, {}, {}},
      {"asset://localhost", {}, {}, {}},
      {"asset://evil/home/me/shot.png", {}, {}, {}},
      {"asset://localhost:80/a.png", {}, {}, {}},
      {"asset://me@localhost/a.png", {}, {}, {}},
      {"asset:/localhost/a.png", {}, {}, {}},
      {"tavrine-page://localhost/", {}, "/index.html", {}},
      {"tavrine-page://localhost", {}, "/index.html", {}},
      {"tavrine-page://localhost/assets/index-1.js?v=2#x", {}, "/assets/index-1.js", {}},
      {"tavrine-page://elsewhere/index.html", {}, {}, {}},
      {"ipc://localhost/status", {}, {}, "status"},
      {"ipc://localhost/sta%74us", {}, {}, "status"},
      {"ipc://localhost/Status%20", {}, {}, "Status "},
      {"ipc://localhost/", {}, {}, ""},
      {"ipc://elsewhere/status", {}, {}, {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(bridge::asset_file(c.uri), c.asset) << c.uri;
    EXPECT_EQ(bridge::page_path(c.uri), c.page) << c.uri;
    EXPECT_EQ(bridge::command_name(c.uri), c.command) << c.uri;
  }
}

TEST(Bridge, AssetAddressesRoundTripEveryByteOfAPath) {
  // File names on Linux are bytes, not text, so the last path holds control characters and a byte
  // that is not valid UTF-8.
  for (std::string path : std::vector<std::string>{"/home/me/shot.png", "/home/me/ü ñ/#?%&+=;.png",
                                                   "/tmp/a\"b'<c>\\d.png", std::string("/tmp/\x01\x7f\xff.png")}) {
    std::string address = bridge::asset_address(path);
    // These characters would end the path part of the address or break out of a quoted attribute
    // in the page.
    EXPECT_EQ(address.find_first_of(" #?\"'<>\\"), std::string::npos) << address;
    EXPECT_EQ(bridge::asset_file(address), path) << address;
  }
  // Slashes stay as they are, so the address keeps the path's shape; letters, digits and the marks
  // "-", "_", "." and "~" need no escape either.
  EXPECT_EQ(bridge::asset_address("/a b/c~d_e-f.g"), "asset://localhost/a%20b/c~d_e-f.g");
}

// Only the exact query parameter asks for the half-size copy; the file named stays the same.
TEST(Bridge, AnAssetAddressMayAskForTheHalfSizeCopy) {
  // The parameter may stand anywhere in the query but must match as a whole: "size=halfway" asks
  // for the full size, and so does "size=half" in the fragment or in a file name.
  const std::pair<std::string_view, bridge::AssetSize> cases[] = {
      {"asset://localhost/d/thumbnails/a.jpg", bridge::AssetSize::Full},
      {"asset://localhost/d/thumbnails/a.jpg?size=half", bridge::AssetSize::Half},
      {"asset://localhost/d/thumbnails/a.jpg?v=1&size=half#x", bridge::AssetSize::Half},
      {"asset://localhost/d/thumbnails/a.jpg?size=halfway", bridge::AssetSize::Full},
      {"asset://localhost/d/thumbnails/a.jpg?size=full", bridge::AssetSize::Full},
      {"asset://localhost/d/thumbnails/a.jpg#size=half", bridge::AssetSize::Full},
      {"asset://localhost/d/size=half.jpg", bridge::AssetSize::Full},
  };
  for (const auto& [uri, size] : cases) {
    EXPECT_EQ(bridge::asset_size(uri), size) << uri;
    // One row names another file, one that has "size=half" in its own name; the query and the
    // fragment do not change which file is meant in the others.
    EXPECT_EQ(bridge::asset_file(uri),
              uri.starts_with("asset://localhost/d/size") ? "/d/size=half.jpg" : "/d/thumbnails/a.jpg")
        << uri;
  }
}

TEST(Bridge, OnlyExactlyGrantedFilesAreServed) {
  bridge::Grants grants;
  // An empty set grants nothing, so access starts out closed.
  EXPECT_FALSE(bridge::granted(grants, "/home/me/shot.png"));
  bridge::grant(grants, "/home/me/shot.png");
  bridge::grant(grants, "/home/me/My Shots/b.png");
  // Grants hold plain paths, so an address has to be decoded before it is compared: "My%20Shots"
  // matches the grant for "My Shots".
  for (std::string_view uri : {"asset://localhost/home/me/shot.png", "asset://localhost/home/me/My%20Shots/b.png"}) {
    auto file = bridge::asset_file(uri);
    ASSERT_TRUE(file) << uri;
    EXPECT_TRUE(bridge::granted(grants, *file)) << uri;
  }
  // Several of these could lead to a granted file on disk, for example by way of "./" or a doubled
  // slash, yet they are refused: paths are compared as strings and not normalised first.
  for (std::string_view uri : {"asset://localhost/home/me/./shot.png", "asset://localhost/home/me/shot.png/",
                               "asset://localhost/home/me/", "asset://localhost/home/me/Shot.png",
                               "asset://localhost/home//me/shot.png", "asset://localhost/home/me/other/../shot.png",
                               "asset://localhost/%2Fhome/me/shot.png", "asset://localhost/etc/passwd"}) {
    auto file = bridge::asset_file(uri);
    // A refusal by the decoder and a missing grant count alike, since neither leads to a served
    // file.
    EXPECT_FALSE(file && bridge::granted(grants, *file)) << uri;
  }
}

TEST(Bridge, MediaTypesByExtension) {
  // The extension is taken from the last dot of the file name, without regard to case. A dot in a
  // folder name does not count, nor does one at the start of the name. SVG and HTML can carry
  // scripts and get the generic type like any unknown extension.
  std::pair<std::string_view, std::string_view> cases[] = {
      {"/a/b.png", "image/png"},
      {"/a/b.PNG", "image/png"},
      {"/a/b.jpg", "image/jpeg"},
      {"/a/b.JPEG", "image/jpeg"},
      {"/a/b.webp", "image/webp"},
      {"/a/b.gif", "image/gif"},
      {"/a/b.tiff", "image/tiff"},
      {"/a/b.heic", "image/heic"},
      {"/a/b.svg", "application/octet-stream"},
      {"/a/b.html", "application/octet-stream"},
      {"/a/png", "application/octet-stream"},
      {"/a.png/b", "application/octet-stream"},
      {"/a/.png", "application/octet-stream"},
      {"/a/b.png.partial", "application/octet-stream"},
  };
  for (const auto& [path, type] : cases) EXPECT_EQ(bridge::mime_for(path), type) << path;
}

TEST(Bridge, OnlyOurPageInOurWindowsMayCallCommands) {
  // Three things must hold together: the origin equals the page's origin exactly, the caller has a
  // window label, and the window shows our page. The refused rows each break one of them while the
  // others hold.
  struct Case {
    std::optional<std::string_view> origin;
    std::optional<std::string> label;
    std::string uri;
    std::string expected;  // the label, or "refused"
  } cases[] = {
      {"tavrine-page://localhost", "main", "tavrine-page://localhost/index.html", "main"},
      {"tavrine-page://localhost", "quick", "tavrine-page://localhost/", "quick"},
      {"tavrine-page://localhost", "editor", "tavrine-page://localhost/index.html#editor", "editor"},
      {{}, "main", "tavrine-page://localhost/index.html", "refused"},
      {"null", "main", "tavrine-page://localhost/index.html", "refused"},
      {"", "main", "tavrine-page://localhost/index.html", "refused"},
      {"tavrine-page://localhost/", "main", "tavrine-page://localhost/index.html", "refused"},
      {"TAVRINE-PAGE://localhost", "main", "tavrine-page://localhost/index.html", "refused"},
      {"tavrine-page://localhost.evil", "main", "tavrine-page://localhost/index.html", "refused"},
      {"http://ipc.localhost", "main", "tavrine-page://localhost/index.html", "refused"},
      {"https://example.com", "main", "tavrine-page://localhost/index.html", "refused"},
      {"tavrine-page://localhost", {}, "tavrine-page://localhost/index.html", "refused"},
      {"tavrine-page://localhost", "main", "https://example.com/", "refused"},
      {"tavrine-page://localhost", "main", "about:blank", "refused"},
      {"tavrine-page://localhost", "main", "", "refused"},
  };
  for (const auto& c : cases) {
    // Unlike the decoders above, the origin is compared letter by letter, so a trailing slash or
    // capitals are enough for a refusal.
    auto label = bridge::sender_label(c.origin, bridge::Caller{c.label, c.uri});
    EXPECT_EQ(label ? *label : std::string("refused"), c.expected) << c.origin.value_or("<none>") << " " << c.uri;
    if (!label) {
      // The message is the same whichever condition failed, so it does not tell the caller which
      // one to change.
      EXPECT_EQ(err_text(label.error()), "Commands are accepted only from Tavrine's own page");
    }
  }
}

TEST(Bridge, ReadsJsonOrRawBodiesByContentType) {
  // The media type is compared without its parameters, surrounding blanks or case. A blank JSON
  // body is read as "{}", so commands without arguments need not send one. Without a type, an
  // empty body counts as JSON and a filled one as raw bytes.
  struct Case {
    std::optional<std::string_view> type;
    std::string bytes;
    bool json;
    std::string body;
  } cases[] = {
      {"application/json", R"({"id":1})", true, R"({"id":1})"},
      {"application/json; charset=utf-8", "", true, "{}"},
      {" Application/JSON ;x=y", " ", true, "{}"},
      {{}, "", true, "{}"},
      {"application/octet-stream", "\x89PNG", false, "\x89PNG"},
      {"application/octet-stream", "", false, ""},
      {"text/plain", "{}", false, "{}"},
      {"application/jsonx", "{}", false, "{}"},
      {{}, "bytes", false, "bytes"},
  };
  for (const auto& c : cases) {
    commands::Body body = bridge::read_body(c.type, c.bytes);
    if (c.json) {
      // std::get throws on the wrong alternative, so the kind is asserted first; this also names
      // the failing type in the output.
      ASSERT_TRUE(std::holds_alternative<commands::JsonBody>(body)) << c.type.value_or("<none>");
      EXPECT_EQ(std::get<commands::JsonBody>(body).text, c.body);
    } else {
      ASSERT_TRUE(std::holds_alternative<commands::RawBody>(body)) << c.type.value_or("<none>");
      EXPECT_EQ(std::get<commands::RawBody>(body).bytes, c.body);
    }
  }
}

TEST(Bridge, FolderDialogTitleAndAnswer) {
  // A title that is absent, empty or not a string falls back to the default, so {"title":7} still
  // opens a dialog. A body that is not a JSON object is refused, and so is a raw body, even if its
  // bytes would parse.
  struct Case {
    commands::Body body;
    std::optional<std::string> title;  // none: refused
  } cases[] = {
      {commands::JsonBody{R"({"title":"Add Folder"})"}, "Add Folder"},
      {commands::JsonBody{"{}"}, std::string(bridge::kDefaultFolderTitle)},
      {commands::JsonBody{R"({"title":""})"}, std::string(bridge::kDefaultFolderTitle)},
      {commands::JsonBody{R"({"title":7})"}, std::string(bridge::kDefaultFolderTitle)},
      {commands::JsonBody{"[]"}, std::nullopt},
      {commands::JsonBody{"{"}, std::nullopt},
      {commands::RawBody{"{}"}, std::nullopt},
  };
  for (const auto& c : cases) {
    auto title = bridge::folder_title(c.body);
    if (c.title)
      EXPECT_EQ(title.value_or("<refused>"), *c.title);
    else
      EXPECT_FALSE(title);
  }
  // No chosen folder is an ordinary answer, null, and not an error.
  EXPECT_EQ(bridge::chosen_folder(std::nullopt), "null");
  // A path is JSON data, whatever its bytes.
  EXPECT_EQ(bridge::chosen_folder("/home/a \"b\"\\c"), R"("/home/a \"b\"\\c")");
}

std::string header(const bridge::Response& r, std::string_view name) {
  for (const auto& [n, v] : r.headers)
    if (n == name) return v;
  return "<none>";
}

TEST(Bridge, AnswersCarryTheirTypeStatusAndThePagesOrigin) {
  // The two JSON rows pass their text through unchanged. The bytes row gives its length of 5
  // explicitly, because the data ends in a zero byte that would otherwise be taken for the end of
  // the string.
  struct Case {
    commands::Answer answer;
    int status;
    std::string type;
    std::string body;
  } cases[] = {
      {commands::JsonAnswer{R"({"indexed":1})"}, 200, "application/json", R"({"indexed":1})"},
      {commands::JsonAnswer{"null"}, 200, "application/json", "null"},
      {commands::BytesAnswer{std::string("\x89PNG\0", 5)}, 200, "application/octet-stream",
       std::string("\x89PNG\0", 5)},
      {commands::ErrorAnswer{"Command x not found"}, 400, "text/plain; charset=utf-8", "Command x not found"},
  };
  for (const auto& c : cases) {
    bridge::Response r = bridge::command_response(c.answer);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.content_type, c.type);
    EXPECT_EQ(r.body, c.body);
    // The page and the command addresses have different origins, so the browser engine lets the
    // page read an answer only when this header names the page's origin.
    EXPECT_EQ(header(r, "Access-Control-Allow-Origin"), "tavrine-page://localhost");
  }
  bridge::Response refused = bridge::refusal(403, "no");
  EXPECT_EQ(refused.status, 403);
  // A refusal carries the header too; without it the page would see a general network failure
  // instead of the status and the reason.
  EXPECT_EQ(header(refused, "Access-Control-Allow-Origin"), "tavrine-page://localhost");
}

TEST(Bridge, ServesThePageWithItsPolicyAndTheEntryForUnknownPaths) {
  std::string csp = page::content_security_policy();
  // This answer is the yardstick for the unknown paths below, whose bodies must equal it.
  bridge::Response entry = ASSERT_OK(bridge::page_response("/index.html", csp));
  EXPECT_EQ(entry.status, 200);
  EXPECT_TRUE(entry.content_type.starts_with("text/html"));
  EXPECT_EQ(header(entry, "Content-Security-Policy"), csp);
  // A browser compares a script with the hashes in the policy it received, so the script's hash
  // has to be part of this same text.
  EXPECT_NE(csp.find(page::script_hash()), std::string::npos);

  // These match no file of the page, so they get the entry, which lets the page handle its own
  // routes. The path with ".." gets it as well and does not reach a file on disk.
  for (std::string_view unknown : {"/missing", "/settings/general", "/assets/", "/../../etc/passwd"}) {
    bridge::Response r = ASSERT_OK(bridge::page_response(unknown, csp));
    EXPECT_EQ(r.body, entry.body) << unknown;
    EXPECT_EQ(header(r, "Content-Security-Policy"), csp) << unknown;
  }

  size_t scripts = 0;
  for (const page::File& f : page::files()) {
    bridge::Response r = ASSERT_OK(bridge::page_response(f.path, csp));
    // Comparing sizes shows that a listed file is served as itself; the fallback to the entry
    // would also answer with success.
    EXPECT_EQ(r.body.size(), f.size) << f.path;
    if (f.path.ends_with(".js")) {
      ++scripts;
      EXPECT_EQ(r.content_type, "text/javascript") << f.path;
      // The policy belongs to the document that loads the script, so a script's own answer goes
      // out without one.
      EXPECT_EQ(header(r, "Content-Security-Policy"), "<none>") << f.path;
    }
  }
  // If no script were listed, the checks in the loop would pass without having run.
  EXPECT_GE(scripts, 1u);
}

TEST(Bridge, WindowsStayOnTheirPage) {
  // Being able to load something is not the same as being able to go there: asset and ipc
  // addresses are refused as destinations although the page uses them. The blank page is allowed
  // here, but the sender rule above accepts no commands from it.
  std::pair<std::string_view, bool> cases[] = {
      {"tavrine-page://localhost/index.html", true},
      {"tavrine-page://localhost/", true},
      {"about:blank", true},
      {"tavrine-page://elsewhere/index.html", false},
      {"https://tavrine.app/", false},
      {"file:///home/me/shot.png", false},
      {"asset://localhost/home/me/shot.png", false},
      {"ipc://localhost/status", false},
      {"javascript:alert(1)", false},
      {"data:text/html,<b>x</b>", false},
      {"", false},
  };
  for (const auto& [uri, allowed] : cases) EXPECT_EQ(bridge::may_navigate(uri), allowed) << uri;
}

// ---- the scripts, run in JavaScriptCore ----

struct Js {
  // The context belongs to this object and keeps its global variables between calls to run, so a
  // test can define something in one script and read it in the next.
  JSCContext* context = jsc_context_new();
  ~Js() { g_object_unref(context); }

  // The value of the script as JSON text, or "throws: <message>".
  std::string run(std::string_view script) {
    // The length is passed along, so the script's text need not end in a zero byte.
    JSCValue* value = jsc_context_evaluate(context, script.data(), static_cast<gssize>(script.size()));
    std::string out;
    if (JSCException* e = jsc_context_get_exception(context)) {
      out = std::string("throws: ") + jsc_exception_get_message(e);
      // An exception stays in the context until it is cleared, so the next run would report this
      // one again.
      jsc_context_clear_exception(context);
    } else {
      char* json = jsc_value_to_json(value, 0);
      // A value with no JSON form, such as undefined, gives a null pointer, which is turned into
      // the word "undefined".
      out = json ? json : "undefined";
      g_free(json);
    }
    // The evaluated value is a new reference that the caller has to release, and this happens on
    // both paths.
    g_object_unref(value);
    return out;
  }
};

TEST(Bridge, TheInternalsObjectNamesTheWindowAndThePlatform) {
  Js js;
  // A bare context has no window object, which the bridge's scripts rely on, so the global object
  // is given that name first.
  js.run("var window = globalThis;");
  js.run(bridge::internals_script("quick"));
  EXPECT_EQ(js.run("window.__TAVRINE__"), R"({"label":"quick","platform":"linux"})");
  // The object tells the page where it runs but offers no call function of its own.
  EXPECT_EQ(js.run("'invoke' in window.__TAVRINE__"), "false");
}

TEST(Bridge, EventsReachDispatchExactlyWhateverTheirNameAndPayload) {
  Js js;
  // Events are collected in a global list, so a later script can look at exactly what arrived.
  js.run("var window = globalThis; var got = [];");
  js.run(bridge::internals_script("main"));
  // Before the page has installed its dispatcher, an event is dropped without an error.
  EXPECT_EQ(js.run(ASSERT_OK(bridge::event_script("indexing-progress", "null"))), "undefined");
  js.run("window.__TAVRINE__.dispatch = (name, payload) => { got.push([name, payload]); }");

  // Some names and payloads try to close the string and the call around them, and must arrive as
  // plain data. The last two rows show normal conversions: -0 and 1e3 are read as the numbers 0
  // and 1000, and a byte that is not UTF-8 becomes the replacement character. The raw strings with
  // "x" as delimiter are needed where the text itself contains a closing parenthesis followed by a
  // quote.
  struct Case {
    std::string name;
    std::string payload;
    std::string received;  // JSON of [name, payload] as the page got it
  } cases[] = {
      {"indexing-progress", R"({"indexed":3,"pending":0})", R"(["indexing-progress",{"indexed":3,"pending":0}])"},
      {"library-changed", "null", R"(["library-changed",null])"},
      {R"x("),globalThis.pwned=1,(")x", R"("\");globalThis.pwned=1;//")",
       R"x(["\"),globalThis.pwned=1,(\"","\");globalThis.pwned=1;//"])x"},
      {"</script><script>x()</script>", R"(["a\u2028b","\u0000"])",
       "[\"</script><script>x()</script>\",[\"a\u2028b\",\"\\u0000\"]]"},
      {"line\nbreak\\", " [1, 2.5, -0, 1e3] ", R"(["line\nbreak\\",[1,2.5,0,1000]])"},
      {std::string("bad\xff"), "true", R"(["bad�",true])"},
  };
  for (const auto& c : cases) {
    // The list is emptied for each case, so a length of one means that this event was dispatched
    // once.
    js.run("got = [];");
    std::string script = ASSERT_OK(bridge::event_script(c.name, c.payload));
    EXPECT_EQ(js.run(script), "undefined") << script;
    EXPECT_EQ(js.run("got.length"), "1") << script;
    EXPECT_EQ(js.run("got[0]"), c.received) << script;
  }
  // The hostile names and payloads above assign this variable, so it would exist if one of them
  // had run as code.
  EXPECT_EQ(js.run("typeof globalThis.pwned"), R"("undefined")");

  // A payload that is not one JSON value is refused before any script is made.
  for (std::string_view payload :
       {"1);globalThis.pwned=1;(1", "alert(1)", R"({"a":1}//)", "", "undefined", "{'a':1}", "[1,]", "1 2"}) {
    // The list covers text that JavaScript accepts but JSON does not, such as single quotes, a
    // trailing comma or a comment, and also two values in a row and an empty payload.
    EXPECT_FALSE(bridge::event_script("x", payload)) << payload;
  }
}

TEST(Bridge, EventsWaitInOrderForAPageThatDoesNotListenYet) {
  bridge::EventQueue queue;
  // An empty result means that the script was kept. Once the page listens, the same call hands the
  // script back to be run at once.
  for (int k = 0; k < 3; ++k) EXPECT_FALSE(bridge::deliver_or_keep(queue, "library-changed", "e" + std::to_string(k)));
  EXPECT_EQ(bridge::start_listening(queue), (std::vector<std::string>{"e0", "e1", "e2"}));
  EXPECT_EQ(bridge::deliver_or_keep(queue, "library-changed", "now"), "now");
  // The waiting scripts were handed over by the first call, so asking again must not deliver them
  // twice.
  EXPECT_TRUE(bridge::start_listening(queue).empty());

  // A page loading again waits for its own word; past the bound the oldest events give way.
  bridge::page_loading(queue);
  // Five more than the bound are sent, so e0 to e4 are dropped and e5 is the oldest one left.
  size_t sent = bridge::kWaitingEvents + 5;
  for (size_t k = 0; k < sent; ++k)
    EXPECT_FALSE(bridge::deliver_or_keep(queue, "library-changed", "e" + std::to_string(k)));
  std::vector<std::string> kept = bridge::start_listening(queue);
  ASSERT_EQ(kept.size(), bridge::kWaitingEvents);
  EXPECT_EQ(kept.front(), "e5");
  // The newest event is kept, which shows that room is made at the old end and new events are not
  // turned away.
  EXPECT_EQ(kept.back(), "e" + std::to_string(sent - 1));
}

// A stream of progress reports never pushes out an event that sets the page's state (a deep link's
// "focus-search" and "quick-query" while an update downloads): of each progress event only the
// latest waits, where it arrived.
TEST(Bridge, OnlyTheLatestOfEachProgressEventWaits) {
  bridge::EventQueue queue;
  EXPECT_FALSE(bridge::deliver_or_keep(queue, "indexing-progress", "indexing 0"));
  EXPECT_FALSE(bridge::deliver_or_keep(queue, "focus-search", "focus"));
  EXPECT_FALSE(bridge::deliver_or_keep(queue, "quick-query", "query"));
  // Two events per round for three times the bound is six times what the queue can hold, so both
  // state events would be pushed out if progress reports were queued like the rest.
  for (size_t k = 1; k <= 3 * bridge::kWaitingEvents; ++k) {
    EXPECT_FALSE(bridge::deliver_or_keep(queue, "update-progress", "update " + std::to_string(k)));
    EXPECT_FALSE(bridge::deliver_or_keep(queue, "model-download-progress", "models " + std::to_string(k)));
  }
  // This replaces "indexing 0", which arrived before everything else. The new report goes to the
  // end and does not take over the old place.
  EXPECT_FALSE(bridge::deliver_or_keep(queue, "indexing-progress", "indexing 1"));
  std::string last = std::to_string(3 * bridge::kWaitingEvents);
  // The two state events keep their order at the front. The last round sent "update" before
  // "models", and "indexing 1" came after both.
  EXPECT_EQ(bridge::start_listening(queue),
            (std::vector<std::string>{"focus", "query", "update " + last, "models " + last, "indexing 1"}));
}

TEST(Bridge, PreferredLanguagesComeFromTheLocale) {
  // LC_ALL takes precedence over LANG. The encoding and the part after "@" are dropped and the
  // underscore becomes a hyphen, so "sr_RS@latin" gives "sr-RS". The C and POSIX locales name no
  // language and, like an empty environment, give "en-US".
  struct Case {
    std::map<std::string, std::string> env;
    std::vector<std::string> languages;
  } cases[] = {
      {{{"LANG", "de_DE.UTF-8"}}, {"de-DE"}}, {{{"LC_ALL", "fr_CA.UTF-8"}, {"LANG", "de_DE.UTF-8"}}, {"fr-CA"}},
      {{{"LANG", "C"}}, {"en-US"}},           {{{"LANG", "POSIX"}}, {"en-US"}},
      {{{"LC_ALL", "C.UTF-8"}}, {"en-US"}},   {{}, {"en-US"}},
      {{{"LANG", "sr_RS@latin"}}, {"sr-RS"}},
  };
  for (const auto& c : cases) {
    sys::Env env = testing::env_of(c.env);
    EXPECT_EQ(bridge::web_languages(env), c.languages);
  }
}

TEST(Appearance, ThemePreferenceAndTheDesktopsSchemeGiveLightOrDark) {
  using appearance::Appearance;
  using appearance::ColorScheme;
  // A preference for light or dark wins over the desktop. System follows the desktop, and where
  // the desktop states nothing either, the result is light.
  struct Case {
    ThemePreference preference;
    ColorScheme desktop;
    Appearance result;
  } cases[] = {
      {ThemePreference::Light, ColorScheme::Dark, Appearance::Light},
      {ThemePreference::Dark, ColorScheme::Light, Appearance::Dark},
      {ThemePreference::Dark, ColorScheme::NoPreference, Appearance::Dark},
      {ThemePreference::System, ColorScheme::Dark, Appearance::Dark},
      {ThemePreference::System, ColorScheme::Light, Appearance::Light},
      {ThemePreference::System, ColorScheme::NoPreference, Appearance::Light},
  };
  for (const auto& c : cases) EXPECT_EQ(appearance::resolve(c.preference, c.desktop), c.result);

  EXPECT_EQ(appearance::from_portal(1), ColorScheme::Dark);
  EXPECT_EQ(appearance::from_portal(2), ColorScheme::Light);
  EXPECT_EQ(appearance::from_portal(0), ColorScheme::NoPreference);
  // A number outside the known values is treated as no preference, so an unexpected answer from
  // the portal leads to the light default and not to an error.
  EXPECT_EQ(appearance::from_portal(7), ColorScheme::NoPreference);
  EXPECT_EQ(appearance::from_gnome("prefer-dark"), ColorScheme::Dark);
  EXPECT_EQ(appearance::from_gnome("prefer-light"), ColorScheme::Light);
  // GNOME's "default" states no wish for light or dark, so it is kept apart from "prefer-light",
  // even though resolve gives light for both under System.
  EXPECT_EQ(appearance::from_gnome("default"), ColorScheme::NoPreference);
}

}  // namespace
}  // namespace tavrine
