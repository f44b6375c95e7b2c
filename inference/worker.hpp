#pragma once
// The inference worker: a child process that loads the models once and answers one JSON request
// line with one JSON reply line until its standard input ends.

#include <string>

#include "engine/media/images.hpp"
#include "engine/sys/error.hpp"
#include "engine/text/types.hpp"
#include "inference/encoders.hpp"

namespace tavrine::worker {

// The analysis of one 8-bit RGB image: text in reading order, embedding and category.
Result<Analysis> analyze(const Inference& inference, library::Image rgb);

// Renders one PDF page 1600 wide, writes its 1600 x 6400 preview, then analyses the rendering.
Result<Analysis> pdf_page(const Inference& inference, const std::string& path, uint64_t page,
                          const std::string& preview);

// The work of one request line; every failure becomes the reply's error text.
WorkerResponse answer(const Inference& inference, std::string_view line);

// Runs the worker on the model folder: start-up, then the request loop over standard input.
// Success when the input ends; otherwise the error that ended the worker.
Result<void> worker_main(const std::string& model_folder);

}  // namespace tavrine::worker
