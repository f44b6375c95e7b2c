#pragma once
// The recognition worker's model side: the model runtime (one environment per process, a session
// per model file), the image encoder (fit into 224 x 224, mean-colour margins, channel statistics,
// run, normalise), the text encoder (tokenize, fit to 77 ids, run, normalise) and the worker state
// `Inference` that holds the sessions, the tokenizer, the category prototypes and the recognition
// languages for the life of the worker.
//
// The image preprocessing is spelled out step by step below because its numbers are part of the
// index: an embedding computed with another filter or rounding would not compare with the stored
// ones, so every step is a function of its own that tests pin down.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/store/models.hpp"
#include "engine/sys/error.hpp"
#include "inference/categoriser.hpp"
#include "inference/ocr.hpp"
#include "inference/tokenizer.hpp"

struct OrtSession;

namespace tavrine::onnx {

struct SessionDeleter {
  void operator()(OrtSession* s) const;
};

// One model file loaded into the runtime, with the name of its first output (the one we read).
struct Session {
  std::unique_ptr<OrtSession, SessionDeleter> handle;
  std::string first_output;
};

// Creates the process's runtime environment, named "default", on the first call; later calls
// reuse it. A failed creation is tried again by the next call. The runtime's own log lines go to
// standard error, never to standard output, which carries only the worker's replies.
Result<void> environment();

// Loads one model file with two intra-op threads on the CPU provider.
Result<Session> session(const std::string& path);

// Runs a session on one input tensor made over `data` (which must stay alive and unchanged for the
// call) and reads its first output as 32-bit floats. Runtime failures come back with the runtime's
// own message.
Result<std::vector<float>> run_floats(const Session& s, const char* input_name, std::span<const int64_t> shape,
                                      std::span<const float> data);
Result<std::vector<float>> run_floats(const Session& s, const char* input_name, std::span<const int64_t> shape,
                                      std::span<const int64_t> data);

}  // namespace tavrine::onnx

namespace tavrine::encoders {

inline constexpr uint32_t kSide = 224;                   // the encoder's square input
inline constexpr size_t kPlane = size_t{kSide} * kSide;  // values per channel plane
inline constexpr size_t kTensorSize = 3 * kPlane;

// The CLIP channel statistics, R, G, B.
inline constexpr float kMean[3] = {0.48145466f, 0.4578275f, 0.40821073f};
inline constexpr float kDeviation[3] = {0.26862954f, 0.26130258f, 0.27577711f};

// An 8-bit RGB image over the caller's buffer: interleaved R, G, B, rows top to bottom.
struct RgbView {
  const uint8_t* data = nullptr;
  uint32_t width = 0;
  uint32_t height = 0;
  size_t stride = 0;  // bytes from the start of one row to the next, at least 3 x width
};

// Where an image goes on the 224 x 224 canvas: its fitted size and its top-left corner.
struct Placement {
  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t left = 0;
  uint32_t top = 0;
  bool operator==(const Placement&) const = default;
};

// Scales the longer side to 224 keeping the proportion (small images are enlarged), each side
// rounded half away from zero and kept within 1..224, centred with any odd margin pixel on the
// right or bottom. Sides of 0 are treated as 1.
Placement place(uint32_t width, uint32_t height);

// Resamples to `width` x `height` packed RGB with the Catmull-Rom filter, vertical pass first
// (into float channels), then horizontal (clamped to 0..255, rounded half away from zero). The
// same size copies the pixels unchanged.
std::vector<uint8_t> resample(const RgbView& image, uint32_t width, uint32_t height);

// The 224 x 224 packed RGB canvas: the fitted image on a background of its mean colour (each
// channel's integer sum divided by the pixel count, the fraction dropped).
std::vector<uint8_t> canvas(const RgbView& image);

// The "pixel_values" tensor of a canvas: planes R, G, B of 224 rows of 224 values, each value
// (v / 255 - mean) / deviation of its channel.
std::vector<float> pixel_values(std::span<const uint8_t> canvas);

// Divides every value by the Euclidean length (summed in index order as 32-bit floats); a length
// below 1e-8 or not finite, which includes an empty vector, is "Empty or nonfinite embedding".
Result<std::vector<float>> normalise(std::span<const float> values);

}  // namespace tavrine::encoders

namespace tavrine {

// The role named by TAVRINE_WORKER_ROLE, which decides the sessions a worker loads (a query worker
// encodes search queries only): exactly "query" is the query role, anything else (or
// nothing) the index role.
WorkerRole worker_role(const sys::Env& env);

// The worker's state, built once at start-up and used by one request at a time.
struct Inference {
  tokenizer::Tokenizer tokenizer;
  std::optional<onnx::Session> image_session;  // absent in a query worker
  onnx::Session text_session;
  std::vector<categoriser::Prototype> prototypes;
  std::vector<std::string> languages;  // handed unchanged to every text recognition

  // The worker's start-up: verifies the model files against the embedded manifest (or the one
  // given), creates the runtime environment, loads the sessions the role asks for and the
  // tokenizer, takes the recognition languages from the environment and builds the category
  // prototypes. The first failure ends it.
  static Result<Inference> create(const std::string& model_folder, const sys::Env& env);
  static Result<Inference> create(const models::Manifest& manifest, const std::string& model_folder,
                                  const sys::Env& env);

  // The loading part of start-up without verification or languages: environment, sessions,
  // tokenizer ("Tokenizer: {}" when it cannot be read or loaded) and prototypes.
  static Result<Inference> load(const std::string& model_folder, WorkerRole role);

  // The image embedding: 512 floats of length 1 with the real model. A query worker does the
  // preprocessing and then fails with "This worker only encodes search queries".
  Result<std::vector<float>> embed(const encoders::RgbView& image) const;
  // Runs the image session on a ready "pixel_values" tensor (kTensorSize values).
  Result<std::vector<float>> embed_tensor(std::span<const float> pixel_values) const;

  // The text embedding of a text exactly as given.
  Result<std::vector<float>> text_embedding(std::string_view text) const;

  // The category of an image from its embedding and its plain text, or the empty text. With
  // TAVRINE_TIMING set, the top scores are written to standard error.
  std::string categorize(std::span<const float> embedding, std::string_view text) const;
};

}  // namespace tavrine
