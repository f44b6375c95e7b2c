#pragma once
// The application's version, fixed at build time from the project's version: what the updater
// compares with the manifest's, what the usage ping reports and what the page shows.

#include <string_view>

namespace tavrine {

inline constexpr std::string_view kVersion = TAVRINE_VERSION;

}  // namespace tavrine
