// The application context and the start-up thread that builds it.
#include "app/desktop/context.hpp"

#include <pthread.h>

#include <exception>

#include "engine/sys/files.hpp"
#include "ui/page.hpp"

namespace tavrine::context {

namespace {

constexpr size_t kStackSize = 8 * 1024 * 1024;

// Lives on the stack of build_on_thread: the new thread fills it and the caller reads it only
// after the join, so it needs no lock.
struct Job {
  std::optional<Context> context;
  std::string failure;
};

// An exception leaving a thread's start function would end the process, so both handlers turn it
// into text; `context` then stays empty, which marks the failure.
void* run_job(void* arg) {
  auto* job = static_cast<Job*>(arg);
  try {
    job->context = build();
  } catch (const std::exception& e) {
    job->failure = e.what();
  } catch (...) {
    job->failure = "unknown failure";
  }
  return nullptr;
}

}  // namespace

Context build() {
  Context c;
  c.product_name = "Tavrine";
  c.version = kVersion;
  c.identifier = kIdentifier;

  WindowDefinition main;
  // The shell compares against this label, for example when deciding whether closing the window
  // may quit.
  main.label = "main";
  main.title = "Tavrine";
  main.size = {1240, 820};
  main.min_size = Size{880, 560};
  c.windows.push_back(std::move(main));

  WindowDefinition quick;
  // create_window attaches the handler that hides a window on losing the focus by this label.
  quick.label = "quick";
  quick.title = "Tavrine Search";
  quick.size = {720, 540};
  quick.placement = Placement::Centred;
  quick.resizing = Resizing::Fixed;
  quick.visibility = Visibility::Hidden;
  quick.frame = Frame::None;
  quick.backdrop = Backdrop::Transparent;
  quick.stacking = Stacking::AlwaysOnTop;
  quick.taskbar = Taskbar::Skipped;
  // Many people never use the quick-search window; its page is made when it is first shown and
  // then stays loaded, so only the first showing waits for it.
  quick.page_start = PageStart::OnFirstShow;
  c.windows.push_back(std::move(quick));

  c.content_security_policy = page::content_security_policy();
  c.deep_link_scheme = "tavrine";
  c.update_endpoint = "https://tavrine.app/updates/stable.json";
  return c;
}

Result<Context> build_on_thread() {
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) return fail("unable to create thread with 8MiB stack");
  Job job;
  pthread_t thread;
  // The thread is created only if the stack size was accepted, so it never runs on a default-sized
  // stack.
  bool started =
      pthread_attr_setstacksize(&attr, kStackSize) == 0 && pthread_create(&thread, &attr, run_job, &job) == 0;
  pthread_attr_destroy(&attr);
  if (!started) return fail("unable to create thread with 8MiB stack");
  pthread_setname_np(thread, "tavrine-context");
  // The thread writes to the local `job`, so returning before this join would leave it a dangling
  // pointer.
  pthread_join(thread, nullptr);
  if (!job.context)
    return fail(wrap(Error{job.failure, {}}, "The application context failed during creation: " + job.failure));
  return *std::move(job.context);
}

// An unset, empty or relative XDG_DATA_HOME falls through to HOME: /home/u then gives
// /home/u/.local/share/ plus the identifier.
Result<std::string> data_folder(std::string_view identifier, const sys::Env& env) {
  if (auto xdg = env.var("XDG_DATA_HOME"); xdg && xdg->starts_with('/')) return files::join(*xdg, identifier);
  auto home = env.var("HOME");
  if (!home || !home->starts_with('/')) return fail("Unable to find the home folder: HOME is not set");
  return files::join(files::join(*home, ".local/share"), identifier);
}

// The pointer refers into `context.windows` and is valid only while that vector stays unchanged.
const WindowDefinition* find_window(const Context& context, std::string_view label) {
  for (const auto& w : context.windows)
    if (w.label == label) return &w;
  return nullptr;
}

}  // namespace tavrine::context
