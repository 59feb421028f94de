// A LAYOUT: the site's own HTML page into which every page of a request is put, with the
// places `$title$`, `$message$` and `$status$` (the HTTP code). It is cut into its pieces once,
// when the template is read; everything else in it is written as it stands.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace postlark {

/// What a place of a layout stands for.
enum class LayoutPlace { title, message, status };

/// A layout cut at its places: `literals` has one more piece than `places`; the page is
/// literals[0], places[0], literals[1], ...
struct PageLayout {
  std::vector<std::string> literals;
  std::vector<LayoutPlace> places;
};

/// Cuts `html` at its places (their names in any case). A layout without `$message$`, or with
/// it more than once, is none: `why` says what is wrong and the result has no literals.
PageLayout cut_layout(std::string_view html, std::string& why);

/// The page: the layout with each place's text put in once (a text is never read again for
/// places).
std::string fill_layout(const PageLayout& layout, std::string_view title, std::string_view message,
                        std::string_view status);

}  // namespace postlark
