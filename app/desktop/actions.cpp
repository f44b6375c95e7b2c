// Item actions: the item's file handed to the desktop, moved to the Trash, or its image or text
// put on the clipboard.
#include "app/desktop/actions.hpp"

#include <gio/gio.h>
#include <sys/stat.h>

#include "app/commands/bulk_cmds.hpp"
#include "app/desktop/opener.hpp"
#include "engine/media/images.hpp"
#include "engine/sys/files.hpp"
#include "engine/sys/process.hpp"
#include "engine/text/layout.hpp"
#include "engine/text/unicode.hpp"

namespace tavrine::actions {

namespace {

enum class Copy { Plain, Markdown };

Result<void> copy_laid_out(const Shell& shell, const SearchItem& item, Copy form,
                           const std::optional<std::string>& selection) {
  float aspect = static_cast<float>(item.width) / static_cast<float>(item.height == 0 ? 1 : item.height);
  std::string text =
      form == Copy::Plain ? layout::to_plain(item.regions, aspect) : layout::to_markdown(item.regions, aspect);
  return shell.transfer.copy_text(copied_text(text, selection));
}

Result<void> copy_image(const Shell& shell, const SearchItem& item) {
  library::Image decoded = TRY(library::decode(item.preview));
  return shell.transfer.copy_image(library::to_rgba8(decoded));
}

// The folder that holds `path`: "/" for a file at the root.
std::string parent_of(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// Whether a file manager owns the bus name or can be started for it.
bool file_manager_present(GDBusConnection* bus) {
  constexpr const char* kName = "org.freedesktop.FileManager1";
  auto ask = [bus](const char* method, GVariant* args) -> GVariant* {
    return g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                       method, args, nullptr, G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr);
  };
  bool found = false;
  if (GVariant* owned = ask("NameHasOwner", g_variant_new("(s)", kName))) {
    gboolean has = FALSE;
    g_variant_get(owned, "(b)", &has);
    g_variant_unref(owned);
    found = has;
  }
  if (found) return true;
  if (GVariant* names = ask("ListActivatableNames", nullptr)) {
    GVariantIter* iter = nullptr;
    g_variant_get(names, "(as)", &iter);
    const char* name = nullptr;
    while (g_variant_iter_loop(iter, "&s", &name))
      if (std::string_view(name) == kName) found = true;
    g_variant_iter_free(iter);
    g_variant_unref(names);
  }
  return found;
}

}  // namespace

std::string copied_text(std::string_view laid_out, const std::optional<std::string>& selection) {
  if (selection) {
    std::string_view trimmed = unicode::trim(*selection);
    if (!trimmed.empty() && laid_out.find(trimmed) != std::string_view::npos) return std::string(trimmed);
  }
  return std::string(laid_out);
}

Result<void> open_path(const sys::Env& env, const std::string& path, std::string_view opener) {
  process::Spec spec;
  spec.program = std::string(opener);
  spec.args = {path};
  spec.output = process::Stream::Inherit;
  spec.errors = process::Stream::Inherit;
  // The opener's outcome is not ours to report; it is only collected so it leaves no zombie.
  return env.start_detached(spec);
}

Result<void> reveal_path(const sys::Env& env, const std::string& path, std::string_view opener) {
  TRY(files::check_path(path));
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (bus && file_manager_present(bus)) {
    char* uri = g_filename_to_uri(path.c_str(), nullptr, nullptr);
    if (uri) {
      const char* uris[] = {uri, nullptr};
      // No reply is awaited: the file manager may take its time to start.
      g_dbus_connection_call(bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
                             "org.freedesktop.FileManager1", "ShowItems", g_variant_new("(^ass)", uris, ""), nullptr,
                             G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr, nullptr);
      g_dbus_connection_flush_sync(bus, nullptr, nullptr);
      g_free(uri);
      g_object_unref(bus);
      return {};
    }
  }
  if (bus) g_object_unref(bus);
  // The opener would start, find nothing to show a folder with and end quietly: the person would
  // see nothing happen.
  if (!tavrine::opener::opens_folders()) return fail("No file manager found to show the file");
  return open_path(env, parent_of(path), opener);
}

Result<void> perform_action(const Shell& shell, Engine& engine, int64_t id, std::string_view action,
                            std::optional<std::string> text) {
  SearchItem item = TRY(engine.database.lock()->item(id));
  if (action == "open") return shell.files.open_path(item.source);
  if (action == "reveal") return shell.files.reveal_path(item.source);
  if (action == "trash") return bulk_cmds::trash_item(engine, shell, id);
  if (action == "copy_image") return copy_image(shell, item);
  if (action == "copy_text") return copy_laid_out(shell, item, Copy::Plain, text);
  if (action == "copy_markdown") return copy_laid_out(shell, item, Copy::Markdown, text);
  return fail("Unknown image action");
}

void compose(Shell& shell) {
  shell.actions.perform_action = [base = shell](Engine& engine, int64_t id, std::string_view action,
                                                std::optional<std::string> text) {
    return perform_action(base, engine, id, action, std::move(text));
  };
}

}  // namespace tavrine::actions
