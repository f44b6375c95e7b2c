// Peak memory of the decoders on the worst inputs: small files that decode huge (a valid PNG of
// 16000 x 16000, a GIF of many frames on a canvas just within the pixel limit, a PDF of 5000
// pages). Each case runs in a child of its own, forked before this process ever starts the image
// library, and reports how far its peak resident size rose above where it started; the engine's
// part (the thumbnail) and the worker's (the decode it recognises and embeds) are measured apart.
#include <cairo-pdf.h>
#include <cairo.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "engine/media/images.hpp"
#include "engine/media/native.hpp"
#include "tests/testing.hpp"

namespace tavrine {
namespace {

using testing::TempDir;

// ---- inputs ----

void put32(std::string& out, uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>(v >> shift);
}

void put16le(std::string& out, uint32_t v) {
  out += static_cast<char>(v & 0xff);
  out += static_cast<char>(v >> 8);
}

void chunk(std::string& out, const char* type, const std::string& data) {
  put32(out, static_cast<uint32_t>(data.size()));
  std::string body = type + data;
  out += body;
  put32(out, static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(body.data()), uInt(body.size()))));
}

// A black RGB PNG of side x side pixels, compressed row by row: a file of a few megabytes.
void write_huge_png(const std::string& path, uint32_t side) {
  std::string png = "\x89PNG\r\n\x1a\n";
  std::string header;
  put32(header, side);
  put32(header, side);
  header += std::string("\x08\x02\x00\x00\x00", 5);  // 8 bits, RGB, no interlacing
  chunk(png, "IHDR", header);

  z_stream z{};
  deflateInit(&z, Z_BEST_SPEED);
  std::vector<unsigned char> row(size_t{side} * 3 + 1, 0);  // filter "none", then black pixels
  std::vector<unsigned char> buffer(1 << 20);
  std::string idat;
  for (uint32_t y = 0; y < side; ++y) {
    z.next_in = row.data();
    z.avail_in = uInt(row.size());
    int flush = y + 1 == side ? Z_FINISH : Z_NO_FLUSH;
    do {
      z.next_out = buffer.data();
      z.avail_out = uInt(buffer.size());
      deflate(&z, flush);
      idat.append(reinterpret_cast<char*>(buffer.data()), buffer.size() - z.avail_out);
    } while (z.avail_out == 0 || (flush == Z_FINISH && z.avail_in > 0));
  }
  deflateEnd(&z);
  chunk(png, "IDAT", idat);
  chunk(png, "IEND", "");
  testing::write_file(path, png);
}

// The LZW data of `pixels` pixels of colour 0 with 8-bit codes, as GIF packs them: a clear code,
// then codes for runs of 1, 2, 3, ... pixels (each code the entry the decoder is about to add), a
// clear again before the codes outgrow 9 bits. About 110 pixels a byte.
std::string constant_lzw(uint64_t pixels) {
  constexpr uint32_t kClear = 256, kEnd = 257, kFirst = 258, kLast = 510;
  std::string packed;
  uint64_t bits = 0;
  int count = 0;
  auto emit = [&](uint32_t code) {
    bits |= uint64_t{code} << count;
    count += 9;
    while (count >= 8) {
      packed += static_cast<char>(bits & 0xff);
      bits >>= 8;
      count -= 8;
    }
  };
  while (pixels > 0) {
    emit(kClear);
    emit(0);
    --pixels;
    for (uint32_t code = kFirst; code <= kLast && pixels > 0; ++code) {
      uint64_t run = code - kFirst + 2;
      if (run > pixels) {
        // The rest one pixel at a time: fewer than 254 entries, so still 9 bits.
        for (; pixels > 0; --pixels) emit(0);
        break;
      }
      emit(code);
      pixels -= run;
    }
  }
  emit(kEnd);
  if (count > 0) packed += static_cast<char>(bits & 0xff);
  std::string blocks = "\x08";  // the minimum code size
  for (size_t at = 0; at < packed.size(); at += 255) {
    std::string part = packed.substr(at, 255);
    blocks += static_cast<char>(part.size());
    blocks += part;
  }
  return blocks + '\0';
}

// A GIF whose first frame fills a canvas of width x height (the pixel limit allows up to 2^29)
// and whose `frames` - 1 further frames are one pixel each: a few megabytes.
void write_many_frame_gif(const std::string& path, uint32_t width, uint32_t height, int frames) {
  std::string gif = "GIF89a";
  put16le(gif, width);
  put16le(gif, height);
  gif += std::string("\x87\x00\x00", 3);  // a global table of 256 colours
  for (int c = 0; c < 256; ++c) gif += std::string(3, static_cast<char>(c));
  gif += std::string("\x21\xff\x0bNETSCAPE2.0\x03\x01\x00\x00\x00", 19);  // loops forever
  for (int f = 0; f < frames; ++f) {
    gif += std::string("\x21\xf9\x04\x04\x01\x00\x00\x00", 8);  // kept in place, 1/100 s
    uint32_t w = f == 0 ? width : 1, h = f == 0 ? height : 1;
    gif += '\x2c';
    put16le(gif, static_cast<uint32_t>(f) % width);
    put16le(gif, 0);
    put16le(gif, w);
    put16le(gif, h);
    gif += '\x00';
    gif += constant_lzw(uint64_t{w} * h);
  }
  gif += '\x3b';
  testing::write_file(path, gif);
}

// A PDF of `pages` letter pages, each with a few bars.
void write_long_pdf(const std::string& path, int pages) {
  cairo_surface_t* surface = cairo_pdf_surface_create(path.c_str(), 612, 792);
  cairo_t* cr = cairo_create(surface);
  for (int p = 1; p <= pages; ++p) {
    cairo_set_source_rgb(cr, 0, 0, 0);
    cairo_rectangle(cr, 50 + p % 400, 100, 20, 300);
    cairo_fill(cr);
    cairo_show_page(cr);
  }
  cairo_destroy(cr);
  cairo_surface_destroy(surface);
}

// ---- measuring ----

struct Measured {
  bool finished = false;  // the child reported back (it did not crash)
  long rise_kb = 0;       // peak resident size above the start, in KiB
  std::string outcome;    // "ok" or the error text
};

long peak_kb() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

// Runs `work` in a forked child and reports its peak's rise and outcome.
Measured measure(const std::function<Result<void>()>& work) {
  int pipe_fds[2];
  if (::pipe(pipe_fds) != 0) return {};
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(pipe_fds[0]);
    long before = peak_kb();
    Result<void> done = work();
    long rise = peak_kb() - before;
    std::string report = std::to_string(rise) + " " + (done ? std::string("ok") : testing::error_text(done));
    (void)!::write(pipe_fds[1], report.data(), report.size());
    ::_exit(0);
  }
  ::close(pipe_fds[1]);
  std::string report;
  char buffer[512];
  for (ssize_t n; (n = ::read(pipe_fds[0], buffer, sizeof buffer)) > 0;) report.append(buffer, size_t(n));
  ::close(pipe_fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  Measured m;
  size_t space = report.find(' ');
  if (space == std::string::npos) return m;
  m.finished = true;
  m.rise_kb = std::stol(report.substr(0, space));
  m.outcome = report.substr(space + 1);
  return m;
}

TEST(DecodeMemory, TheWorstInputsStayWithinTheDecodeBudget) {
  TempDir dir;
  std::string png = dir.file("huge.png"), gif = dir.file("frames.gif"), pdf = dir.file("long.pdf");
  write_huge_png(png, 16000);
  write_many_frame_gif(gif, 32768, 16384, 300);
  write_long_pdf(pdf, 5000);
  std::string thumb = dir.file("thumb.jpg");

  // The engine's thumbnail, and the worker's decode as it hands pixels to recognition.
  auto engine_thumbnail = [&](const std::string& source) {
    return [&thumb, source]() -> Result<void> { return library::thumbnail(source, thumb); };
  };
  auto worker_decode = [](const std::string& source) {
    return [source]() -> Result<void> {
      library::Image rgb = library::to_rgb8(TRY(library::decode(source)));
      if (rgb.width == 0) return fail("no pixels");
      return {};
    };
  };
  // The worker's part of a PDF: the page count, then the last page it indexes rendered at the
  // width it recognises (1600).
  auto worker_pdf = [&]() -> Result<void> {
    uint32_t pages = TRY(native::pdf_page_count(pdf));
    if (pages != 5000) return fail("pages: " + std::to_string(pages));
    library::Image page = library::to_rgb8(TRY(native::render_pdf_page(pdf, 200, 1600)));
    if (page.width != 1600) return fail("width: " + std::to_string(page.width));
    return {};
  };

  struct Case {
    const char* name;
    std::function<Result<void>()> work;
    const char* outcome;
  } cases[] = {
      {"16000x16000 PNG, engine thumbnail", engine_thumbnail(png), "ok"},
      {"16000x16000 PNG, worker decode", worker_decode(png), "ok"},
      {"300-frame GIF filling 32768x16384, engine thumbnail", engine_thumbnail(gif), "Memory limit exceeded"},
      {"300-frame GIF filling 32768x16384, worker decode", worker_decode(gif), "Memory limit exceeded"},
      {"5000-page PDF, worker page", worker_pdf, "ok"},
  };
  // The budget (frames held and pixels handed back), and room for what the libraries keep once
  // started and for the reducing pipeline's line buffers.
  constexpr long kCapKb = long(native::kDecodeBudget >> 10) + 64 * 1024;
#if defined(__SANITIZE_ADDRESS__)
  // Under AddressSanitizer the peak also counts its shadow memory and freed-memory quarantine, so
  // the figure says nothing about the decoders there; the outcomes are still checked.
  constexpr bool kPeakMeans = false;
#else
  constexpr bool kPeakMeans = true;
#endif
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Measured m = measure(c.work);
    std::printf("peak memory: %-45s %6ld MiB  %s\n", c.name, m.rise_kb / 1024, m.outcome.c_str());
    ASSERT_TRUE(m.finished) << "the child ended without a report";
    EXPECT_EQ(m.outcome, c.outcome);
    if (kPeakMeans) {
      EXPECT_LT(m.rise_kb, kCapKb);
    }
  }
}

}  // namespace
}  // namespace tavrine
