// The image and text encoders: the fitting geometry, the Catmull-Rom resampling, the canvas and
// tensor layout, normalisation, and both encoders and the worker's start-up over the fixture models
// (including the broken ones).

#include "inference/encoders.hpp"

#include <cmath>
#include <filesystem>
#include <map>
#include <random>

#include "tests/support/fake_env.hpp"
#include "tests/testing.hpp"

// The runtime keeps a few bytes of its own for the life of the process; they are not ours to free.
extern "C" const char* __lsan_default_suppressions() { return "leak:libonnxruntime.so\n"; }

namespace tavrine {
namespace {

using encoders::Placement;
using encoders::RgbView;
using testing::error_text;

// An owned packed RGB image.
struct Image {
  uint32_t width = 0, height = 0;
  std::vector<uint8_t> bytes;
  Image(uint32_t w, uint32_t h) : width(w), height(h), bytes(size_t{w} * h * 3) {}
  uint8_t* at(uint32_t x, uint32_t y) { return bytes.data() + (size_t{y} * width + x) * 3; }
  RgbView view() const { return {bytes.data(), width, height, size_t{width} * 3}; }
};

Image noise(uint32_t w, uint32_t h, unsigned seed) {
  Image image(w, h);
  std::mt19937 random(seed);
  for (auto& b : image.bytes) b = static_cast<uint8_t>(random());
  return image;
}

Image uniform(uint32_t w, uint32_t h, uint8_t r, uint8_t g, uint8_t b) {
  Image image(w, h);
  for (size_t k = 0; k < image.bytes.size(); k += 3) {
    image.bytes[k] = r;
    image.bytes[k + 1] = g;
    image.bytes[k + 2] = b;
  }
  return image;
}

const uint8_t* canvas_at(const std::vector<uint8_t>& canvas, uint32_t x, uint32_t y) {
  return canvas.data() + (size_t{y} * encoders::kSide + x) * 3;
}

float length(const std::vector<float>& v) {
  double sum = 0;
  for (float x : v) sum += double{x} * x;
  return static_cast<float>(std::sqrt(sum));
}

std::string models_dir() { return testing::test_binary_dir() + "/models"; }

using testing::env_of;

// A model folder whose three files link to the chosen fixtures.
struct ModelFolder {
  testing::TempDir dir;
  explicit ModelFolder(std::string_view vision = "vision.onnx", std::string_view text = "text.onnx",
                       std::string_view tokenizer = "tokenizer.json") {
    link(vision, "vision.onnx");
    link(text, "text.onnx");
    link(tokenizer, "tokenizer.json");
  }
  void link(std::string_view from, std::string_view name) {
    if (from.empty()) return;
    std::filesystem::create_symlink(models_dir() + "/" + std::string(from), dir.file(name));
  }
  // A manifest that the folder's current files pass.
  models::Manifest manifest() const {
    models::Manifest m{"test", {}};
    for (const char* name : {"vision.onnx", "text.onnx", "tokenizer.json"}) {
      std::string path = dir.file(name);
      m.files.push_back({name, "http://127.0.0.1/" + std::string(name), testing::must(models::hash_file(path)),
                         std::filesystem::file_size(path)});
    }
    return m;
  }
};

const Inference& shared_inference() {
  static Inference inference = testing::must(Inference::load(models_dir(), WorkerRole::Index));
  return inference;
}

TEST(ImageEncoder, PlacesImagesOnTheSquare) {
  struct Case {
    uint32_t w, h;
    Placement expected;
  };
  const Case cases[] = {
      {1920, 1080, {224, 126, 0, 49}}, {1170, 2532, {104, 224, 60, 0}},
      {448, 3, {224, 2, 0, 111}},  // 1.5 rounds away from zero
      {3000, 1, {224, 1, 0, 111}},     {1, 3000, {1, 224, 111, 0}},
      {1, 1, {224, 224, 0, 0}},        {224, 100, {224, 100, 0, 62}},
      {300, 301, {223, 224, 0, 0}},  // the odd margin column is on the right
      {224, 224, {224, 224, 0, 0}},    {100, 50, {224, 112, 0, 56}},
  };
  for (const auto& c : cases) EXPECT_EQ(encoders::place(c.w, c.h), c.expected) << c.w << "x" << c.h;
}

TEST(ImageEncoder, ResamplesWithCatmullRom) {
  // Worked by hand from the kernel: halving a step samples four inputs per output with the
  // kernel widened by 2; doubling overshoots beside the step and is clamped.
  struct Case {
    std::vector<uint8_t> in;
    uint32_t out;
    std::vector<uint8_t> expected;
  };
  const Case cases[] = {
      {{0, 0, 255, 255}, 2, {21, 234}},
      {{0, 255}, 4, {0, 53, 202, 255}},
      {{7}, 5, {7, 7, 7, 7, 7}},
  };
  for (const auto& c : cases) {
    auto n = static_cast<uint32_t>(c.in.size());
    Image row(n, 1), column(1, n);
    for (uint32_t i = 0; i < n; ++i) {
      std::fill_n(row.at(i, 0), 3, c.in[i]);
      std::fill_n(column.at(0, i), 3, c.in[i]);
    }
    auto horizontal = encoders::resample(row.view(), c.out, 1);
    auto vertical = encoders::resample(column.view(), 1, c.out);
    ASSERT_EQ(horizontal.size(), c.out * 3u);
    for (uint32_t o = 0; o < c.out; ++o)
      for (int ch = 0; ch < 3; ++ch) {
        EXPECT_EQ(horizontal[o * 3 + ch], c.expected[o]) << "horizontal, output " << o;
        EXPECT_EQ(vertical[o * 3 + ch], c.expected[o]) << "vertical, output " << o;
      }
  }
}

TEST(ImageEncoder, ResamplingReadsRowsThroughTheStride) {
  // The same pixels with padding after every row resample identically.
  Image image = noise(37, 23, 1);
  const size_t stride = 37 * 3 + 5;
  std::vector<uint8_t> padded(stride * 23, 0xEE);
  for (uint32_t y = 0; y < 23; ++y) std::copy_n(image.at(0, y), 37 * 3, padded.data() + y * stride);
  RgbView view{padded.data(), 37, 23, stride};
  EXPECT_EQ(encoders::resample(view, 13, 9), encoders::resample(image.view(), 13, 9));
  EXPECT_EQ(encoders::canvas(view), encoders::canvas(image.view()));
}

TEST(ImageEncoder, CentresTheFittedImageOnItsMeanColour) {
  // 1920 x 1080 of two halves: the fitted image fills rows 49..174; around it the mean colour.
  Image image(1920, 1080);
  for (uint32_t y = 0; y < 1080; ++y)
    for (uint32_t x = 0; x < 1920; ++x) {
      uint8_t* p = image.at(x, y);
      p[0] = x < 960 ? 200 : 10;
      p[1] = 90;
      p[2] = y < 540 ? 0 : 255;
    }
  auto square = encoders::canvas(image.view());
  ASSERT_EQ(square.size(), encoders::kTensorSize);
  auto fitted = encoders::resample(image.view(), 224, 126);
  uint64_t sums[3] = {};
  for (size_t k = 0; k < fitted.size(); k += 3)
    for (int c = 0; c < 3; ++c) sums[c] += fitted[k + c];
  const uint64_t pixels = 224 * 126;
  for (uint32_t x : {0u, 100u, 223u}) {
    for (uint32_t y : {0u, 48u, 175u, 223u})
      for (int c = 0; c < 3; ++c) EXPECT_EQ(canvas_at(square, x, y)[c], sums[c] / pixels) << x << "," << y;
    for (uint32_t y : {49u, 120u, 174u})
      for (int c = 0; c < 3; ++c) EXPECT_EQ(canvas_at(square, x, y)[c], fitted[((y - 49) * 224 + x) * 3 + c]);
  }
  // Far from the seams the halves keep their colours exactly.
  EXPECT_EQ(canvas_at(square, 10, 60)[0], 200);
  EXPECT_EQ(canvas_at(square, 210, 60)[0], 10);
  EXPECT_EQ(canvas_at(square, 10, 60)[2], 0);
  EXPECT_EQ(canvas_at(square, 10, 170)[2], 255);
}

TEST(ImageEncoder, CopiesAnImageOfTheFittedSizeAndDropsTheMeanFraction) {
  // 224 x 100 needs no resampling: every pixel lands unchanged at row 62.
  Image image = noise(224, 100, 2);
  auto square = encoders::canvas(image.view());
  for (uint32_t y = 0; y < 100; ++y)
    for (uint32_t x = 0; x < 224; ++x)
      ASSERT_TRUE(std::equal(image.at(x, y), image.at(x, y) + 3, canvas_at(square, x, y + 62))) << x << "," << y;

  // One row, half 0 and half 1 in red, 255 and 254 in green: the means 0.5 and 254.5 become 0 and 254.
  Image line(224, 1);
  for (uint32_t x = 0; x < 224; ++x) {
    line.at(x, 0)[0] = x % 2;
    line.at(x, 0)[1] = x % 2 ? 254 : 255;
    line.at(x, 0)[2] = 9;
  }
  square = encoders::canvas(line.view());
  EXPECT_EQ(canvas_at(square, 5, 110)[0], 0);
  EXPECT_EQ(canvas_at(square, 5, 110)[1], 254);
  EXPECT_EQ(canvas_at(square, 5, 110)[2], 9);
  EXPECT_EQ(canvas_at(square, 5, 111)[0], 1);  // the row itself, at row floor(223 / 2)
  EXPECT_EQ(canvas_at(square, 5, 112)[0], 0);
}

TEST(ImageEncoder, TensorHoldsNormalisedChannelPlanes) {
  // A uniform image gives three constant planes, whatever its size.
  for (auto [w, h] : {std::pair{1u, 1u}, {640u, 480u}, {31u, 700u}}) {
    Image image = uniform(w, h, 10, 200, 30);
    auto tensor = encoders::pixel_values(encoders::canvas(image.view()));
    ASSERT_EQ(tensor.size(), encoders::kTensorSize);
    const uint8_t values[3] = {10, 200, 30};
    for (int c = 0; c < 3; ++c) {
      float expected = (static_cast<float>(values[c]) / 255.0f - encoders::kMean[c]) / encoders::kDeviation[c];
      for (size_t i = 0; i < encoders::kPlane; ++i)
        ASSERT_EQ(tensor[c * encoders::kPlane + i], expected) << w << "x" << h << " channel " << c << " at " << i;
    }
  }

  // One marked pixel shows the layout: channel c at column x, row y is c * 50176 + y * 224 + x.
  Image image = uniform(224, 100, 0, 0, 0);
  std::copy_n(std::array<uint8_t, 3>{255, 128, 1}.data(), 3, image.at(5, 7));
  auto tensor = encoders::pixel_values(encoders::canvas(image.view()));
  const size_t at = (7 + 62) * 224 + 5;
  EXPECT_FLOAT_EQ(tensor[at], (1.0f - 0.48145466f) / 0.26862954f);
  EXPECT_FLOAT_EQ(tensor[50176 + at], (128.0f / 255.0f - 0.4578275f) / 0.26130258f);
  EXPECT_FLOAT_EQ(tensor[2 * 50176 + at], (1.0f / 255.0f - 0.40821073f) / 0.27577711f);
  EXPECT_FLOAT_EQ(tensor[at + 1], -0.48145466f / 0.26862954f);
}

TEST(Embeddings, NormaliseToUnitLengthOrRefuse) {
  auto unit = encoders::normalise(std::vector<float>{3, 4});
  ASSERT_TRUE(unit);
  EXPECT_EQ(*unit, (std::vector<float>{0.6f, 0.8f}));

  const float inf = INFINITY, nan = NAN;
  const std::vector<float> refused[] = {{}, {0, 0, 0}, {1e-9f, 0}, {1, nan}, {inf, 1}, {3e38f, 3e38f}};
  for (const auto& v : refused) EXPECT_EQ(error_text(encoders::normalise(v)), "Empty or nonfinite embedding");
}

TEST(ImageEncoder, EmbedsThroughTheVisionModel) {
  const auto& inference = shared_inference();
  auto screenshot = ASSERT_OK(inference.embed(noise(1920, 1080, 3).view()));
  ASSERT_EQ(screenshot.size(), 512u);
  EXPECT_NEAR(length(screenshot), 1.0f, 1e-6f);
  EXPECT_EQ(ASSERT_OK(inference.embed(noise(1920, 1080, 3).view())), screenshot);

  // The embedding is the model's output for the canvas tensor, normalised.
  Image tall = noise(1170, 2532, 4);
  auto direct = ASSERT_OK(inference.embed_tensor(encoders::pixel_values(encoders::canvas(tall.view()))));
  auto embedded = ASSERT_OK(inference.embed(tall.view()));
  EXPECT_EQ(embedded, direct);
  EXPECT_NE(embedded, screenshot);
}

TEST(ImageEncoder, RefusesBrokenOutputsAndServesNoImagesInAQueryWorker) {
  Image image = noise(64, 48, 5);
  for (const char* model : {"vision-zeros.onnx", "vision-nan.onnx"}) {
    ModelFolder folder(model);
    auto inference = ASSERT_OK(Inference::load(folder.dir.path, WorkerRole::Index));
    EXPECT_EQ(error_text(inference.embed(image.view())), "Empty or nonfinite embedding") << model;
  }
  // Every value of the first output counts, however many there are.
  ModelFolder short_output("vision-short.onnx");
  auto shorter = ASSERT_OK(Inference::load(short_output.dir.path, WorkerRole::Index));
  auto embedding = ASSERT_OK(shorter.embed(image.view()));
  EXPECT_EQ(embedding.size(), 100u);
  EXPECT_NEAR(length(embedding), 1.0f, 1e-6f);

  // A query worker never opens the vision model, so a broken one does not stop it.
  ModelFolder no_vision("");
  auto query = ASSERT_OK(Inference::load(no_vision.dir.path, WorkerRole::Query));
  EXPECT_FALSE(query.image_session);
  EXPECT_EQ(error_text(query.embed(image.view())), "This worker only encodes search queries");
  EXPECT_EQ(query.prototypes.size(), 8u);
}

TEST(TextEncoder, EmbedsThroughTheTextModel) {
  const auto& inference = shared_inference();
  auto cat = ASSERT_OK(inference.text_embedding("a photo of a cat"));
  ASSERT_EQ(cat.size(), 512u);
  EXPECT_NEAR(length(cat), 1.0f, 1e-6f);
  EXPECT_NE(ASSERT_OK(inference.text_embedding("a diagram")), cat);
  // The text goes in as given: the definition's own normaliser folds case and runs of spaces.
  EXPECT_EQ(ASSERT_OK(inference.text_embedding("A  Photo of a CAT")), cat);

  // The empty text still carries its start and end tokens.
  auto empty = ASSERT_OK(inference.text_embedding(""));
  EXPECT_NEAR(length(empty), 1.0f, 1e-6f);

  // Beyond 76 tokens the rest of the text has no effect.
  std::string long_text;
  for (int k = 0; k < 100; ++k) long_text += "cat ";
  EXPECT_EQ(ASSERT_OK(inference.text_embedding(long_text + "dog house")),
            ASSERT_OK(inference.text_embedding(long_text + "red car")));
  EXPECT_NE(ASSERT_OK(inference.text_embedding("cat cat dog")), ASSERT_OK(inference.text_embedding("cat cat car")));
}

TEST(TextEncoder, ReportsBrokenModels) {
  struct Case {
    const char* model;
    std::string error;
  };
  const Case cases[] = {
      {"text-zeros.onnx", "Empty or nonfinite embedding"},
      {"text-nan.onnx", "Empty or nonfinite embedding"},
      {"text-int64.onnx", "Cannot read the model's first output `input_ids_copy` as 32-bit floats: it holds int64"},
  };
  for (const auto& c : cases) {
    // The prototypes need the text encoder, so a broken one ends the loading.
    ModelFolder folder("vision.onnx", c.model);
    EXPECT_EQ(error_text(Inference::load(folder.dir.path, WorkerRole::Index)), c.error) << c.model;
  }
}

TEST(WorkerStartUp, LoadsWhatTheRoleNeeds) {
  ModelFolder folder;
  const auto manifest = folder.manifest();
  struct Case {
    std::optional<std::string> role;
    bool image_session;
  };
  const Case cases[] = {
      {std::nullopt, true}, {"index", true}, {"Query", true}, {"query ", true}, {"", true}, {"query", false},
  };
  for (const auto& c : cases) {
    std::map<std::string, std::string> vars = {{"TAVRINE_OCR_LANGUAGES", " en-US , de-DE ,"}};
    if (c.role) vars["TAVRINE_WORKER_ROLE"] = *c.role;
    auto inference = ASSERT_OK(Inference::create(manifest, folder.dir.path, env_of(vars)));
    EXPECT_EQ(inference.image_session.has_value(), c.image_session) << (c.role ? *c.role : "(unset)");
    EXPECT_EQ(inference.languages, (std::vector<std::string>{"en-US", "de-DE", ""}));
    ASSERT_EQ(inference.prototypes.size(), 8u);
  }
}

TEST(WorkerStartUp, EndsAtTheFirstFailure) {
  auto env = env_of({{"TAVRINE_OCR_LANGUAGES", "en-US"}});
  {
    // Verification comes first, and its error is passed on unchanged.
    ModelFolder folder;
    auto manifest = folder.manifest();
    manifest.files[1].sha256 = std::string(64, '0');
    EXPECT_EQ(error_text(Inference::create(manifest, folder.dir.path, env)), "Model verification failed: text.onnx");
  }
  {
    // A file that is no model: the runtime's own message.
    ModelFolder folder("", "text.onnx");
    testing::write_file(folder.dir.file("vision.onnx"), "not a model");
    auto loaded = Inference::create(folder.manifest(), folder.dir.path, env);
    ASSERT_FALSE(loaded);
    EXPECT_NE(error_text(loaded), "");
    EXPECT_EQ(error_text(loaded).find("Tokenizer"), std::string::npos);
  }
  {
    ModelFolder folder("vision.onnx", "text.onnx", "");
    testing::write_file(folder.dir.file("tokenizer.json"), "{\"model\": ");
    auto loaded = Inference::create(folder.manifest(), folder.dir.path, env);
    EXPECT_EQ(error_text(loaded).rfind("Tokenizer: ", 0), 0u) << error_text(loaded);
  }
  {
    ModelFolder folder("vision.onnx", "text.onnx", "");
    EXPECT_EQ(error_text(Inference::load(folder.dir.path, WorkerRole::Index)).rfind("Tokenizer: ", 0), 0u);
  }
}

TEST(WorkerStartUp, SessionErrorsCarryTheRuntimeMessage) {
  auto missing = onnx::session(models_dir() + "/no-such-model.onnx");
  ASSERT_FALSE(missing);
  EXPECT_NE(error_text(missing).find("no-such-model.onnx"), std::string::npos) << error_text(missing);
}

}  // namespace
}  // namespace tavrine
