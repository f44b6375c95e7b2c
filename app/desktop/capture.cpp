// The region capture flow and the editor window.
#include "app/desktop/capture.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <system_error>
#include <thread>

#include "app/commands/capture_cmds.hpp"
#include "app/runtime/events.hpp"
#include "engine/media/images.hpp"
#include "engine/sys/files.hpp"
#include "engine/sys/process.hpp"
#include "engine/text/json.hpp"

namespace tavrine::capture {

namespace {

void report(const Shell& shell, const Error& e) {
  std::string payload;
  json::put_string(payload, err_text(e));
  (void)shell.windows.emit(kCaptureError, payload);
}

// How long the portal may take: the whole screen at once, though the desktop may first ask the
// person to allow it; its interactive dialog waits for the person.
constexpr auto kPortalWait = std::chrono::minutes(2);
constexpr auto kPortalDialogWait = std::chrono::minutes(10);

bool regular_file(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Runs the tool to its end; none when it could not be started.
Result<bool> select_region(const std::string& tool, const std::string& path) {
  process::Spec spec;
  spec.program = tool;
  spec.args = {"--select", "--hidecursor", "--format", "png", path};
  process::Finished done = TRY(process::run(spec));
  return done.succeeded();
}

Result<void> place_editor(const Shell& shell, const std::string& path) {
  auto [width, height] = TRY(image_size(path));
  std::optional<Monitor> primary;
  if (shell.windows.monitors) {
    std::vector<Monitor> screens = TRY(shell.windows.monitors());
    if (!screens.empty()) primary = screens.front();  // the desktop lists the primary monitor first
  }
  auto [w, h] = editor_size(width, height, primary);
  if (shell.windows.has_window("editor")) {
    TRY(shell.windows.resize_window("editor", w, h));
    if (shell.windows.center_window) TRY(shell.windows.center_window("editor"));
    TRY(shell.windows.emit(kEditorLoad, "null"));
  } else {
    WindowSpec spec;
    spec.label = "editor";
    spec.title = "Tavrine Capture";
    spec.width = w;
    spec.height = h;
    spec.min_width = kEditorMinWidth;
    spec.min_height = kEditorMinHeight;
    spec.placement = WindowPlacement::Centred;
    TRY(shell.windows.create_window(spec));
  }
  TRY(shell.windows.show_window("editor"));
  if (shell.windows.focus_window) TRY(shell.windows.focus_window("editor"));
  return {};
}

// Keeps the capture at `path` unless it is blank, which is deleted and reported. A file that is no
// image goes on to the editor step, which says so.
bool keep_visible(const Shell& shell, const std::string& path) {
  auto visible = has_visible_pixel(path);
  if (!visible || *visible) return true;
  ::unlink(path.c_str());
  report(shell, Error{std::string(kBlankCapture), {}});
  return false;
}

void open_capture(const Flow& flow, const std::string& path) {
  *flow.engine->pending_capture.lock() = path;
  flow.shell.process.run_on_main([shell = flow.shell, path] { show_editor(shell, path); });
}

// Copies the portal's file into the capture's place and deletes that file, the exact one the
// portal named: it lies in the person's own pictures, where nothing else of theirs may go.
Result<void> take_over(const std::string& from, const std::string& to) {
  std::string bytes = TRY_CTX("Unable to read the screenshot", files::read_all(from));
  auto written = files::write_atomic(to, bytes);
  ::unlink(from.c_str());
  TRY_CTX("Unable to keep the screenshot", std::move(written));
  return {};
}

void capture_through_portal(const Flow& flow, const PortalWay& way, const std::string& path) {
  auto take = way.take ? way.take : [](bool interactive) {
    return capture_portal::take(interactive, interactive ? kPortalDialogWait : kPortalWait);
  };
  capture_portal::Shot shot = take(false);
  if (shot.outcome == capture_portal::Outcome::Cancelled) return;
  if (shot.outcome == capture_portal::Outcome::Taken) {
    if (auto kept = take_over(shot.path, path); !kept) return report(flow.shell, kept.error());
    flow.shell.process.run_on_main([flow, way, path] {
      auto picked = way.pick(path, [flow, way, path](std::optional<Region> region) {
        if (!region) {
          ::unlink(path.c_str());
          return;
        }
        if (auto cropped = way.crop(path, *region); !cropped) {
          ::unlink(path.c_str());
          return report(flow.shell, cropped.error());
        }
        if (keep_visible(flow.shell, path)) {
          *flow.engine->pending_capture.lock() = path;
          show_editor(flow.shell, path);
        }
      });
      if (!picked) {
        ::unlink(path.c_str());
        report(flow.shell, picked.error());
      }
    });
    return;
  }
  // Refused or missing: the desktop's own dialog may still take a part of the screen.
  capture_portal::Shot chosen = take(true);
  if (chosen.outcome == capture_portal::Outcome::Cancelled) return;
  if (chosen.outcome == capture_portal::Outcome::Refused)
    return report(flow.shell, Error{"Region capture needs the desktop's screenshot service, and " + chosen.reason +
                                        ". Install xdg-desktop-portal with your desktop's portal backend "
                                        "(xdg-desktop-portal-gnome on GNOME), or allow screenshots in the "
                                        "desktop's privacy settings, then try again.",
                                    {}});
  if (auto kept = take_over(chosen.path, path); !kept) return report(flow.shell, kept.error());
  if (keep_visible(flow.shell, path)) open_capture(flow, path);
}

}  // namespace

Result<bool> has_visible_pixel(const std::string& path) {
  library::Image image = TRY_CTX("Unable to read the capture", library::decode(path));
  library::Image rgba = library::to_rgba8(image);
  for (size_t i = 3; i < rgba.pixels.size(); i += 4)
    if (rgba.pixels[i] != 0) return true;
  return false;
}

void start(Flow flow) {
  try {
    std::thread([flow = std::move(flow)] { capture(flow); }).detach();
  } catch (const std::system_error& e) {
    report(flow.shell, Error{e.what(), {}});
  }
}

void capture(const Flow& flow) {
  flow.engine->warm_index_worker();
  std::string folder = captures_dir(*flow.engine);
  if (auto made = files::create_dirs(folder); !made) return report(flow.shell, made.error());
  std::string path = files::join(folder, "capture-" + std::to_string(now_ms()) + ".png");
  if (flow.portal) return capture_through_portal(flow, *flow.portal, path);
  auto selected = select_region(flow.tool, path);
  if (!selected) return report(flow.shell, selected.error());
  if (!*selected || !regular_file(path)) return;  // the selection was cancelled
  if (keep_visible(flow.shell, path)) open_capture(flow, path);
}

void show_editor(const Shell& shell, const std::string& path) {
  if (auto shown = place_editor(shell, path); !shown) report(shell, shown.error());
}

void compose(Shell& shell, std::string tool) {
  shell.actions.start_capture = [base = shell, tool = std::move(tool)](std::shared_ptr<Engine> engine) {
    start(Flow{base, std::move(engine), tool, std::nullopt});
  };
}

void compose(Shell& shell, PortalWay portal) {
  shell.actions.start_capture = [base = shell, portal = std::move(portal)](std::shared_ptr<Engine> engine) {
    start(Flow{base, std::move(engine), std::string(kCaptureTool), portal});
  };
}

}  // namespace tavrine::capture
