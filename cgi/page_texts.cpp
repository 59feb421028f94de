/*
 * Finds the fixed text for a key and puts values into its places. Each language has a table of
 * entries, and one list ties the language to its code and its table; the standard texts are not in
 * that list and serve as the fallback. `PageTexts::text` looks first at the template's
 * replacements, then at the table of the chosen language, and passes what it finds through
 * `fill_values`. The replacements have the shape that `parse_texts` returns, which accepts only
 * keys found in the standard table.
 */
#include "cgi/page_texts.h"

#include "cgi/page_texts_tables.h"
#include "cgi/text.h"

namespace postlark {

namespace {

// Holds a pointer to the table, so the list copies no texts.
struct LanguageName {
  Language language;
  std::string_view code;
  const std::vector<TextEntry>* texts;
};

// `Language::standard` has no row here on purpose of the lookups below: no name can select it, its
// code falls back to "en" and its texts to `TEXTS_STANDARD`. A new language needs a row here, or
// it would silently behave like the standard one. The tables live in other source files, but
// taking their addresses does not depend on the order in which they are built.
const LanguageName LANGUAGES[] = {
    {Language::en, "en", &TEXTS_EN}, {Language::de, "de", &TEXTS_DE}, {Language::fr, "fr", &TEXTS_FR},
    {Language::es, "es", &TEXTS_ES}, {Language::it, "it", &TEXTS_IT}, {Language::nl, "nl", &TEXTS_NL},
    {Language::pt, "pt", &TEXTS_PT}, {Language::pl, "pl", &TEXTS_PL},
};

// A linear search with an exact, case-sensitive match; the first entry wins if a key stands twice.
// The pointer leads into the table itself, so it stays good as long as the table does.
const TextEntry* entry_in(const std::vector<TextEntry>& texts, std::string_view key) {
  for (const TextEntry& entry : texts)
    if (entry.key == key) return &entry;
  return nullptr;
}

}  // namespace

std::optional<Language> language_named(std::string_view name) {
  name = trim_blanks(name);
  for (const LanguageName& known : LANGUAGES)
    if (equals_nocase(known.code, name)) return known.language;
  return std::nullopt;
}

std::string_view language_code(Language language) {
  for (const LanguageName& known : LANGUAGES)
    if (known.language == language) return known.code;
  return "en";
}

// Works from left to right and copies values straight to the output, which is why a '$' inside a
// value is never taken for a place. With field = "Name", "5 $ for $field$" becomes "5 $ for Name":
// " for " is no listed name, so the first '$' is kept and the search goes on right behind it.
std::string fill_values(std::string_view text, const TextValues& values) {
  std::string filled;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t dollar = text.find('$', pos);
    if (dollar == std::string_view::npos) break;
    filled.append(text.substr(pos, dollar - pos));
    const std::size_t end = text.find('$', dollar + 1);
    const std::pair<std::string_view, std::string>* value = nullptr;
    // The search does not stop at a match, so when a name is listed twice the last value is taken.
    // Without a closing '$' there is no name to look up.
    if (end != std::string_view::npos)
      for (const auto& candidate : values)
        if (candidate.first == text.substr(dollar + 1, end - dollar - 1)) value = &candidate;
    if (value) {
      filled += value->second;
      pos = end + 1;
    } else {
      filled += '$';
      // Moves past the opening '$' only, because the '$' that ended this unlisted name may open a
      // real place.
      pos = dollar + 1;
    }
  }
  // Adds what follows the last '$' handled, or the whole text when it has none; `pos` is at most
  // the text's size, so `substr` is valid.
  filled.append(text.substr(pos));
  return filled;
}

const std::vector<TextEntry>& standard_texts() { return TEXTS_STANDARD; }

const std::vector<TextEntry>& texts_of(Language language) {
  for (const LanguageName& known : LANGUAGES)
    if (known.language == language) return *known.texts;
  return TEXTS_STANDARD;
}

// Asks whether the entry exists, not whether it has any text, so a key with an empty standard text
// still counts.
bool is_text_key(std::string_view key) { return entry_in(TEXTS_STANDARD, key) != nullptr; }

// An unknown key gives an empty string, the same result as an entry whose text is empty.
std::string standard_text(std::string_view key, const TextValues& values) {
  const TextEntry* entry = entry_in(TEXTS_STANDARD, key);
  return entry ? fill_values(entry->text, values) : std::string();
}

bool PageTexts::replaces(std::string_view key) const {
  for (const auto& [name, text] : replaced)
    if (name == key) return true;
  return false;
}

// A replacement wins in every language, the standard one included, and an empty replacement counts
// too. `own` is returned as it stands, without `values` being put in, so it must already be
// complete. In another language `own` is used only when that table lacks the key; if it was not
// given either, the result is empty.
std::string PageTexts::text(std::string_view key, const TextValues& values, std::optional<std::string_view> own) const {
  for (const auto& [name, text] : replaced)
    if (name == key) return fill_values(text, values);
  if (language == Language::standard && own) return std::string(*own);
  const TextEntry* entry = entry_in(texts_of(language), key);
  return entry ? fill_values(entry->text, values) : std::string(own ? *own : std::string_view());
}

// Goes through the section line by line; a faulty line is reported and the rest are still read.
// The result holds each key at most once, in the order of first appearance.
std::vector<std::pair<std::string, std::string>> parse_texts(std::string_view section, std::vector<TextsFault>& faults) {
  std::vector<std::pair<std::string, std::string>> texts;
  std::size_t number = 0;
  for (std::size_t start = 0; start < section.size();) {
    std::size_t end = section.find('\n', start);
    if (end == std::string_view::npos) end = section.size();
    const std::string_view line = trim_blanks(section.substr(start, end - start));
    // Must move on before the `continue`s below, or a skipped line would be read again forever.
    // For a last line without '\n' it becomes one more than the size, which ends the loop.
    start = end + 1;
    // Empty lines are counted too, so that the number in a fault matches the line's position in
    // the section.
    ++number;
    if (line.empty()) continue;
    // The first '=' divides the line, so the text may hold more of them: "links = a=b" gives the
    // text "a=b".
    const std::size_t eq = line.find('=');
    if (eq == std::string_view::npos) {
      faults.push_back({number, "the line holds no '=' (\"key = text\")"});
      continue;
    }
    const std::string key(trim_blanks(line.substr(0, eq)));
    if (!is_text_key(key)) {
      faults.push_back({number, "\"" + key + "\" is no text's key"});
      continue;
    }
    // Nothing after the '=' is no fault: the key is then replaced by an empty text.
    std::string text(trim_blanks(line.substr(eq + 1)));
    bool again = false;
    for (auto& [name, earlier] : texts)
      if (name == key) {
        earlier = text;  // the last line for a key holds
        again = true;
      }
    if (!again) texts.emplace_back(key, std::move(text));
  }
  return texts;
}

}  // namespace postlark
