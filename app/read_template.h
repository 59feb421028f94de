// Reading a template into its record (`TemplateConfig`): the one place where the template's
// path is checked, its file read and every section parsed and checked.
#pragma once

#include <string>

#include "cgi/template_config.h"

namespace postlark {

/// Loads the template at `path` (as the query string names it: relative to the current
/// folder, never leaving it, a name ending in .tpl) and reads it into its record. A template
/// that cannot be loaded gives a record that is not `loaded`, with its fault.
TemplateConfig read_template(std::string path);

/// The record of a template's `text`, as `read_template` makes it from the file's (a zero
/// byte ends the text); `path` names it in the record.
TemplateConfig read_template_text(std::string text, std::string path = {});

}  // namespace postlark
