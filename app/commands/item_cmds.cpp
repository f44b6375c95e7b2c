// The item commands: an action on one item, the newest screenshot's copies, and dragging a file
// out of a window with a small preview under the pointer.
#include <sys/stat.h>
#include <vips/vips.h>

#include <cerrno>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>

#include "app/commands/dispatch.hpp"
#include "engine/media/images.hpp"
#include "engine/media/native.hpp"
#include "engine/sys/paths.hpp"
#include "ui/page.hpp"

namespace tavrine::commands {

namespace {

// Runs commands on single items off the main thread and answers through `respond`. Each command
// gives `async_command` one closure that reads the arguments and another that does the work.
// Copying and similar actions go to the shell's `perform_action`, while a drag first builds a
// small PNG and then has to be started on the main thread. The worker hands that task over and
// blocks on a one-shot channel shared by both threads until an outcome arrives. The channel is
// also filled when the task is destroyed unrun, so the worker is not left waiting.
constexpr std::string_view kClosedChannel = "receiving on a closed channel";

// A one-shot channel: the main-thread drag sends its outcome once; the wait receives it. A sender
// dropped without sending closes the channel.
struct Channel {
  std::mutex mutex;
  std::condition_variable ready;
  // Empty until the first send; guarded by `mutex`, and `receive` waits for it to be filled.
  std::optional<Result<void>> outcome;
};

// The sending end. It shares ownership of the channel, so the channel outlives whichever side
// finishes first. It cannot be copied, because a destroyed copy would close the channel while the
// original could still send.
struct Sender {
  std::shared_ptr<Channel> channel;
  void send(Result<void> outcome) {
    if (!channel) return;
    {
      std::lock_guard lock(channel->mutex);
      // The first outcome wins; a later one is dropped.
      if (!channel->outcome) channel->outcome = std::move(outcome);
    }
    // The receiver may already have returned by now, but this sender's own pointer keeps the
    // condition variable alive for the call.
    channel->ready.notify_all();
    // Letting go here turns any further send into a no-op, including the one made by the
    // destructor.
    channel.reset();
  }
  ~Sender() { send(fail(std::string(kClosedChannel))); }
  Sender(std::shared_ptr<Channel> c) : channel(std::move(c)) {}
  Sender(const Sender&) = delete;
  Sender& operator=(const Sender&) = delete;
};

Result<void> receive(Channel& channel) {
  std::unique_lock lock(channel.mutex);
  // The predicate covers an outcome sent before the wait began, as well as spurious wake-ups.
  channel.ready.wait(lock, [&] { return channel.outcome.has_value(); });
  return std::move(*channel.outcome);
}

// The application icon that the page also serves, for a preview that cannot be made.
Result<std::string> app_icon() {
  const page::File* icon = page::find("/icon.png");
  if (!icon) return fail("The application icon is missing");
  return page::decompress(*icon);
}

Result<std::string> encode_png(const library::Image& rgb) {
  TRY(native::start_vips());
  // vips reads these pixels in place rather than copying them, so `rgb` has to outlive `image`.
  // The three 8-bit bands match what `to_rgb8` produces.
  VipsImage* image = vips_image_new_from_memory(rgb.pixels.data(), rgb.pixels.size(), static_cast<int>(rgb.width),
                                                static_cast<int>(rgb.height), 3, VIPS_FORMAT_UCHAR);
  if (!image) {
    native::forget_vips_error();
    return fail("Unable to encode the drag image");
  }
  native::VipsPtr held(image);
  void* buffer = nullptr;
  size_t size = 0;
  if (vips_pngsave_buffer(image, &buffer, &size, "compression", 3, nullptr) != 0) {
    native::forget_vips_error();
    return fail("Unable to encode the drag image");
  }
  // The buffer belongs to GLib: it is copied into a string and then freed with `g_free`, not
  // `free`.
  std::string out(static_cast<const char*>(buffer), size);
  g_free(buffer);
  return out;
}

bool regular_file(const sys::Env& env, const std::string& path) {
  sys::Stat st = env.stat(path);
  return st && S_ISREG(st->st_mode);
}

}  // namespace

// Scales by the tighter side and keeps the proportions: 1920x1080 in a box of 120 has the ratio
// 0.0625 and gives 120x68. Smaller images are scaled up, so 60x30 becomes 120x60. A side never
// falls below 1, as with 4000x10, which gives 120x1. Width and height must not be zero, since both
// are divisors.
std::pair<uint32_t, uint32_t> fit_within(uint32_t width, uint32_t height, uint32_t box) {
  double ratio = std::min(double(box) / double(width), double(box) / double(height));
  auto side = [ratio](uint32_t v) { return std::max<uint32_t>(1, static_cast<uint32_t>(std::lround(v * ratio))); };
  return {side(width), side(height)};
}

Result<std::string> drag_preview(const std::string& image, uint32_t box) {
  auto decoded = library::decode(image);
  // An image that cannot be decoded costs only the preview, not the drag. The zero check also
  // keeps the divisions in `fit_within` valid.
  if (!decoded || decoded->width == 0 || decoded->height == 0) return app_icon();
  library::Image rgb = library::to_rgb8(*decoded);
  auto [w, h] = fit_within(rgb.width, rgb.height, box);
  return encode_png(library::resize_area(rgb, w, h));
}

// Call this from a worker thread: it blocks until the main thread has run or dropped the task, so
// calling it on the main thread could wait for itself.
Result<void> drag_and_wait(Handler& h, const std::string& window, const std::string& path, std::string png) {
  auto channel = std::make_shared<Channel>();
  auto sender = std::make_shared<Sender>(channel);
  h.shell.process.run_on_main([&h, sender, window, path, png = std::move(png)] {
    sender->send(h.shell.transfer.begin_file_drag(window, path, png));
  });
  // Leaves the queued task as the last owner of the sender. If the task is destroyed without
  // running, the sender's destructor then reports the closed channel; with this reference still
  // held, `receive` would wait forever.
  sender.reset();
  return receive(*channel);
}

void image_action(Handler& h, Request r, Respond respond) {
  async_command<void>(
      h, std::move(respond),
      [&]() -> Args<std::shared_ptr<Engine>, int64_t, std::string, std::optional<std::string>> {
        auto engine = TRY(state(h, r));
        auto id = TRY(arg_i64(r, "id"));
        auto action = TRY(arg_string(r, "action"));
        auto text = TRY(arg_optional_string(r, "text"));
        return std::tuple{engine, id, action, text};
      },
      [&h](std::shared_ptr<Engine> engine, int64_t id, std::string action, std::optional<std::string> text) {
        return h.shell.actions.perform_action(*engine, id, action, text);
      });
}

void drag_image(Handler& h, Request r, Respond respond) {
  async_command<void>(
      h, std::move(respond),
      [&]() -> Args<std::shared_ptr<Engine>, int64_t> {
        auto engine = TRY(state(h, r));
        auto id = TRY(arg_i64(r, "id"));
        return std::tuple{engine, id};
      },
      [&h, window = r.window](std::shared_ptr<Engine> engine, int64_t id) -> Result<void> {
        // The database lock lasts for this statement only, so neither the decoding nor the wait
        // for the drag holds it.
        SearchItem item = TRY(engine->database.lock()->item(id, Database::ItemParts::Card));
        std::string real = TRY(paths::real_path(item.source));
        if (!regular_file(h.options.env, real)) return fail("Image is no longer available");
        std::string png = TRY(drag_preview(item.thumbnail, 120));
        return drag_and_wait(h, window, real, std::move(png));
      });
}

void last_screenshot_action(Handler& h, Request r, Respond respond) {
  async_command<void>(
      h, std::move(respond),
      [&]() -> Args<std::shared_ptr<Engine>, std::string> {
        auto engine = TRY(state(h, r));
        auto action = TRY(arg_string(r, "action"));
        // Checked before the library is asked, so an unknown action gets this answer even when
        // there is no screenshot.
        if (action != "copy_text" && action != "copy_markdown" && action != "copy_image") return fail("Unknown action");
        return std::tuple{engine, action};
      },
      [&h](std::shared_ptr<Engine> engine, std::string action) -> Result<void> {
        // A library that cannot answer has no screenshot to offer either: the answer is the same
        // sentence as the tray's and the deep link's, never the database's own text.
        std::optional<int64_t> id = engine->database.lock()->newest_screenshot().value_or(std::nullopt);
        if (!id) return fail("No screenshots indexed yet");
        return h.shell.actions.perform_action(*engine, *id, action, std::nullopt);
      });
}

}  // namespace tavrine::commands
