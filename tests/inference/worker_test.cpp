// The worker end to end: the real executable in worker mode with the fixture models.
#include "inference/worker.hpp"

#include <cairo.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>

#include "tests/testing.hpp"

namespace tavrine {
namespace {

// Runs the application's executable as a child process in inference-worker mode and checks it from
// outside, by exit status, standard output and standard error. A test builds request lines as JSON
// text, passes them to the runner in one piece, then splits the captured output and parses each
// reply. Replies are matched to requests by position, so the order of the lines matters. Input
// files are drawn into a temporary folder or taken from the fixtures, and the models come from a
// folder beside the test binary.
struct Outcome {
  int status = -1;
  std::string out;
  std::string err;
};

// Reads until end of file or an error. On a pipe, end of file comes only when every copy of the
// write end is closed, which is why the caller closes its own copies first.
std::string read_fd(int fd) {
  std::string s;
  char buf[65536];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) s.append(buf, static_cast<size_t>(n));
  return s;
}

// Runs the application with the given arguments and environment additions, feeding `input`.
Outcome run(std::vector<std::string> args, std::string_view input, std::vector<std::string> env = {}) {
  std::string exe = testing::test_binary_dir() + "/tavrine";
  int in[2], out[2], err[2];
  if (pipe(in) || pipe(out) || pipe(err)) throw std::runtime_error("pipe");
  pid_t pid = fork();
  if (pid == 0) {
    dup2(in[0], 0);
    dup2(out[1], 1);
    dup2(err[1], 2);
    // The numbered copies 0, 1 and 2 stay open. Closing in[1] here matters most: a child holding
    // the write end of its own input would never see that input end.
    for (int fd : {in[0], in[1], out[0], out[1], err[0], err[1]}) close(fd);
    // putenv keeps the pointer instead of copying the text; the strings in `env` stay alive until
    // execv replaces the process.
    for (auto& e : env) putenv(e.data());
    std::vector<char*> argv{exe.data()};
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    execv(exe.c_str(), argv.data());
    // Reached only when execv fails. _exit skips the exit handlers and buffered output inherited
    // from the test process, and the caller sees status 127.
    _exit(127);
  }
  // The parent drops the child's ends. With out[1] or err[1] still open here, read_fd would wait
  // forever.
  close(in[0]);
  close(out[1]);
  close(err[1]);
  (void)!::write(in[1], input.data(), input.size());
  // Closing the pipe is the end of input, on which the worker finishes.
  close(in[1]);
  Outcome r;
  r.out = read_fd(out[0]);
  r.err = read_fd(err[0]);
  close(out[0]);
  close(err[0]);
  waitpid(pid, &r.status, 0);
  // A child ended by a signal gives -1, which no exit code (0 to 255) can equal.
  r.status = WIFEXITED(r.status) ? WEXITSTATUS(r.status) : -1;
  return r;
}

// Line feeds are dropped and empty lines kept: "a\n\nb\n" gives "a", "" and "b", with no empty
// entry after the last line feed.
std::vector<std::string> lines(const std::string& s) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start < s.size()) {
    size_t nl = s.find('\n', start);
    out.push_back(s.substr(start, nl - start));
    start = nl + 1;
  }
  return out;
}

std::string models() { return testing::test_binary_dir() + "/models"; }
std::string fixture(std::string_view name) { return testing::image_fixture(name); }

// A white page with two lines of black text, written as PNG.
void draw_text_png(const std::string& path) {
  cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_RGB24, 900, 300);
  cairo_t* cr = cairo_create(s);
  // A new cairo image surface starts out all zero, which is black in this format, so without this
  // paint the black text would not show.
  cairo_set_source_rgb(cr, 1, 1, 1);
  cairo_paint(cr);
  cairo_set_source_rgb(cr, 0, 0, 0);
  cairo_select_font_face(cr, "DejaVu Sans", CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_NORMAL);
  cairo_set_font_size(cr, 36);
  cairo_move_to(cr, 40, 90);
  cairo_show_text(cr, "Invoice total amount");
  cairo_move_to(cr, 40, 200);
  cairo_show_text(cr, "Payment received today");
  cairo_destroy(cr);
  cairo_surface_write_to_png(s, path.c_str());
  cairo_surface_destroy(s);
}

TEST(Worker, AnswersEveryRequestType) {
  testing::TempDir dir;
  std::string png = dir.file("page.png");
  draw_text_png(png);
  std::string preview = dir.file("p1-full.jpg");
  // The requests also vary in how their lines end: a plain line feed, a carriage return before it,
  // trailing spaces, and no line feed at all. Each form must still get its reply, hence eight
  // below.
  std::string input = "{\"type\":\"image\",\"path\":\"" + png + "\"}\n" + "{\"type\":\"ocr\",\"path\":\"" + png +
                      "\",\"markdown\":false}\r\n" + "{\"type\":\"ocr\",\"path\":\"" + png +
                      "\",\"markdown\":true}  \n" + "{\"type\":\"text\",\"query\":\"a photo of a cat\"}\n" +
                      "{\"type\":\"pdf_pages\",\"path\":\"" + fixture("many-pages.pdf") + "\"}\n" +
                      "{\"type\":\"pdf_pages\",\"path\":\"" + fixture("four-pages.pdf") + "\"}\n" +
                      "{\"type\":\"pdf_page\",\"path\":\"" + fixture("letter.pdf") + "\",\"page\":1,\"preview\":\"" +
                      preview + "\"}\n" + "{\"type\":\"warm\"}";  // the last line without a line feed
  Outcome r = run({"--inference-worker", models()}, input);
  ASSERT_EQ(r.status, 0) << r.err;
  auto replies = lines(r.out);
  ASSERT_EQ(replies.size(), 8u) << r.out;

  auto image = testing::must(read_text<WorkerResponse>(replies[0]));
  ASSERT_TRUE(image.analysis) << replies[0];
  EXPECT_EQ(image.analysis->width, 900u);
  EXPECT_EQ(image.analysis->height, 300u);
  EXPECT_EQ(image.analysis->embedding.size(), 512u);
  ASSERT_EQ(image.analysis->regions.size(), 2u);
  EXPECT_NE(image.analysis->regions[0].text.find("Invoice"), std::string::npos);
  EXPECT_NE(image.analysis->regions[1].text.find("Payment"), std::string::npos);
  for (const auto& region : image.analysis->regions) {
    // Rectangles are fractions of the page, not pixels. The text starts at x = 40 of 900, about
    // 0.04, so the left edge must lie below 0.2.
    for (float v : region.rect) EXPECT_TRUE(v >= 0 && v <= 1);
    EXPECT_LT(region.rect[0], 0.2f);
  }
  // Regions come from top to bottom: the baselines are at 90 and 200 of 300 pixels.
  EXPECT_LT(image.analysis->regions[0].rect[1], image.analysis->regions[1].rect[1]);

  auto plain = testing::must(read_text<WorkerResponse>(replies[1]));
  ASSERT_TRUE(plain.text);
  EXPECT_NE(plain.text->find("Invoice total amount"), std::string::npos);
  EXPECT_NE(plain.text->find("Payment received today"), std::string::npos);
  EXPECT_TRUE(testing::must(read_text<WorkerResponse>(replies[2])).text);

  auto text = testing::must(read_text<WorkerResponse>(replies[3]));
  ASSERT_TRUE(text.embedding);
  ASSERT_EQ(text.embedding->size(), 512u);
  double norm = 0;
  // Summed in double so that rounding over 512 values stays far below the 1e-4 tolerance; the
  // embedding must have length 1.
  for (float v : *text.embedding) norm += double(v) * v;
  EXPECT_NEAR(std::sqrt(norm), 1.0, 1e-4);

  EXPECT_EQ(testing::must(read_text<WorkerResponse>(replies[4])).pages, 200u);
  EXPECT_EQ(testing::must(read_text<WorkerResponse>(replies[5])).pages, 4u);
  auto page = testing::must(read_text<WorkerResponse>(replies[6]));
  ASSERT_TRUE(page.analysis) << replies[6];
  EXPECT_EQ(page.analysis->width, 1600u);
  EXPECT_TRUE(std::filesystem::exists(preview));
  // Compared as raw text, which pins the order of the keys and that unset fields are written as
  // null.
  EXPECT_EQ(replies[7], "{\"analysis\":null,\"embedding\":null,\"pages\":null,\"error\":null,\"text\":null}");
  EXPECT_EQ(r.err, "");  // no timing lines unless asked for
}

// An image beyond the strict decoder's limits is read reduced; its analysis still gives the file's
// own size, which the library stores and the preview's Info shows.
TEST(Worker, AnImageReadReducedKeepsTheFilesSize) {
  testing::TempDir dir;
  std::string png = dir.file("wide.png");
  // Only the width is extreme: 16385 is one past 16384, while 120 rows keep the image to about two
  // million pixels.
  cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_RGB24, 16385, 120);
  cairo_t* cr = cairo_create(s);
  cairo_set_source_rgb(cr, 1, 1, 1);
  cairo_paint(cr);
  cairo_destroy(cr);
  cairo_surface_write_to_png(s, png.c_str());
  cairo_surface_destroy(s);
  Outcome r = run({"--inference-worker", models()}, "{\"type\":\"image\",\"path\":\"" + png + "\"}\n");
  ASSERT_EQ(r.status, 0) << r.err;
  auto replies = lines(r.out);
  ASSERT_EQ(replies.size(), 1u) << r.out;
  auto image = testing::must(read_text<WorkerResponse>(replies[0]));
  ASSERT_TRUE(image.analysis) << replies[0];
  EXPECT_EQ(image.analysis->width, 16385u);
  EXPECT_EQ(image.analysis->height, 120u);
}

TEST(Worker, BadLinesGetErrorRepliesAndTheNextLineIsAnswered) {
  // Five lines: an empty one, an object without a type, valid JSON followed by a stray character,
  // a missing file, and a good request. The first four must fail without ending the process.
  Outcome r =
      run({"--inference-worker", models()},
          "\n{}\n{\"type\":\"warm\"}x\n{\"type\":\"image\",\"path\":\"/nonexistent.png\"}\n{\"type\":\"warm\"}\n");
  ASSERT_EQ(r.status, 0) << r.err;
  auto replies = lines(r.out);
  ASSERT_EQ(replies.size(), 5u);
  for (size_t i = 0; i < 4; ++i) {
    auto reply = testing::must(read_text<WorkerResponse>(replies[i]));
    ASSERT_TRUE(reply.error) << replies[i];
    EXPECT_TRUE(reply.error->starts_with("Image or query inference failed: ")) << *reply.error;
  }
  EXPECT_FALSE(testing::must(read_text<WorkerResponse>(replies[4])).error);
}

TEST(Worker, QueryRoleRefusesImagesAfterRecognition) {
  testing::TempDir dir;
  std::string png = dir.file("page.png");
  draw_text_png(png);
  Outcome r = run({"--inference-worker", models()}, "{\"type\":\"image\",\"path\":\"" + png + "\"}\n",
                  {"TAVRINE_WORKER_ROLE=query", "TAVRINE_TIMING="});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "{\"analysis\":null,\"embedding\":null,\"pages\":null,\"error\":\"Image or query inference failed: "
            "This worker only encodes search queries\",\"text\":null}\n");
  // The "ocr " timing shows that recognition ran before the refusal was written.
  EXPECT_NE(r.err.find("ocr "), std::string::npos);  // timing lines with an empty TAVRINE_TIMING
}

TEST(Worker, StartAndEndOfTheProcess) {
  // End of input right after start-up: nothing written, status 0.
  Outcome empty = run({"--inference-worker", models()}, "");
  EXPECT_EQ(empty.status, 0);
  EXPECT_EQ(empty.out, "");

  Outcome args = run({"--inference-worker", models(), "extra"}, "");
  EXPECT_EQ(args.status, 2);
  EXPECT_EQ(args.out + args.err, "");

  // A model whose digest does not match the manifest.
  testing::TempDir dir;
  // The models are copied so that the damage below stays out of the folder the other tests use.
  for (auto name : {"vision.onnx", "text.onnx", "tokenizer.json"})
    std::filesystem::copy_file(models() + "/" + name, dir.file(name));
  std::string text = testing::read_file(dir.file("text.onnx"));
  // XOR with a nonzero value always changes the byte, and the file keeps its size, so only its
  // content differs.
  text[text.size() / 2] ^= 0x55;
  testing::write_file(dir.file("text.onnx"), text);
  Outcome bad = run({"--inference-worker", dir.path}, "{\"type\":\"warm\"}\n");
  EXPECT_EQ(bad.status, 1);
  // The waiting request gets no reply, since verification fails before any line is answered.
  EXPECT_EQ(bad.out, "");
  EXPECT_TRUE(bad.err.starts_with("Worker initialization failed: Model verification failed: text.onnx")) << bad.err;

  // Unlike malformed JSON, a line that is not UTF-8 ends the worker: the first request is answered
  // and the third never is.
  Outcome not_utf8 = run({"--inference-worker", models()}, "{\"type\":\"warm\"}\n\xff\n{\"type\":\"warm\"}\n");
  EXPECT_EQ(not_utf8.status, 1);
  EXPECT_EQ(lines(not_utf8.out).size(), 1u);
  EXPECT_NE(not_utf8.err.find("stream did not contain valid UTF-8"), std::string::npos);
}

}  // namespace
}  // namespace tavrine
