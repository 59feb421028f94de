// $name$ references: form values, the date, the time and environment values brought into
// the texts of the template. Form and environment values are outside input: into a page
// they go HTML-escaped (control bytes but tab, CR and LF as U+FFFD), into mail as they are,
// into a data file record on one line.
#include <string>
#include <unordered_map>
#include <vector>

#include "cgi/mail_request.h"
#include "cgi/response_page.h"
#include "cgi/text.h"
#include "platform/platform.h"

namespace postlark {

namespace {

// The name buffer of a reference holds 98 characters; a longer name finds nothing.
constexpr std::size_t MAX_NAME = 98;

std::string two_digits(int n) {
  n = ((n % 100) + 100) % 100;
  return std::string{static_cast<char>('0' + n / 10), static_cast<char>('0' + n % 10)};
}

class Result {
 public:
  void append(std::string_view piece) {
    length_ += piece.size();
    if (length_ >= MAX_TEXT)
      fail_with_text(HttpStatus::server_error, "text_size");
    text_ += piece;
  }
  std::string take() { return std::move(text_); }

 private:
  std::size_t length_ = 0;
  std::string text_;
};

}  // namespace

const std::vector<const FieldSpec*>* MailRequest::nodes_of(std::string_view key) {
  // Made at the first use after the declarations are parsed (which empties it).
  if (!indexed_) {
    for (const FieldSpec* node = fields; node; node = node->next) nodes_by_key_[node->key].push_back(node);
    indexed_ = true;
  }
  auto hit = nodes_by_key_.find(key);
  return hit == nodes_by_key_.end() ? nullptr : &hit->second;
}

std::string MailRequest::substitute_variables(std::string_view text, TextUse use) {
  return substitute_variables(split_references(text), use);
}

std::string MailRequest::substitute_variables(const TemplateText& text, TextUse use) {
  const std::tm now = platform::local_time_now();
  const std::string date = two_digits(now.tm_mon + 1) + "/" + two_digits(now.tm_mday) + "/" + two_digits(now.tm_year);
  const std::string time = two_digits(now.tm_hour) + ":" + two_digits(now.tm_min) + ":" + two_digits(now.tm_sec);
  const std::vector<std::string>& pieces = text.pieces;

  Result result;
  if (pieces.empty()) return result.take();
  auto append_outside = [&](std::string_view value) {
    if (use == TextUse::url) {
      result.append(percent_encode(value));
    } else if (use == TextUse::page) {
      result.append(html_escape(value));
    } else if (use == TextUse::record && value.find_first_of("\r\n") != std::string_view::npos) {
      // A line break typed into a value would start a second record of the visitor's making.
      std::string one_line(value);
      for (char& c : one_line)
        if (c == '\r' || c == '\n') c = ' ';
      result.append(one_line);
    } else {
      result.append(value);
    }
  };
  result.append(pieces[0]);
  if (pieces.size() == 1) return result.take();

  for (std::size_t i = 1; i < pieces.size(); i += 2) {
    std::string_view name = pieces[i];
    if (name.size() <= MAX_NAME) {
      const std::string key = ascii_upper(name) + "=";
      // The lookup walks the list: a node with this key and a value gives the value; any other
      // node gives the date, the time or the environment value of the name, when there is one.
      // Those give the same answer at every node, so only the leading nodes matter then.
      const std::string* special = name == "systemtime" ? &time : name == "systemdate" ? &date : nullptr;
      const char* env = special ? nullptr : platform::find_env_nocase(name);
      if (special || env) {
        for (const FieldSpec* node = fields; node; node = node->next) {
          if (!equals_nocase(key, node->key)) {
            if (special) result.append(use == TextUse::url ? percent_encode(*special) : *special);
            else append_outside(env);
            break;
          }
          if (node->value) {
            append_outside(*node->value);
            break;
          }
        }
      } else if (const std::vector<const FieldSpec*>* same = nodes_of(key)) {
        for (const FieldSpec* node : *same)
          if (node->value) {
            append_outside(*node->value);
            break;
          }
      }
    }
    if (i + 1 < pieces.size()) result.append(pieces[i + 1]);
  }
  return result.take();
}

}  // namespace postlark
