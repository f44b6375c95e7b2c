#pragma once
// The model download as the engine runs it: into the data folder's `models/`, with its progress
// written to the engine's status record and sent to the pages as "model-download-progress".

#include <string>

#include "app/runtime/download.hpp"
#include "app/runtime/engine.hpp"
#include "app/runtime/events.hpp"

namespace tavrine {

// Downloads and verifies the model files of the embedded manifest. The caller has already swapped
// the Engine's `downloading` from false to true (refusing a second run while one is under way);
// the run clears it however it ends. While bytes arrive the status carries "Downloading <file>"
// and the progress, and each report (at most every 200 ms, and always the last byte) sends the
// whole status with "model-download-progress". At the end the message is "Recognition models
// verified and ready" or "Download failed. Retry to resume safely.", with no event: the page
// reads it from the next "indexing-progress" or the status command. A failure answers its
// outermost message, the text the page shows.
Result<void> download_models(Engine& engine, const Emitter& emitter);

// The same over a given manifest and address schemes (tests serve their own files).
Result<void> download_models(Engine& engine, const Emitter& emitter, const models::Manifest& manifest,
                             download::Schemes schemes);

}  // namespace tavrine
