// The files the front serves from memory: the chat page and the KaTeX
// script, style sheet and fonts, embedded at build time (after a check of
// each KaTeX file against the committed manifest).
#pragma once

#include <span>
#include <string_view>

namespace torvex {

struct WebFile {
  std::string_view name;  // below "/katex/"
  std::string_view mime;
  std::string_view bytes;
};

// The chat page, one HTML document.
std::string_view chat_page();
// The 22 KaTeX files in manifest order.
std::span<const WebFile> katex_assets();

}  // namespace torvex
