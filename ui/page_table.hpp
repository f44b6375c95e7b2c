#pragma once
// The generated table behind `tavrine::page` (written by embed_page.cpp at build time).

#include <cstddef>
#include <string_view>

#include "ui/page.hpp"

namespace tavrine::page::table {

extern const File kFiles[];  // in path order
extern const size_t kCount;
extern const std::string_view kScriptHash;

}  // namespace tavrine::page::table
