/*
 * Turns an HTML page with named places into alternating pieces and puts texts back between them.
 * `cut_layout` scans the page once and records the plain HTML and the kind of each place in two
 * parallel vectors. `fill_layout` walks both in step and needs no further search, so one cut
 * layout can serve many pages. The two functions rest on a shared rule: a usable layout has
 * exactly one literal more than it has places.
 */
#include "cgi/page_layout.h"

#include "cgi/text.h"

namespace postlark {

// Looks at every '$' and tests whether a known place begins there. For "<p>$message$</p>" the
// literals become "<p>" and "</p>", with one place between them. `why` is written only when the
// layout is refused, so a caller should judge by the empty `literals` and not by `why`.
PageLayout cut_layout(std::string_view html, std::string& why) {
  static constexpr struct {
    std::string_view name;
    LayoutPlace place;
  } PLACES[] = {{"$title$", LayoutPlace::title}, {"$message$", LayoutPlace::message}, {"$status$", LayoutPlace::status}};
  PageLayout layout;
  // `start` is where the current literal begins and `pos` is where the search stands; they part
  // ways when a '$' turns out to be plain text.
  std::size_t messages = 0, start = 0;
  for (std::size_t pos = html.find('$'); pos != std::string_view::npos; pos = html.find('$', pos)) {
    bool found = false;
    for (const auto& known : PLACES) {
      // Near the end of the page `substr` gives a shorter piece, which cannot equal the name, so
      // no length check is needed.
      if (!equals_nocase(html.substr(pos, known.name.size()), known.name)) continue;
      // The literal is added even when it is empty, as between two adjacent places; skipping it
      // would shift the later texts against their places.
      layout.literals.emplace_back(html.substr(start, pos - start));
      layout.places.push_back(known.place);
      if (known.place == LayoutPlace::message) ++messages;
      pos += known.name.size();
      start = pos;
      found = true;
      break;
    }
    // Steps over this one '$' only, so in "$$title$" the second '$' is still tried and the first
    // stays in the literal.
    if (!found) ++pos;
  }
  // The rest after the last place, possibly empty, supplies the one extra literal that
  // `fill_layout` counts on.
  layout.literals.emplace_back(html.substr(start));
  // Only the message is counted: the title and the status may be absent or appear several times.
  if (messages != 1) {
    why = messages == 0 ? "it holds no $message$" : "it holds $message$ more than once";
    return {};
  }
  return layout;
}

// The texts are joined as they stand, without escaping, so they must already be fit for HTML. A
// refused layout has no literals and gives an empty page.
std::string fill_layout(const PageLayout& layout, std::string_view title, std::string_view message,
                        std::string_view status) {
  std::string page;
  for (std::size_t i = 0; i < layout.literals.size(); ++i) {
    page += layout.literals[i];
    // After the last literal there is no place left; without this stop `places[i]` would be read
    // past its end.
    if (i == layout.places.size()) break;
    switch (layout.places[i]) {
      case LayoutPlace::title: page += title; break;
      case LayoutPlace::message: page += message; break;
      case LayoutPlace::status: page += status; break;
    }
  }
  return page;
}

}  // namespace postlark
