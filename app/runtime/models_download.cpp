// The engine's side of the model download: where the files go and where the progress goes.
#include "app/runtime/models_download.hpp"

namespace tavrine {

namespace {

download::Reporter reporter(Engine& engine, const Emitter& emitter) {
  return {
      [&engine](const std::string& message, std::optional<float> progress) {
        auto stored = engine.stored_status.lock();
        stored->message = message;
        stored->note = StatusNote::Download;
        if (progress) stored->model_progress = *progress;
      },
      // The status lock is released before the status is assembled: Engine::status takes it
      // and the database one after the other.
      [&engine, &emitter] {
        if (auto status = engine.status()) emit(emitter, kModelDownloadProgress, to_json(*status));
      },
  };
}

}  // namespace

Result<void> download_models(Engine& engine, const Emitter& emitter) {
  return download::run(engine.models_dir(), engine.downloading, reporter(engine, emitter), engine.options.env);
}

Result<void> download_models(Engine& engine, const Emitter& emitter, const models::Manifest& manifest,
                             download::Schemes schemes) {
  return download::run(engine.models_dir(), manifest, schemes, engine.downloading, reporter(engine, emitter),
                       engine.options.env);
}

}  // namespace tavrine
