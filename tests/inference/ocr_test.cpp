/*
 * Checks text recognition from language tags to finished regions. The first tests feed hand-made
 * tags and observations to the pure steps; the rest draw pages with cairo, pass them to
 * ocr::recognize_once and compare the regions with the coordinates the text was drawn at. Engines
 * stay warm between calls within the process, so tests that count engines or threads first make a
 * call that warms them. The last tests pass an explicit engine count and compare a pool with a
 * single engine.
 */
#include "inference/ocr.hpp"

#include <cairo.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <thread>

#include "engine/text/unicode.hpp"
#include "tests/testing.hpp"

namespace tavrine {
namespace {

using testing::error_text;
using testing::TempDir;
using Tags = std::vector<std::string>;

// A language pack folder holding (empty) packs of the given codes.
void make_packs(const TempDir& dir, const Tags& codes) {
  // The packs are empty, so these folders serve only checks of which file names are present.
  for (const auto& code : codes) testing::write_file(dir.file(code + ".traineddata"), "");
}

// --- Tesseract language strings ------------------------------------------------------------------

TEST(OcrLanguages, TagsBecomeTesseractLanguageStrings) {
  // Only these three packs exist, so a tag can fail in two ways: it is unknown, or it is known but
  // its pack is absent.
  TempDir packs;
  make_packs(packs, {"eng", "deu", "nor"});
  // No tags, or only blank ones, fall back to English.
  EXPECT_EQ(ASSERT_OK(ocr::tesseract_languages({}, packs.path)), "eng");
  EXPECT_EQ(ASSERT_OK(ocr::tesseract_languages({"", " "}, packs.path)), "eng");
  // Blank tags are skipped, case is ignored and the order of the tags is kept.
  EXPECT_EQ(ASSERT_OK(ocr::tesseract_languages({"de-DE", "", "en-us"}, packs.path)), "deu+eng");
  // Both Norwegian tags map to the same pack, which is then named once.
  EXPECT_EQ(ASSERT_OK(ocr::tesseract_languages({"nb-NO", "no-NO"}, packs.path)), "nor");
  // One unknown tag fails the whole request even beside a usable one, and the message quotes the
  // tag as it was given.
  EXPECT_EQ(error_text(ocr::tesseract_languages({"en-US", "xx"}, packs.path)),
            "Text recognition failed: unsupported language \"xx\"");
  EXPECT_TRUE(error_text(ocr::tesseract_languages({"fr-FR"}, packs.path))
                  .starts_with("Text recognition failed: the language pack for \"fr-FR\" is not installed"));
}

// --- From observations to regions ---------------------------------------------------------------

TEST(OcrRegions, FiltersFlipsAndClamps) {
  // After text and confidence come left, bottom, width and height as fractions of the image,
  // measured from the bottom-left corner.
  std::vector<ocr::Observation> in = {
      {"  Hello world \n", 0.9f, 0.1, 0.0, 0.5, 0.1},
      {"kept at the threshold", 0.3f, 0, 0, 1, 1},
      {"dropped below it", 0.29f, 0, 0, 1, 1},
      {"........", 0.99f, 0, 0, 1, 1},
      {"\xe2\x86\x92 - \xe2\x80\x94", 0.99f, 0, 0, 1, 1},  // arrow and dashes
      {"", 0.99f, 0, 0, 1, 1},
      {"\xe4\xb8\xad", 0.8f, 0, 0, 1, 1},  // one CJK ideograph
      {"\xd9\xa3.", 0.8f, 0, 0, 1, 1},     // an Arabic-Indic digit
      {"out", 0.5f, -0.2, -0.1, 1.5, 1.3},
  };
  auto out = ocr::regions_from(in);
  // Four of the nine are dropped: the one under the 0.3 threshold, the empty one and the two
  // without a letter or digit. The letter test has to know Unicode, or the ideograph and the
  // Arabic-Indic digit would go too.
  ASSERT_EQ(out.size(), 5u);
  EXPECT_EQ(out[0].text, "Hello world");
  EXPECT_EQ(out[0].confidence, 0.9f);
  EXPECT_EQ(out[0].rect[0], 0.1f);
  // The top edge is flipped to a top-left origin, 1 - 0.0 - 0.1 = 0.9. It is computed rather than
  // copied, hence the comparison with float tolerance.
  EXPECT_FLOAT_EQ(out[0].rect[1], 0.9f);
  EXPECT_EQ(out[0].rect[2], 0.5f);
  EXPECT_EQ(out[0].rect[3], 0.1f);
  EXPECT_EQ(out[1].text, "kept at the threshold");
  EXPECT_EQ(out[2].text, "\xe4\xb8\xad");
  EXPECT_EQ(out[3].text, "\xd9\xa3.");
  // The box runs from -0.2 to 1.3 across, and its flipped top is 1 + 0.1 - 1.3 = -0.2, so it
  // overhangs the image and is cut to the full unit square.
  EXPECT_EQ(out[4].rect, (std::array<float, 4>{0, 0, 1, 1}));
}

// --- Recognition --------------------------------------------------------------------------------

struct Line {
  std::string text;
  double x, baseline, size;  // pixels
};

// A page of lines in DejaVu Sans, as packed RGB or as RGBX rows with some padding at their ends.
struct Page {
  uint32_t width, height, channels;
  // Counted in bytes, and larger than width * channels when rows are padded.
  size_t stride;
  std::vector<uint8_t> bytes;
  // The view borrows the bytes, so the page has to outlive each use of it.
  ocr::Pixels pixels() const { return {bytes.data(), width, height, stride, channels}; }
};

enum class Look { light, dark, dark_sidebar };
constexpr double kSidebar = 260;  // width of the dark sidebar

// Paints the background and the lines with cairo, then repacks cairo's pixels into the channel
// count and row layout under test.
Page draw(uint32_t width, uint32_t height, const std::vector<Line>& lines, Look look, uint32_t channels = 3) {
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_RGB24, int(width), int(height));
  cairo_t* cr = cairo_create(surface);
  const double light = 0.98, dark = 0.12;
  cairo_set_source_rgb(cr, look == Look::dark ? dark : light, look == Look::dark ? dark : light, 1.0);
  cairo_paint(cr);
  if (look == Look::dark_sidebar) {
    cairo_set_source_rgb(cr, dark, dark, dark + 0.03);
    cairo_rectangle(cr, 0, 0, kSidebar, height);
    cairo_fill(cr);
  }
  cairo_select_font_face(cr, "DejaVu Sans", CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_NORMAL);
  for (const auto& l : lines) {
    // The ink is chosen from where a line starts, so a line that starts left of kSidebar also has
    // to end there to stay readable.
    bool on_dark = look == Look::dark || (look == Look::dark_sidebar && l.x < kSidebar);
    double ink = on_dark ? 0.9 : 0.1;
    cairo_set_source_rgb(cr, ink, ink, ink);
    cairo_set_font_size(cr, l.size);
    cairo_move_to(cr, l.x, l.baseline);
    cairo_show_text(cr, l.text.c_str());
  }
  // Cairo requires a flush before its pixel memory is read directly.
  cairo_surface_flush(surface);
  // Four-channel rows get 12 extra bytes, so an 800-pixel row takes 3212 bytes instead of 3200. A
  // reader that ignores the stride would drift by three pixels a row.
  Page page{width, height, channels, width * channels + (channels == 4 ? 12 : 0), {}};
  page.bytes.assign(page.stride * height, 0);
  const uint8_t* src = cairo_image_surface_get_data(surface);
  // Cairo picks its own row length, so it is asked for rather than computed from the width.
  int src_stride = cairo_image_surface_get_stride(surface);
  for (uint32_t y = 0; y < height; ++y)
    for (uint32_t x = 0; x < width; ++x) {
      uint32_t p;
      // An RGB24 pixel is a 32-bit word in native byte order with red in bits 16 to 23. Reading it
      // as a word and shifting gives the right channels on either byte order.
      std::memcpy(&p, src + y * src_stride + x * 4, 4);
      uint8_t* d = page.bytes.data() + y * page.stride + x * channels;
      d[0] = uint8_t(p >> 16), d[1] = uint8_t(p >> 8), d[2] = uint8_t(p);
      if (channels == 4) d[3] = 0;  // ignored
    }
  cairo_destroy(cr);
  cairo_surface_destroy(surface);
  return page;
}

// These positions double as the expected values in expect_english_page, which also assumes a page
// 800 pixels wide.
const std::vector<Line> kEnglish = {
    {"Quarterly revenue report", 40, 70, 30},
    {"Invoice number 48213 is overdue", 40, 150, 22},
    {"Please contact billing support", 40, 230, 22},
};

// Returns the first region containing the word, or null. The pointer leads into the given vector
// and is valid only while that vector is unchanged.
const TextRegion* find_line(const std::vector<TextRegion>& regions, std::string_view word) {
  for (const auto& r : regions)
    if (r.text.find(word) != std::string::npos) return &r;
  return nullptr;
}

void expect_english_page(const std::vector<TextRegion>& regions, uint32_t height) {
  ASSERT_EQ(regions.size(), 3u) << ::testing::PrintToString(regions.size());
  const char* words[] = {"Quarterly", "48213", "billing"};
  for (size_t i = 0; i < 3; ++i) {
    const auto& r = regions[i];
    EXPECT_NE(r.text.find(words[i]), std::string::npos) << r.text;
    // Trimming again must change nothing, which shows that the regions arrive already trimmed.
    EXPECT_EQ(r.text, std::string(unicode::trim(r.text)));
    EXPECT_GT(r.confidence, 0.5f);
    EXPECT_LE(r.confidence, 1.0f);
    for (float v : r.rect) {
      EXPECT_GE(v, 0.0f);
      EXPECT_LE(v, 1.0f);
    }
    // Top-left origin: the box's top lies above the baseline, its bottom near it.
    double baseline = kEnglish[i].baseline / height;
    EXPECT_LT(r.rect[1], baseline);
    // The tolerance is 12 pixels whatever the page height. On a 300-pixel page the first line must
    // end within 0.04 of 70 / 300, about 0.233.
    EXPECT_NEAR(r.rect[1] + r.rect[3], baseline, 12.0 / height);
    EXPECT_NEAR(r.rect[0], 40.0 / 800, 0.02);
    // Regions come in reading order, so each top must lie below the one before.
    if (i > 0) {
      EXPECT_GT(r.rect[1], regions[i - 1].rect[1]);
    }
  }
}

TEST(OcrRecognition, ReadsLinesOfALightPageWithBoxes) {
  auto page = draw(800, 300, kEnglish, Look::light);
  auto regions = ASSERT_OK(ocr::recognize_once(page.pixels(), {"en-US"}));
  expect_english_page(regions, 300);
  EXPECT_EQ(regions[0].text, "Quarterly revenue report");
}

TEST(OcrRecognition, ReadsADarkPageAndPaddedFourChannelRows) {
  // Four channels bring in both the unused fourth byte and the row padding, and the empty tag list
  // relies on the English default.
  auto page = draw(800, 300, kEnglish, Look::dark, 4);
  auto regions = ASSERT_OK(ocr::recognize_once(page.pixels(), {}));
  expect_english_page(regions, 300);
}

// Light text in a dark panel of a light page, and dark text beside it, are both read.
TEST(OcrRecognition, ReadsADarkSidebarBesideALightPage) {
  std::vector<Line> lines = {{"Downloads", 24, 60, 18},
                             {"Screenshots", 24, 110, 18},
                             {"Receipts", 24, 160, 18},
                             {"Meeting notes from Tuesday", 300, 60, 22},
                             {"Budget review at noon", 300, 130, 22}};
  auto page = draw(800, 220, lines, Look::dark_sidebar);
  auto regions = ASSERT_OK(ocr::recognize_once(page.pixels(), {"en-US"}));
  // Lines on both sides share the baseline 60, so neither order nor count is checked; each line
  // only has to be found by its first eight characters.
  for (const auto& l : lines) EXPECT_NE(find_line(regions, l.text.substr(0, 8)), nullptr) << l.text;
}

TEST(OcrRecognition, ReadsTwoLanguagesAtOnce) {
  auto page = draw(900, 240,
                   {{"Die Größe der Übersicht für Straßen", 30, 70, 28},
                    {"The quick brown fox jumps over the lazy dog", 30, 170, 26}},
                   Look::light);
  auto regions = ASSERT_OK(ocr::recognize_once(page.pixels(), {"de-DE", "en-US"}));
  ASSERT_EQ(regions.size(), 2u);
  EXPECT_NE(find_line(regions, "Größe"), nullptr) << regions[0].text;
  EXPECT_NE(find_line(regions, "Straßen"), nullptr) << regions[0].text;
  EXPECT_NE(find_line(regions, "quick brown fox"), nullptr) << regions[1].text;
}

TEST(OcrRecognition, KeepsOneEngineWarmPerLanguageSet) {
  auto page = draw(800, 300, kEnglish, Look::light);
  ASSERT_OK(ocr::recognize_once(page.pixels(), {"en-US"}));
  // The counter is read after the first call, so engines that call had to start are not counted
  // against the next two, whose tags resolve to the same English set.
  auto started = ocr::engines_started();
  ASSERT_OK(ocr::recognize_once(page.pixels(), {" en-US", ""}));
  ASSERT_OK(ocr::recognize_once(page.pixels(), {}));
  EXPECT_EQ(ocr::engines_started(), started);
  ASSERT_OK(ocr::recognize_once(page.pixels(), {"de-DE"}));
  // An upper bound, because the number of engines started for German may be anything up to the
  // default pool size, including none if some are already warm.
  EXPECT_LE(ocr::engines_started(), started + ocr::default_engines());
  started = ocr::engines_started();
  ASSERT_OK(ocr::recognize_once(page.pixels(), {"de-DE"}));
  EXPECT_EQ(ocr::engines_started(), started);
}

TEST(OcrRecognition, ABlankImageHasNoLines) {
  std::vector<uint8_t> white(64 * 32 * 3, 255);
  // Finding no text is a success with an empty list, not an error.
  auto regions = ASSERT_OK(ocr::recognize_once({white.data(), 64, 32, 64 * 3, 3}, {"en-US"}));
  EXPECT_TRUE(regions.empty());
}

TEST(OcrRecognition, RefusesBadInputAndUnknownLanguages) {
  // The buffer holds 1024 bytes, enough for each case, so only the described geometry is at fault.
  // Sixteen RGB pixels need 48 bytes a row, which is why a stride of 47 is refused.
  std::vector<uint8_t> bytes(16 * 16 * 4, 255);
  struct Case {
    ocr::Pixels pixels;
    Tags languages;
    std::string error;
  } cases[] = {
      {{bytes.data(), 0, 16, 48, 3}, {}, "Could not create image for text recognition"},
      {{bytes.data(), 16, 0, 48, 3}, {}, "Could not create image for text recognition"},
      {{nullptr, 16, 16, 48, 3}, {}, "Could not wrap image pixels"},
      {{bytes.data(), 16, 16, 47, 3}, {}, "Could not wrap image pixels"},
      {{bytes.data(), 16, 16, 64, 2}, {}, "Could not wrap image pixels"},
      {{bytes.data(), 16, 16, 48, 3}, {"tlh-KL"}, "Text recognition failed: unsupported language \"tlh-KL\""},
  };
  for (const auto& c : cases) EXPECT_EQ(error_text(ocr::recognize_once(c.pixels, c.languages)), c.error);

  TempDir no_packs;
  // The pixels of case 5 are valid, so the call gets as far as the languages. English engines
  // warmed from the default folder must not answer for this empty one.
  EXPECT_TRUE(error_text(ocr::recognize_once(cases[5].pixels, {"en-US"}, no_packs.path))
                  .starts_with("Text recognition failed: the language pack for \"en-US\" is not installed"));
}

// Tesseract may print while it loads and reads; in the worker standard output carries replies only.
TEST(OcrRecognition, PrintsNothingToStandardOutput) {
  TempDir dir;
  int captured = ::open(dir.file("stdout").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(captured, 0);
  // Text still buffered from before would otherwise be flushed into the capture file and counted
  // as recognition output.
  std::fflush(stdout);
  int saved = ::dup(STDOUT_FILENO);
  ::dup2(captured, STDOUT_FILENO);
  // A language set of its own, so that its engine starts inside the capture; a tiny image makes
  // Tesseract complain about its resolution.
  auto tiny = draw(40, 12, {{"ok", 2, 10, 9}}, Look::light);
  auto result = ocr::recognize_once(tiny.pixels(), {"de-DE", "en-US"});
  auto page = draw(800, 300, kEnglish, Look::light);
  auto second = ocr::recognize_once(page.pixels(), {"de-DE", "en-US"});
  // Flushed before the descriptor is switched back, so that anything printed through stdio during
  // recognition lands in the file.
  std::fflush(stdout);
  ::dup2(saved, STDOUT_FILENO);
  ::close(saved);
  ::close(captured);
  // The results are checked only now because a failure message printed during the capture would go
  // into the file.
  ASSERT_OK(result);
  ASSERT_OK(second);
  EXPECT_EQ(testing::read_file(dir.file("stdout")), "");
}

// Tesseract's OpenMP teams would start threads of their own; recognition runs on the caller's thread
// and one thread for each further engine, and leaves none behind.
TEST(OcrRecognition, StartsNoThreadsBeyondItsEngines) {
  // Linux lists one entry per live thread of the process here, the calling thread included.
  auto threads = [] {
    size_t n = 0;
    for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
    return n;
  };
  auto page = draw(800, 300, kEnglish, Look::light);
  ASSERT_OK(ocr::recognize_once(page.pixels(), {"en-US"}));  // engines started and warm
  std::thread([&] {
    // Counted before the watcher starts: the watcher itself is one more thread while it runs.
    auto before = threads();
    std::atomic<bool> done{false};
    std::atomic<size_t> most{0};
    std::thread watch([&] {
      while (!done) {
        // Only the watcher writes this value, so a separate load and store lose no update.
        most = std::max(most.load(), threads());
        std::this_thread::sleep_for(std::chrono::microseconds(200));
      }
    });
    // Asks for three engines: the caller runs one itself, and two more threads may appear.
    ASSERT_OK(ocr::recognize_once(page.pixels(), {"en-US"}, ocr::tessdata_dir(sys::real_env()), 3));
    done = true;
    watch.join();
    // A joined thread's task entry may outlive the join for a moment.
    for (int i = 0; i < 200 && threads() > before; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // The count has to return to where it began, so the engine threads end with the call even
    // though the engines stay warm.
    EXPECT_EQ(threads(), before);
    EXPECT_LE(most.load(), before + 1 + 2);  // the watcher, and two engine threads beside the caller
  }).join();
}

// Many lines read by several engines come back complete, in the layout's order, and as one engine
// reads them from the whole page.
TEST(OcrRecognition, SeveralEnginesReadAsOneDoes) {
  const char* words[] = {"invoice", "budget", "garden", "network", "receipt", "planet", "archive", "summary"};
  std::vector<Line> many;
  for (int i = 0; i < 24; ++i) {
    std::string text = "Line " + std::to_string(10 + i) + " " + words[i % 8] + " " + words[(i * 3 + 1) % 8];
    many.push_back({text, 30, 30.0 + i * 28, 16});
  }
  auto tessdata = ocr::tessdata_dir(sys::real_env());
  auto long_page = draw(600, 720, many, Look::light);
  auto pooled = ASSERT_OK(ocr::recognize_once(long_page.pixels(), {"en-US"}, tessdata, 4));
  ASSERT_EQ(pooled.size(), many.size());
  for (size_t i = 0; i < many.size(); ++i) {
    EXPECT_EQ(pooled[i].text, many[i].text);
    if (i > 0) {
      // Rising tops show that the results were put back in page order, whichever engine finished
      // first.
      EXPECT_GT(pooled[i].rect[1], pooled[i - 1].rect[1]) << i;
    }
  }

  std::vector<Line> sidebar = {
      {"Downloads", 24, 60, 18}, {"Receipts", 24, 110, 18}, {"Budget review at noon", 300, 60, 22}};
  Page pages[] = {draw(800, 300, kEnglish, Look::light), draw(800, 300, kEnglish, Look::dark),
                  draw(800, 220, sidebar, Look::dark_sidebar), long_page};
  for (const auto& page : pages) {
    // The single-engine reading is the reference. Regions are compared by index, so the order must
    // agree as well as the text.
    auto one = ASSERT_OK(ocr::recognize_once(page.pixels(), {"en-US"}, tessdata, 1));
    auto several = ASSERT_OK(ocr::recognize_once(page.pixels(), {"en-US"}, tessdata, 4));
    ASSERT_EQ(several.size(), one.size());
    for (size_t i = 0; i < one.size(); ++i) {
      EXPECT_EQ(several[i].text, one[i].text);
      EXPECT_NEAR(several[i].confidence, one[i].confidence, 0.1);
      // Fractions are scaled back to pixels, so the allowance is 3 pixels on pages of any size.
      EXPECT_NEAR(several[i].rect[0] * page.width, one[i].rect[0] * page.width, 3);
      EXPECT_NEAR(several[i].rect[1] * page.height, one[i].rect[1] * page.height, 3);
      EXPECT_NEAR(several[i].rect[2] * page.width, one[i].rect[2] * page.width, 3);
      EXPECT_NEAR(several[i].rect[3] * page.height, one[i].rect[3] * page.height, 3);
    }
  }
}

}  // namespace
}  // namespace tavrine
