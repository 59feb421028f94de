#include "cgi/template_config.h"

namespace postlark {

TemplateText split_references(std::string_view text) {
  TemplateText split{std::string(text), {}};
  // The first piece is always literal text: a text that begins with a reference gets a
  // blank in front.
  std::string working;
  if (!text.empty() && text[0] == '$') working = " ";
  working += text;
  std::size_t pos = 0;
  while (pos < working.size()) {
    std::size_t start = working.find_first_not_of('$', pos);
    if (start == std::string::npos) break;
    std::size_t end = working.find('$', start);
    if (end == std::string::npos) end = working.size();
    split.pieces.push_back(working.substr(start, end - start));
    pos = end;
  }
  return split;
}

const ConfigProblem* TemplateConfig::problem_at(ConfigStage stage) const {
  for (const ConfigProblem& problem : problems)
    if (problem.stage == stage) return &problem;
  return nullptr;
}

void TemplateConfig::raise(ConfigStage stage, RequestContext& context) const {
  const ConfigProblem* problem = problem_at(stage);
  if (!problem) return;
  for (const auto& [name, value] : problem->log) context.log.set(name, value);
  fail_with_fault(problem->status, problem->title, problem->message);
}

}  // namespace postlark
