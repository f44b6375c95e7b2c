#pragma once
// Region captures and the capture editor's files: the captures folder in the data folder, the
// folder that saved captures go to, the checks of a saved capture's path and of a raw PNG body, and
// the blocking work of recognising and saving an edited capture. The capture flow itself (the
// screenshot tool and the editor window) is the desktop's (app/desktop/capture.hpp).

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "app/commands/pool.hpp"
#include "app/commands/shell.hpp"
#include "app/runtime/engine.hpp"
#include "engine/sys/env.hpp"
#include "engine/sys/error.hpp"
#include "engine/sys/files.hpp"
#include "engine/text/languages.hpp"

namespace tavrine::capture {

inline constexpr uint64_t kMaxBody = 209715200;  // 200 MiB
inline constexpr double kEditorMinWidth = 760;
inline constexpr double kEditorMinHeight = 540;

// Milliseconds since 1970, 0 before.
uint64_t now_ms();

// "captures" in the application data folder (not created here).
std::string captures_dir(const Engine& engine);

// Creates `{prefix}-{ms}.png` in `folder` exclusively, moving to the next millisecond while the
// name is taken, so two callers never share a file.
Result<files::Temp> create_numbered(const std::string& folder, std::string_view prefix);

// The folder named `key` ("XDG_DESKTOP_DIR", "XDG_PICTURES_DIR") in the user's user-dirs.dirs
// ($XDG_CONFIG_HOME or ~/.config), when it is configured as "$HOME/..." or an absolute path.
std::optional<std::string> configured_user_dir(const sys::Env& env, const std::string& home, std::string_view key);

// Where saved captures go: the setting `capture_folder` when it names an existing folder that the
// folder rule allows (folder_rule.hpp), else the user's desktop folder (XDG) on the same terms, else
// "Desktop" in HOME ("/Desktop" without HOME), existing or not. Never the home folder itself nor
// anything in the data folder, so a stored or configured folder that is one falls back.
Result<std::string> capture_folder(Engine& engine, const sys::Env& env);

// The canonical form of `path` when it is a saved capture: inside the canonical capture folder, a
// UTF-8 file name beginning with "Tavrine Capture" and an indexed image type. A path that cannot be
// resolved fails with the system's text; anything else with "Only saved captures can be used here".
Result<std::string> saved_capture(Engine& engine, const sys::Env& env, const std::string& path);

// A raw body of 4 to 200 MiB bytes starting with 0x89 "PNG", else "Expected a PNG image".
Result<std::string> png_body(bool raw, const std::string& bytes);

// The pixel size in a PNG file's header, without decoding its pixels.
Result<std::pair<uint32_t, uint32_t>> image_size(const std::string& path);

// The editor window's size in logical points for a capture of width x height pixels: half the
// capture plus the editor's chrome, at least 760 x 540, and at most 0.86 of the primary monitor's
// logical size when there is one.
std::pair<double, double> editor_size(uint32_t width, uint32_t height, const std::optional<Monitor>& primary);

// Recognises the text of a PNG (as Markdown when asked) through the "index" worker, waiting for
// that worker's reply; the temporary file it hands the worker is always deleted.
enum class TextForm { Plain, Markdown };
Result<std::string> recognise_text(Engine& engine, const std::string& png, TextForm form);
// Copies recognised text and answers it: "No text found in this capture" when it is nothing but
// white space, and the clipboard is then left alone.
Result<std::string> copy_recognised(const Shell& shell, std::string text);

// Copies and/or saves an edited capture by `action` ("copy", "save-only", anything else is "save");
// answers the saved file's path, none for "copy". The Desktop folder is made when it is missing,
// and a folder that the folder rule refuses gets nothing written. A newly used capture folder
// outside every library folder is added to the library and rescanned on the pool `later` (the
// handler's blocking pool), which then emits "library-changed".
Result<std::optional<std::string>> save_capture(const std::shared_ptr<Engine>& engine, const Shell& shell,
                                                const sys::Env& env, const std::string& png, std::string_view action,
                                                ThreadPool& later);

}  // namespace tavrine::capture
