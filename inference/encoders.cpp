// The model runtime, the image and text encoders, and the worker state's start-up.

#include "inference/encoders.hpp"

#include <onnxruntime_c_api.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <mutex>

namespace tavrine::onnx {

namespace {

// Runs the image and text models and gets the worker ready to use them. At start-up the model
// files are verified, the runtime environment is created, then the sessions and tokenizer are
// loaded, and last the category prototypes are built with the text encoder just loaded. An image
// is fitted onto a square canvas, turned into a float tensor, run through its model and scaled to
// length 1; a text takes the same path from token ids. All sessions share one process-wide
// environment, created under a lock on first use.
const OrtApi* api() {
  // The table is looked up once. GetApi gives null when the library is older than the headers,
  // which env() checks before the table is used.
  static const OrtApi* table = OrtGetApiBase()->GetApi(ORT_API_VERSION);
  return table;
}

// Every runtime status becomes our error with the runtime's message, and is released.
Result<void> check(OrtStatus* status) {
  if (!status) return {};
  // The message belongs to the status, so it is copied before the status is released.
  std::string message = api()->GetErrorMessage(status);
  api()->ReleaseStatus(status);
  return fail(std::move(message));
}

// The release functions are function pointers stored in the API table, so the deleter takes a
// pointer to the table's member and looks it up when it runs.
template <class T, void (*OrtApi::*Release)(T*)>
struct Releaser {
  void operator()(T* p) const {
    if (p) (api()->*Release)(p);
  }
};
using EnvPtr = std::unique_ptr<OrtEnv, Releaser<OrtEnv, &OrtApi::ReleaseEnv>>;
using OptionsPtr = std::unique_ptr<OrtSessionOptions, Releaser<OrtSessionOptions, &OrtApi::ReleaseSessionOptions>>;
using MemoryInfoPtr = std::unique_ptr<OrtMemoryInfo, Releaser<OrtMemoryInfo, &OrtApi::ReleaseMemoryInfo>>;
using ValuePtr = std::unique_ptr<OrtValue, Releaser<OrtValue, &OrtApi::ReleaseValue>>;
using ShapeInfoPtr = std::unique_ptr<OrtTensorTypeAndShapeInfo,
                                     Releaser<OrtTensorTypeAndShapeInfo, &OrtApi::ReleaseTensorTypeAndShapeInfo>>;

const char* severity_name(OrtLoggingLevel severity) {
  switch (severity) {
    case ORT_LOGGING_LEVEL_VERBOSE:
      return "verbose";
    case ORT_LOGGING_LEVEL_INFO:
      return "info";
    case ORT_LOGGING_LEVEL_WARNING:
      return "warning";
    case ORT_LOGGING_LEVEL_ERROR:
      return "error";
    case ORT_LOGGING_LEVEL_FATAL:
      return "fatal";
  }
  return "log";
}

// The runtime's default sink is not ours to choose; this one is known to write to standard error.
void log_to_stderr(void*, OrtLoggingLevel severity, const char* category, const char*, const char*,
                   const char* message) {
  std::fprintf(stderr, "onnxruntime %s [%s]: %s\n", severity_name(severity), category ? category : "",
               message ? message : "");
}

// Guards the creation of the environment, so two threads asking at once cannot create it twice.
std::mutex env_mutex;
EnvPtr& env_slot() {
  static EnvPtr env;
  return env;
}

// A failed creation leaves the slot empty and the next call tries again. Once filled, the slot is
// not reset here, so the returned pointer stays valid after the lock is released.
Result<OrtEnv*> env() {
  std::lock_guard lock(env_mutex);
  auto& slot = env_slot();
  if (!slot) {
    if (!api()) {
      // The version string comes from the base object, which works even when the table is null.
      return fail("The ONNX Runtime library does not offer API version " + std::to_string(ORT_API_VERSION) +
                  " (it is " + OrtGetApiBase()->GetVersionString() + ")");
    }
    OrtEnv* raw = nullptr;
    TRY(check(api()->CreateEnvWithCustomLogger(log_to_stderr, nullptr, ORT_LOGGING_LEVEL_WARNING, "default", &raw)));
    slot.reset(raw);
  }
  return slot.get();
}

std::string type_name(ONNXTensorElementDataType type) {
  switch (type) {
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT:
      return "float";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_DOUBLE:
      return "double";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT16:
      return "float16";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_INT64:
      return "int64";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_INT32:
      return "int32";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_UINT8:
      return "uint8";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_INT8:
      return "int8";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_BOOL:
      return "bool";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_STRING:
      return "string";
    default:
      return "element type " + std::to_string(static_cast<int>(type));
  }
}

// Runs one input through the session and copies out its first output. Each raw pointer goes into
// its owner right after its call succeeds, so an early return on a later error releases what was
// made before it.
Result<std::vector<float>> run(const Session& s, const char* input_name, std::span<const int64_t> shape,
                               const void* data, size_t bytes, ONNXTensorElementDataType type) {
  const OrtApi& ort = *api();
  OrtMemoryInfo* raw_memory = nullptr;
  TRY(check(ort.CreateCpuMemoryInfo(OrtArenaAllocator, OrtMemTypeDefault, &raw_memory)));
  MemoryInfoPtr memory(raw_memory);

  // The runtime only reads an input tensor, though its signature wants a mutable buffer.
  OrtValue* raw_input = nullptr;
  // The tensor wraps the caller's buffer without copying it, so that data must stay alive and
  // unchanged until Run has returned.
  TRY(check(ort.CreateTensorWithDataAsOrtValue(memory.get(), const_cast<void*>(data), bytes, shape.data(), shape.size(),
                                               type, &raw_input)));
  ValuePtr input(raw_input);

  const char* output_names[] = {s.first_output.c_str()};
  const OrtValue* inputs[] = {input.get()};
  // A null output asks the runtime to allocate the tensor itself; it is then ours to release.
  OrtValue* raw_output = nullptr;
  TRY(check(ort.Run(s.handle.get(), nullptr, &input_name, inputs, 1, output_names, 1, &raw_output)));
  ValuePtr output(raw_output);

  int is_tensor = 0;
  TRY(check(ort.IsTensor(output.get(), &is_tensor)));
  if (!is_tensor) return fail("The model's first output `" + s.first_output + "` is not a tensor");
  OrtTensorTypeAndShapeInfo* raw_info = nullptr;
  TRY(check(ort.GetTensorTypeAndShape(output.get(), &raw_info)));
  ShapeInfoPtr info(raw_info);
  ONNXTensorElementDataType element = ONNX_TENSOR_ELEMENT_DATA_TYPE_UNDEFINED;
  TRY(check(ort.GetTensorElementType(info.get(), &element)));
  // The cast below would read the bytes of any other element type as meaningless floats.
  if (element != ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT)
    return fail("Cannot read the model's first output `" + s.first_output + "` as 32-bit floats: it holds " +
                type_name(element));
  size_t count = 0;
  TRY(check(ort.GetTensorShapeElementCount(info.get(), &count)));
  // An empty output is no error at this point; normalise refuses it later because its length is 0.
  if (count == 0) return std::vector<float>{};
  void* values = nullptr;
  TRY(check(ort.GetTensorMutableData(output.get(), &values)));
  const auto* floats = static_cast<const float*>(values);
  // The values live in the output tensor, which is released on return, hence the copy.
  return std::vector<float>(floats, floats + count);
}

}  // namespace

void SessionDeleter::operator()(OrtSession* s) const {
  if (s) api()->ReleaseSession(s);
}

// Lets start-up report a runtime problem before any model is opened; session() would create the
// environment anyway.
Result<void> environment() {
  TRY(env());
  return {};
}

Result<Session> session(const std::string& path) {
  OrtEnv* environment = TRY(env());
  const OrtApi& ort = *api();
  OrtSessionOptions* raw_options = nullptr;
  TRY(check(ort.CreateSessionOptions(&raw_options)));
  OptionsPtr options(raw_options);
  TRY(check(ort.SetIntraOpNumThreads(options.get(), 2)));

  OrtSession* raw_session = nullptr;
  TRY(check(ort.CreateSession(environment, path.c_str(), options.get(), &raw_session)));
  Session s;
  // Ownership is taken at once, so the failures below also release the session. The raw pointer
  // stays usable while s holds it.
  s.handle.reset(raw_session);

  size_t outputs = 0;
  TRY(check(ort.SessionGetOutputCount(raw_session, &outputs)));
  if (outputs == 0) return fail("The model " + path + " has no outputs");
  OrtAllocator* allocator = nullptr;
  TRY(check(ort.GetAllocatorWithDefaultOptions(&allocator)));
  char* name = nullptr;
  TRY(check(ort.SessionGetOutputName(raw_session, 0, allocator, &name)));
  // The runtime allocated the name with this allocator, so it is copied and then given back to the
  // same one.
  s.first_output = name;
  TRY(check(ort.AllocatorFree(allocator, name)));
  return s;
}

Result<std::vector<float>> run_floats(const Session& s, const char* input_name, std::span<const int64_t> shape,
                                      std::span<const float> data) {
  return run(s, input_name, shape, data.data(), data.size_bytes(), ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT);
}

// Differs from the overload above only in the element type of the input, here the token ids; the
// output must be floats in both.
Result<std::vector<float>> run_floats(const Session& s, const char* input_name, std::span<const int64_t> shape,
                                      std::span<const int64_t> data) {
  return run(s, input_name, shape, data.data(), data.size_bytes(), ONNX_TENSOR_ELEMENT_DATA_TYPE_INT64);
}

}  // namespace tavrine::onnx

namespace tavrine::encoders {

namespace {

// The Catmull-Rom kernel: cubic convolution with B = 0, C = 0.5.
float catmull_rom(float x) {
  // The kernel is 1 at 0 and 0 at 1 and 2, so sampling exactly on a pixel returns that pixel.
  // Between 1 and 2 it is negative, for example -0.0625 at 1.5, which sharpens edges but can push
  // results outside the byte range.
  float a = std::fabs(x);
  if (a < 1.0f) return (9.0f * a * a * a - 15.0f * a * a + 6.0f) / 6.0f;
  if (a < 2.0f) return (-3.0f * a * a * a + 15.0f * a * a - 24.0f * a + 12.0f) / 6.0f;
  return 0.0f;
}

// The input positions and normalised weights of each output position along one side.
struct Taps {
  size_t first = 0;
  std::vector<float> weights;
};

// Both sizes must be at least 1, which resample checks first. For 4 inputs and 2 outputs the ratio
// is 2 and the support 4; output 0 has its centre at 1, so the window from -3 to 5 is cut to
// inputs 0 to 3, with weights of about 0.459, 0.459, 0.120 and -0.037.
std::vector<Taps> taps(uint32_t in, uint32_t out) {
  std::vector<Taps> all(out);
  float ratio = static_cast<float>(in) / static_cast<float>(out);
  // Shrinking stretches the kernel so that every input pixel contributes and fine detail does not
  // alias; enlarging keeps its natural width.
  float r = std::max(ratio, 1.0f);
  float support = 2.0f * r;
  for (uint32_t o = 0; o < out; ++o) {
    float centre = (static_cast<float>(o) + 0.5f) * ratio;
    auto left = static_cast<int64_t>(std::floor(centre - support));
    left = std::clamp<int64_t>(left, 0, int64_t{in} - 1);
    auto right = static_cast<int64_t>(std::ceil(centre + support));
    // The lower bound left + 1 guarantees at least one tap, and the upper bound keeps reads inside
    // the input.
    right = std::clamp<int64_t>(right, left + 1, int64_t{in});
    auto& t = all[o];
    t.first = static_cast<size_t>(left);
    float sum = 0;
    for (int64_t i = left; i < right; ++i) {
      // The centre is measured from the image edge, where pixel i has its middle at i + 0.5;
      // taking off 0.5 turns it into a pixel index.
      float w = catmull_rom((static_cast<float>(i) - (centre - 0.5f)) / r);
      t.weights.push_back(w);
      sum += w;
    }
    // Cutting the window at a border changes the sum of the weights. Dividing by it keeps a flat
    // colour flat right up to the edge.
    for (float& w : t.weights) w /= sum;
  }
  return all;
}

// The clamp comes before the cast because the negative weights can give values below 0 or above
// 255, and converting those to a byte is undefined.
uint8_t to_byte(float v) { return static_cast<uint8_t>(std::round(std::clamp(v, 0.0f, 255.0f))); }

}  // namespace

// Scales the longer side to kSide, up or down, and the other by the same factor, then centres the
// result. Sizes of 0 count as 1, which avoids a division by zero.
Placement place(uint32_t width, uint32_t height) {
  width = std::max(width, 1u);
  height = std::max(height, 1u);
  float s = static_cast<float>(kSide) / static_cast<float>(std::max(width, height));
  auto side = [&](uint32_t n) {
    float scaled = std::round(static_cast<float>(n) * s);
    // The short side of a very thin image could round to 0; it keeps at least one pixel.
    return static_cast<uint32_t>(std::clamp(scaled, 1.0f, static_cast<float>(kSide)));
  };
  Placement p;
  p.width = side(width);
  p.height = side(height);
  // With an odd remainder the spare pixel goes to the right, and likewise to the bottom: 5 spare
  // columns leave 2 on the left and 3 on the right.
  p.left = (kSide - p.width) / 2;
  p.top = (kSide - p.height) / 2;
  return p;
}

std::vector<uint8_t> resample(const RgbView& image, uint32_t width, uint32_t height) {
  const uint32_t w = image.width, h = image.height;
  std::vector<uint8_t> out(size_t{width} * height * 3);
  if (w == 0 || h == 0 || width == 0 || height == 0) return out;  // nothing to sample from or into
  // At equal size the pixels are copied exactly. Going row by row drops any padding that the
  // stride adds.
  if (width == w && height == h) {
    for (uint32_t y = 0; y < h; ++y)
      std::copy_n(image.data + y * image.stride, size_t{w} * 3, out.data() + size_t{y} * w * 3);
    return out;
  }

  // Vertical pass: h rows to `height` rows, full width, float channels.
  const size_t row_values = size_t{w} * 3;
  // The intermediate rows stay as floats, so overshoot and fractions survive and rounding happens
  // once, at the end.
  std::vector<float> middle(row_values * height, 0.0f);
  auto rows = taps(h, height);
  for (uint32_t o = 0; o < height; ++o) {
    float* dst = middle.data() + o * row_values;
    const auto& t = rows[o];
    for (size_t k = 0; k < t.weights.size(); ++k) {
      const uint8_t* src = image.data + (t.first + k) * image.stride;
      float weight = t.weights[k];
      for (size_t v = 0; v < row_values; ++v) dst[v] += weight * static_cast<float>(src[v]);
    }
  }

  // Horizontal pass: w columns to `width` columns, into bytes.
  auto columns = taps(w, width);
  for (uint32_t y = 0; y < height; ++y) {
    const float* src = middle.data() + y * row_values;
    uint8_t* dst = out.data() + size_t{y} * width * 3;
    for (uint32_t o = 0; o < width; ++o) {
      // The same taps serve every row, since they depend on the two widths alone.
      const auto& t = columns[o];
      float sum[3] = {0, 0, 0};
      for (size_t k = 0; k < t.weights.size(); ++k) {
        const float* px = src + (t.first + k) * 3;
        for (int c = 0; c < 3; ++c) sum[c] += t.weights[k] * px[c];
      }
      for (int c = 0; c < 3; ++c) dst[o * 3 + c] = to_byte(sum[c]);
    }
  }
  return out;
}

// Pads the fitted image to a square with its own average colour. The average is taken after
// resampling, so it covers exactly the pixels that will be visible.
std::vector<uint8_t> canvas(const RgbView& image) {
  Placement p = place(image.width, image.height);
  // An image without pixels leaves a black square.
  std::vector<uint8_t> fitted = resample(image, p.width, p.height);

  uint64_t sums[3] = {0, 0, 0};
  for (size_t k = 0; k < fitted.size(); k += 3)
    for (int c = 0; c < 3; ++c) sums[c] += fitted[k + c];
  // Cannot be 0, because place gives both sides at least one pixel.
  const uint64_t pixels = uint64_t{p.width} * p.height;
  uint8_t mean[3];
  for (int c = 0; c < 3; ++c) mean[c] = static_cast<uint8_t>(sums[c] / pixels);

  std::vector<uint8_t> out(kPlane * 3);
  for (size_t k = 0; k < out.size(); k += 3) std::copy_n(mean, 3, out.data() + k);
  // The whole square is filled first and the image rows are laid over it; the placement keeps each
  // row within the square.
  for (uint32_t y = 0; y < p.height; ++y)
    std::copy_n(fitted.data() + size_t{y} * p.width * 3, size_t{p.width} * 3,
                out.data() + (size_t{p.top + y} * kSide + p.left) * 3);
  return out;
}

// Expects kPlane interleaved RGB pixels and returns three separate planes: the green byte of pixel
// 2, at index 7, ends up at kPlane + 2.
std::vector<float> pixel_values(std::span<const uint8_t> canvas) {
  std::vector<float> tensor(kTensorSize);
  // Every byte value maps to one float per channel; a table keeps the arithmetic identical.
  float table[3][256];
  for (int c = 0; c < 3; ++c)
    for (int v = 0; v < 256; ++v) table[c][v] = (static_cast<float>(v) / 255.0f - kMean[c]) / kDeviation[c];
  for (size_t i = 0; i < kPlane; ++i)
    for (int c = 0; c < 3; ++c) tensor[c * kPlane + i] = table[c][canvas[i * 3 + c]];
  return tensor;
}

// With both this result and the prototypes at length 1, their dot product is a cosine, the scale
// on which the categoriser applies its fixed thresholds. A zero or nonfinite vector has no
// direction and is an error.
Result<std::vector<float>> normalise(std::span<const float> values) {
  float squares = 0;
  for (float v : values) squares += v * v;
  float length = std::sqrt(squares);
  if (!std::isfinite(length) || length < 1e-8f) return fail("Empty or nonfinite embedding");
  std::vector<float> out(values.begin(), values.end());
  for (float& v : out) v /= length;
  return out;
}

}  // namespace tavrine::encoders

namespace tavrine {

// The match is exact: an unset variable or any other text, "Query" included, gives the index role.
WorkerRole worker_role(const sys::Env& env) {
  auto role = env.var("TAVRINE_WORKER_ROLE");
  return role && *role == "query" ? WorkerRole::Query : WorkerRole::Index;
}

Result<Inference> Inference::create(const std::string& model_folder, const sys::Env& env) {
  return create(TRY(models::manifest()), model_folder, env);
}

Result<Inference> Inference::create(const models::Manifest& manifest, const std::string& model_folder,
                                    const sys::Env& env) {
  // Verification comes before loading, so no session is created from files that fail it.
  TRY(models::verify(manifest, model_folder));
  Inference inference = TRY(load(model_folder, worker_role(env)));
  inference.languages = ocr::worker_languages(env);
  return inference;
}

Result<Inference> Inference::load(const std::string& model_folder, WorkerRole role) {
  TRY(onnx::environment());
  Inference inference;
  // A query worker skips the image model, and embed_tensor later turns that missing session into
  // an error.
  if (role != WorkerRole::Query) inference.image_session = TRY(onnx::session(model_folder + "/vision.onnx"));
  inference.text_session = TRY(onnx::session(model_folder + "/text.onnx"));
  auto tok = tokenizer::load(model_folder + "/tokenizer.json");
  if (!tok) return fail("Tokenizer: " + full_text(tok.error()));
  inference.tokenizer = std::move(*tok);
  // The prototypes come last because the lambda calls text_embedding, which needs the text session
  // and the tokenizer in place. It holds a reference to the local object, which is fine as the
  // encoder is used only during this call.
  inference.prototypes =
      TRY(categoriser::build_prototypes([&](std::string_view prompt) { return inference.text_embedding(prompt); }));
  return inference;
}

Result<std::vector<float>> Inference::embed(const encoders::RgbView& image) const {
  auto tensor = encoders::pixel_values(encoders::canvas(image));
  return embed_tensor(tensor);
}

Result<std::vector<float>> Inference::embed_tensor(std::span<const float> pixel_values) const {
  if (!image_session) return fail("This worker only encodes search queries");
  // One image, three channels, then rows and columns, the plane order that pixel_values produces.
  static constexpr int64_t shape[] = {1, 3, encoders::kSide, encoders::kSide};
  auto output = TRY(onnx::run_floats(*image_session, "pixel_values", shape, pixel_values));
  return encoders::normalise(output);
}

Result<std::vector<float>> Inference::text_embedding(std::string_view text) const {
  auto ids = TRY(tokenizer::tokenize(tokenizer, text));
  // The shape is fixed at one row of kContextLength ids, so the tokenizer has to deliver that many
  // whatever the length of the text.
  static constexpr int64_t shape[] = {1, static_cast<int64_t>(tokenizer::kContextLength)};
  auto output = TRY(onnx::run_floats(text_session, "input_ids", shape, ids));
  return encoders::normalise(output);
}

std::string Inference::categorize(std::span<const float> embedding, std::string_view text) const {
  auto ranked = categoriser::rank(prototypes, embedding);
  // The variable only has to exist; even an empty value turns the line on. It shows the scores
  // before the text test, so its first name need not be the one returned.
  if (std::getenv("TAVRINE_TIMING")) std::fprintf(stderr, "%s\n", categoriser::timing_line(ranked).c_str());
  return categoriser::choose(ranked, text);
}

}  // namespace tavrine
