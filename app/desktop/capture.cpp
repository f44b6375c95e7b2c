// The region capture flow and the editor window.
#include "app/desktop/capture.hpp"

#include <sys/stat.h>

#include <system_error>
#include <thread>

#include "app/commands/capture_cmds.hpp"
#include "app/runtime/events.hpp"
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

}  // namespace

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
  auto selected = select_region(flow.tool, path);
  if (!selected) return report(flow.shell, selected.error());
  if (!*selected || !regular_file(path)) return;  // the selection was cancelled
  *flow.engine->pending_capture.lock() = path;
  flow.shell.process.run_on_main([shell = flow.shell, path] { show_editor(shell, path); });
}

void show_editor(const Shell& shell, const std::string& path) {
  if (auto shown = place_editor(shell, path); !shown) report(shell, shown.error());
}

void compose(Shell& shell, std::string tool) {
  shell.actions.start_capture = [base = shell, tool = std::move(tool)](std::shared_ptr<Engine> engine) {
    start(Flow{base, std::move(engine), tool});
  };
}

}  // namespace tavrine::capture
