/*
 * Serves inference requests over standard input and output, one line for each request and one JSON
 * line for each reply, in order. worker_main sets up the reply descriptor, loads the models once
 * and then loops, passing each line to answer, which parses it and lets work choose the operation.
 * Pictures and rendered PDF pages share analyze, which recognises text, orders it, computes the
 * embedding and picks a category. A request that fails gets an error reply and the loop goes on;
 * failed reads or writes and invalid UTF-8 end the worker.
 */
#include "inference/worker.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <limits>

#include "engine/media/native.hpp"
#include "engine/sys/files.hpp"
#include "engine/text/layout.hpp"
#include "engine/text/unicode.hpp"
#include "inference/ocr.hpp"

namespace tavrine::worker {

namespace {

constexpr uint32_t kPdfWidth = 1600;
constexpr uint32_t kPreviewWidth = 1600;
constexpr uint32_t kPreviewHeight = 6400;
constexpr uint64_t kMaxPages = 200;

using Clock = std::chrono::steady_clock;

// Setting the variable to anything, even an empty value, turns the timing lines on.
bool timing() { return std::getenv("TAVRINE_TIMING") != nullptr; }

void timing_line(const char* stage, Clock::time_point since) {
  if (!timing()) return;
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since).count();
  std::fprintf(stderr, "%s %lld ms\n", stage, static_cast<long long>(ms));
}

float aspect_of(uint32_t width, uint32_t height) {
  // A height of 0 is treated as 1 to avoid dividing by zero.
  return static_cast<float>(width) / static_cast<float>(std::max<uint32_t>(height, 1));
}

ocr::Pixels pixels_of(const library::Image& rgb) {
  // Expects tightly packed RGB, three bytes for each pixel, so a row of 1600 pixels is 4800 bytes
  // long. Widening before the multiplication keeps the row size from overflowing 32 bits.
  return ocr::Pixels{rgb.pixels.data(), rgb.width, rgb.height, size_t{rgb.width} * 3, 3};
}

// Text recognition with one retry; the first failure leaves no trace.
Result<std::vector<TextRegion>> recognize(const ocr::Pixels& pixels, const std::vector<std::string>& languages) {
  auto first = ocr::recognize_once(pixels, languages);
  if (first) return first;
  return ocr::recognize_once(pixels, languages);
}

Result<library::Image> decode_rgb(const std::string& path) { return library::to_rgb8(TRY(library::decode(path))); }

// Fills only the reply fields that belong to the request. An error from any step leaves through
// TRY, and answer turns it into a reply.
Result<WorkerResponse> work(const Inference& inference, const WorkerRequest& request) {
  WorkerResponse reply;
  if (auto* r = std::get_if<request::Image>(&request)) {
    reply.analysis = TRY(analyze(inference, TRY(decode_rgb(r->path))));
  } else if (auto* p = std::get_if<request::PdfPage>(&request)) {
    reply.analysis = TRY(pdf_page(inference, p->path, p->page, p->preview));
  } else if (auto* c = std::get_if<request::PdfPages>(&request)) {
    uint64_t pages = TRY(native::pdf_page_count(c->path));
    // Limits the reported count: a document of 350 pages is announced as 200.
    reply.pages = std::min(pages, kMaxPages);
  } else if (auto* t = std::get_if<request::Text>(&request)) {
    reply.embedding = TRY(inference.text_embedding(t->query));
  } else if (auto* o = std::get_if<request::Ocr>(&request)) {
    library::Image rgb = TRY(decode_rgb(o->path));
    // Recognition order on purpose: the caller wants the lines as read, not re-ordered.
    auto regions = TRY(recognize(pixels_of(rgb), inference.languages));
    float aspect = aspect_of(rgb.width, rgb.height);
    reply.text =
        o->markdown ? layout::to_markdown(std::move(regions), aspect) : layout::to_plain(std::move(regions), aspect);
  } else {
    // The remaining request kind runs recognition on a small white picture of 6144 bytes. The
    // regions are thrown away, so the reply is empty on success and only a failure carries
    // information.
    library::Image white{64, 32, library::Layout::Rgb8, std::vector<uint8_t>(64 * 32 * 3, 255)};
    TRY(recognize(pixels_of(white), inference.languages));
  }
  return reply;
}

// Replies go to a private copy of the original standard output; the descriptor 1 itself is
// pointed at standard error, so a library that prints cannot corrupt the protocol.
Result<int> claim_stdout() {
  // Asks for a descriptor of at least 3, clear of the three standard ones, and has it closed in
  // any program this process executes.
  int replies = ::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
  if (replies < 0) return fail(os_error(errno));
  std::fflush(stdout);
  if (::dup2(STDERR_FILENO, STDOUT_FILENO) < 0) return fail(os_error(errno));
  return replies;
}

}  // namespace

Result<Analysis> analyze(const Inference& inference, library::Image rgb) {
  auto start = Clock::now();
  auto regions = TRY(recognize(pixels_of(rgb), inference.languages));
  timing_line("ocr", start);

  start = Clock::now();
  float aspect = aspect_of(rgb.width, rgb.height);
  // Ordering comes before the plain text is built, because the category is chosen from that text
  // as well as from the embedding.
  regions = layout::order(std::move(regions), aspect);
  timing_line("layout", start);

  start = Clock::now();
  auto embedding =
      TRY(inference.embed(encoders::RgbView{rgb.pixels.data(), rgb.width, rgb.height, size_t{rgb.width} * 3}));
  timing_line("clip", start);

  std::string text = layout::to_plain(regions, aspect);
  std::string category = inference.categorize(embedding, text);
  // The item's size is the file's, also where the decoder had to read it reduced.
  auto [width, height] = library::file_size(rgb);
  return Analysis{width, height, std::move(regions), std::move(embedding), std::move(category)};
}

Result<Analysis> pdf_page(const Inference& inference, const std::string& path, uint64_t page,
                          const std::string& preview) {
  // Pages beyond 32 bits cannot exist; they fail as a missing page would.
  uint32_t number = static_cast<uint32_t>(std::min<uint64_t>(page, std::numeric_limits<uint32_t>::max()));
  library::Image rendered = library::to_rgb8(TRY(native::render_pdf_page(path, number, kPdfWidth)));
  // The preview is written before the analysis, so it can exist even when the request then fails.
  // If it cannot be written, recognition does not start.
  TRY(library::write_thumbnail(rendered, preview, kPreviewWidth, kPreviewHeight));
  return analyze(inference, std::move(rendered));
}

WorkerResponse answer(const Inference& inference, std::string_view line) {
  // The lambda gives TRY a function to return from, so parse errors and inference errors arrive in
  // the same place.
  auto reply = [&]() -> Result<WorkerResponse> {
    WorkerRequest request = TRY(read_text<WorkerRequest>(line));
    return work(inference, request);
  }();
  if (reply) return *std::move(reply);
  WorkerResponse failed;
  failed.error = "Image or query inference failed: " + err_text(reply.error());
  // The kind is set only when it says more than the message does; Other leaves the field at its
  // default.
  if (reply.error().kind != ErrorKind::Other) failed.error_kind = reply.error().kind;
  return failed;
}

Result<void> worker_main(const std::string& model_folder) {
  // Has to come before the models are loaded, so that anything printed during loading already goes
  // to standard error.
  int replies = TRY(claim_stdout());
  files::Fd reply_fd(replies);
  Inference inference = TRY(Inference::create(model_folder, sys::real_env()));

  // Holds bytes that were read but not answered yet. One read may end in the middle of a line or
  // bring several, so input is read only when no complete line is waiting.
  std::string pending;
  char buffer[65536];
  bool eof = false;
  while (true) {
    size_t newline = pending.find('\n');
    if (newline == std::string::npos && !eof) {
      ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
      if (n < 0) {
        if (errno == EINTR) continue;
        return fail(os_error(errno));
      }
      if (n == 0)
        eof = true;
      else
        pending.append(buffer, static_cast<size_t>(n));
      continue;
    }
    if (newline == std::string::npos && pending.empty()) return {};  // end of input
    // After the end of input, leftover text without a newline is answered as a last request:
    // "a\nb" gives the lines "a" and "b". The emptied buffer then ends the loop.
    std::string line = newline == std::string::npos ? std::move(pending) : pending.substr(0, newline);
    pending = newline == std::string::npos ? std::string() : pending.substr(newline + 1);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!unicode::valid_utf8(line)) return fail("stream did not contain valid UTF-8");

    std::string out = to_json(answer(inference, line));
    out += '\n';
    TRY(files::write_all(reply_fd.fd, out.data(), out.size()));
  }
}

}  // namespace tavrine::worker
