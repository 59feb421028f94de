// The tables of the fixed texts, one file a language (page_texts_XX.cpp): every key of the
// standard table, in its order.
#pragma once

#include <vector>

#include "cgi/page_texts.h"

namespace postlark {

extern const std::vector<TextEntry> TEXTS_STANDARD;
extern const std::vector<TextEntry> TEXTS_EN;
extern const std::vector<TextEntry> TEXTS_DE;
extern const std::vector<TextEntry> TEXTS_FR;
extern const std::vector<TextEntry> TEXTS_ES;
extern const std::vector<TextEntry> TEXTS_IT;
extern const std::vector<TextEntry> TEXTS_NL;
extern const std::vector<TextEntry> TEXTS_PT;
extern const std::vector<TextEntry> TEXTS_PL;

}  // namespace postlark
