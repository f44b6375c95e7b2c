#pragma once
// The languages text recognition reads in: the fixed table of language tags and the Tesseract packs
// that read them, which of them are installed, the user's languages from the locale, and the
// resolution of a request onto what is installed.
//
// Languages are named by tags such as "en-US" or "zh-Hans" everywhere; a language counts as
// supported when its pack is installed. Only files and environment variables are read here, so the
// application answers questions about languages without loading the recogniser.

#include <string>
#include <string_view>
#include <vector>

#include "engine/sys/env.hpp"

namespace tavrine::ocr {

// The functions below that take an Env read its environment variables only; those without one read
// the process's.

// One tag of the table and the Tesseract pack that reads it.
struct Language {
  const char* tag;
  const char* code;
};
// Every language the recogniser can be asked for, in the order in which they are offered.
const std::vector<Language>& language_table();
// The table's entry for a tag (ASCII case ignored); none for a tag outside the table.
const Language* find_language(std::string_view tag);

// The folder of the language packs: TESSDATA_PREFIX when set, else the system's.
std::string tessdata_dir(const sys::Env& env);

// Tags whose pack is installed in `tessdata`, in table order; "en-US" alone when none is.
std::vector<std::string> supported_languages(const std::string& tessdata);
std::vector<std::string> supported_languages();

// The user's preferred languages from the locale: LANGUAGE's list when it names any, else the
// first of LC_ALL, LC_MESSAGES and LANG that is set ("de_DE.UTF-8" becomes "de-DE"). The C and
// POSIX locales name no language.
std::vector<std::string> system_languages(const sys::Env& env);
std::vector<std::string> system_languages();

// Maps requested tags onto supported ones: exact match (ASCII case ignored), else the first
// supported tag of the same primary language (for Chinese, of the same script); no repeats;
// "en-US" added when no English tag results and it is supported.
std::vector<std::string> resolve_languages(const std::vector<std::string>& requested,
                                           const std::vector<std::string>& supported);

// The languages to recognise with: the requested ones, or the system's when none are requested,
// resolved against the supported ones.
std::vector<std::string> active_languages(const std::vector<std::string>& requested, const sys::Env& env);
std::vector<std::string> active_languages(const std::vector<std::string>& requested);

// TAVRINE_OCR_LANGUAGES split at every comma, each piece trimmed; empty pieces stay.
std::vector<std::string> languages_from_env(std::string_view value);
// The worker's languages: TAVRINE_OCR_LANGUAGES when it is set, valid UTF-8 and not blank, else
// the active languages of an empty request.
std::vector<std::string> worker_languages(const sys::Env& env);

}  // namespace tavrine::ocr
