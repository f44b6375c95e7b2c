// The fixture models against the model runtime the worker uses: each loads through the C API at
// the version our headers declare, takes the real encoders' input, and yields the first output the
// error paths expect.

#include <onnxruntime_c_api.h>

#include <cmath>
#include <memory>

#include "tests/testing.hpp"

// The runtime keeps a few bytes of its own for the life of the process; they are not ours to free.
extern "C" const char* __lsan_default_suppressions() { return "leak:libonnxruntime.so\n"; }

namespace tavrine {
namespace {

// The function table is looked up on the first call and kept for the process. A runtime older than
// the headers returns null for ORT_API_VERSION; the null is kept as well, so each later call
// throws the same error instead of calling through a null table.
const OrtApi& ort() {
  static const OrtApi* api = OrtGetApiBase()->GetApi(ORT_API_VERSION);
  if (!api)
    throw std::runtime_error("the ONNX Runtime library does not offer API version " + std::to_string(ORT_API_VERSION));
  return *api;
}

// Turns the C API's error convention into exceptions: a null status means success, and anything
// else is an object the caller has to release.
void check(OrtStatus* status) {
  if (!status) return;
  // The message text belongs to the status, so it is copied before the status is released.
  std::string message = ort().GetErrorMessage(status);
  ort().ReleaseStatus(status);
  throw std::runtime_error(message);
}

// The release functions are members of the API table rather than free functions, so the deleter
// takes a pointer to the table member and looks it up through ort() when it runs. It holds no
// state, and unique_ptr calls it only for non-null handles.
template <class T, void (*OrtApi::*Release)(T*)>
struct Releaser {
  void operator()(T* p) const { (ort().*Release)(p); }
};
using Env = std::unique_ptr<OrtEnv, Releaser<OrtEnv, &OrtApi::ReleaseEnv>>;
using Options = std::unique_ptr<OrtSessionOptions, Releaser<OrtSessionOptions, &OrtApi::ReleaseSessionOptions>>;
using Session = std::unique_ptr<OrtSession, Releaser<OrtSession, &OrtApi::ReleaseSession>>;
using MemoryInfo = std::unique_ptr<OrtMemoryInfo, Releaser<OrtMemoryInfo, &OrtApi::ReleaseMemoryInfo>>;
using Value = std::unique_ptr<OrtValue, Releaser<OrtValue, &OrtApi::ReleaseValue>>;
using Info = std::unique_ptr<OrtTensorTypeAndShapeInfo,
                             Releaser<OrtTensorTypeAndShapeInfo, &OrtApi::ReleaseTensorTypeAndShapeInfo>>;

// One environment, created on first use, serves the sessions of all runs. Callers borrow the
// pointer and must not release it.
OrtEnv* env() {
  static Env e = [] {
    OrtEnv* raw = nullptr;
    check(ort().CreateEnv(ORT_LOGGING_LEVEL_WARNING, "default", &raw));
    return Env(raw);
  }();
  return e.get();
}

std::string model(std::string_view name) { return testing::test_binary_dir() + "/models/" + std::string(name); }

// The count covers all dimensions multiplied together. The floats are filled for float outputs
// only, so an int64 output has a count but an empty vector.
struct Output {
  ONNXTensorElementDataType type = ONNX_TENSOR_ELEMENT_DATA_TYPE_UNDEFINED;
  size_t count = 0;
  std::vector<float> floats;
};

// Runs a model on one input tensor and reads its first output.
Output run(const std::string& path, const char* input, std::vector<int64_t> shape, void* data, size_t bytes,
           ONNXTensorElementDataType type) {
  // Each raw handle goes into its owner directly after its check, so that a later call that throws
  // still releases everything made before it.
  OrtSessionOptions* raw_options = nullptr;
  check(ort().CreateSessionOptions(&raw_options));
  Options options(raw_options);
  check(ort().SetIntraOpNumThreads(options.get(), 2));
  OrtSession* raw_session = nullptr;
  check(ort().CreateSession(env(), path.c_str(), options.get(), &raw_session));
  Session session(raw_session);

  OrtMemoryInfo* raw_memory = nullptr;
  check(ort().CreateCpuMemoryInfo(OrtArenaAllocator, OrtMemTypeDefault, &raw_memory));
  MemoryInfo memory(raw_memory);
  OrtValue* raw_tensor = nullptr;
  // The tensor wraps the caller's buffer without copying it, so the data has to stay alive and
  // unmoved until Run has returned. The callers below hold it in a by-value parameter for that
  // reason.
  check(ort().CreateTensorWithDataAsOrtValue(memory.get(), data, bytes, shape.data(), shape.size(), type, &raw_tensor));
  Value tensor(raw_tensor);

  OrtAllocator* allocator = nullptr;
  check(ort().GetAllocatorWithDefaultOptions(&allocator));
  char* first_name = nullptr;
  check(ort().SessionGetOutputName(session.get(), 0, allocator, &first_name));
  // The runtime allocates the name with its allocator; copying it here lets that memory go back at
  // once, while Run still has a valid string to point at.
  std::string name = first_name;
  check(ort().AllocatorFree(allocator, first_name));

  const char* output_names[] = {name.c_str()};
  const OrtValue* inputs[] = {tensor.get()};
  OrtValue* raw_output = nullptr;
  // The null run options mean the defaults, and a null output slot asks the runtime to allocate
  // the result, which the caller then owns.
  check(ort().Run(session.get(), nullptr, &input, inputs, 1, output_names, 1, &raw_output));
  Value output(raw_output);

  OrtTensorTypeAndShapeInfo* raw_info = nullptr;
  check(ort().GetTensorTypeAndShape(output.get(), &raw_info));
  Info info(raw_info);
  Output out;
  check(ort().GetTensorElementType(info.get(), &out.type));
  check(ort().GetTensorShapeElementCount(info.get(), &out.count));
  // The buffer may be read as floats only when the element type says so. The values are copied
  // because the buffer is released together with the output value.
  if (out.type == ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT) {
    void* values = nullptr;
    check(ort().GetTensorMutableData(output.get(), &values));
    out.floats.assign(static_cast<float*>(values), static_cast<float*>(values) + out.count);
  }
  return out;
}

Output vision(std::string_view name, std::vector<float> pixels) {
  return run(model(name), "pixel_values", {1, 3, 224, 224}, pixels.data(), pixels.size() * sizeof(float),
             ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT);
}

Output text(std::string_view name, std::vector<int64_t> ids) {
  // Shorter lists are padded with 49407 and longer ones cut to 77. For example, {49406, 2368,
  // 49407} gets 74 more copies of 49407.
  ids.resize(77, 49407);
  return run(model(name), "input_ids", {1, 77}, ids.data(), ids.size() * sizeof(int64_t),
             ONNX_TENSOR_ELEMENT_DATA_TYPE_INT64);
}

std::vector<float> flat_image(float value) { return std::vector<float>(3 * 224 * 224, value); }

std::vector<float> gradient_image() {
  std::vector<float> pixels(3 * 224 * 224);
  // The remainder is the column, so each row of every channel climbs from -1 at column 0 to 223 /
  // 112 - 1, about 0.99, at column 223.
  for (size_t k = 0; k < pixels.size(); ++k) pixels[k] = static_cast<float>(k % 224) / 112.0f - 1.0f;
  return pixels;
}

bool all_finite(const std::vector<float>& v) {
  for (float x : v)
    if (!std::isfinite(x)) return false;
  return true;
}

TEST(FixtureModels, RuntimeOffersOurApiVersion) {
  // The runtime is asked directly rather than through ort(), so a missing version shows up as a
  // failed expectation instead of an exception.
  EXPECT_NE(OrtGetApiBase()->GetApi(ORT_API_VERSION), nullptr);
  EXPECT_EQ(std::string(OrtGetApiBase()->GetVersionString()).substr(0, 5), "1.29.");
}

TEST(FixtureModels, EncodersGiveDistinctDeterministicEmbeddings) {
  Output grey = vision("vision.onnx", flat_image(0.5f));
  Output gradient = vision("vision.onnx", gradient_image());
  ASSERT_EQ(grey.type, ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT);
  ASSERT_EQ(grey.count, 512u);
  ASSERT_EQ(gradient.count, 512u);
  // This has to hold for the next comparison to mean anything: a NaN differs from itself, so
  // vectors holding one would count as distinct.
  EXPECT_TRUE(all_finite(grey.floats));
  EXPECT_NE(grey.floats, gradient.floats);
  // Each run builds a new session, so exact equality here shows that the result depends on neither
  // the session nor an earlier run.
  EXPECT_EQ(vision("vision.onnx", flat_image(0.5f)).floats, grey.floats);

  Output cat = text("text.onnx", {49406, 320, 1125, 539, 320, 2368, 49407});
  Output diagram = text("text.onnx", {49406, 320, 22697, 49407});
  ASSERT_EQ(cat.type, ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT);
  ASSERT_EQ(cat.count, 512u);
  EXPECT_TRUE(all_finite(cat.floats));
  EXPECT_NE(cat.floats, diagram.floats);
  EXPECT_EQ(text("text.onnx", {49406, 320, 1125, 539, 320, 2368, 49407}).floats, cat.floats);
}

TEST(FixtureModels, BrokenModelsGiveBrokenOutputs) {
  for (std::string_view kind : {"short", "zeros", "nan"}) {
    Output outputs[] = {vision("vision-" + std::string(kind) + ".onnx", gradient_image()),
                        text("text-" + std::string(kind) + ".onnx", {49406, 2368, 49407})};
    for (const auto& out : outputs) {
      // The type is asserted first because floats stays empty for other types, and the loops over
      // it below would then pass without checking a value.
      ASSERT_EQ(out.type, ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT) << kind;
      if (kind == "short") {
        EXPECT_EQ(out.count, 100u);
        EXPECT_TRUE(all_finite(out.floats));
      } else {
        ASSERT_EQ(out.count, 512u) << kind;
        for (float x : out.floats) {
          if (kind == "zeros")
            ASSERT_EQ(x, 0.0f);
          else
            ASSERT_TRUE(std::isnan(x));
        }
      }
    }
  }
  // This model succeeds at running but yields one int64 per input position, 77 in all, instead of
  // a float embedding.
  Output ids = text("text-int64.onnx", {49406, 2368, 49407});
  EXPECT_EQ(ids.type, ONNX_TENSOR_ELEMENT_DATA_TYPE_INT64);
  EXPECT_EQ(ids.count, 77u);
}

}  // namespace
}  // namespace tavrine
