// The fixed texts of the pages, by key, in the language a template chooses (LANGUAGE), with
// the template's own replacements (TEXTS). Without a LANGUAGE section a page says what it
// always said, byte for byte: the standard texts. A text is HTML; the values put into it
// (`$name$` places: a field's name, the mail server's dialogue) come escaped where they came
// from outside.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace postlark {

/// The languages of the pages: the standard texts, or one of the LANGUAGE section's.
enum class Language { standard, en, de, fr, es, it, nl, pt, pl };

/// The language a LANGUAGE section names ("de", blanks around it and the case of its letters
/// ignored); none for any other text.
std::optional<Language> language_named(std::string_view name);

/// The language's code as a page's `lang` names it: "de"; "en" for the standard texts.
std::string_view language_code(Language language);

/// One fixed text: its key and its text in one language.
struct TextEntry {
  std::string_view key;
  std::string_view text;
};

/// The values a text's `$name$` places take.
using TextValues = std::vector<std::pair<std::string_view, std::string>>;

/// `text` with each `$name$` of `values` replaced by its value, once: a value is never read
/// again for places. A `$` that begins no listed name stays as it is.
std::string fill_values(std::string_view text, const TextValues& values);

/// Every key, in the order the guide lists them, with its standard text (the template-fault
/// texts, `setup.*`, have none: each fault keeps its own words there).
const std::vector<TextEntry>& standard_texts();

/// The texts of `language` (every key), in the order of `standard_texts`.
const std::vector<TextEntry>& texts_of(Language language);

/// True when `key` is the key of a fixed text.
bool is_text_key(std::string_view key);

/// The standard text of `key`, with `values` put in.
std::string standard_text(std::string_view key, const TextValues& values = {});

/// The texts a request's pages use: the template's language and its replacements.
struct PageTexts {
  Language language = Language::standard;
  std::vector<std::pair<std::string, std::string>> replaced;  ///< TEXTS: key, text

  /// The text of `key`, with `values` put in: the template's replacement, else the
  /// language's text; in the standard language without a replacement, `own` when given (the
  /// text the page was made with), else the standard text.
  std::string text(std::string_view key, const TextValues& values = {},
                   std::optional<std::string_view> own = std::nullopt) const;
  /// True when the template replaces `key`.
  bool replaces(std::string_view key) const;
};

/// One line of a TEXTS section that does not hold a usable replacement: its number (from 1)
/// and what is wrong with it.
struct TextsFault {
  std::size_t line;
  std::string what;
};

/// Reads a TEXTS section: "key = text" a line (blanks around both ignored, empty lines
/// skipped); a line without '=' or with an unknown key is left out and named in `faults`.
std::vector<std::pair<std::string, std::string>> parse_texts(std::string_view section,
                                                             std::vector<TextsFault>& faults);

}  // namespace postlark
