#include "guard/limits.h"

#include <algorithm>
#include <array>

#include "cgi/response_page.h"
#include "cgi/text.h"
#include "platform/platform.h"

namespace postlark::guard {

namespace {

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

std::vector<std::string_view> words(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && is_blank(text[i])) ++i;
    std::size_t start = i;
    while (i < text.size() && !is_blank(text[i])) ++i;
    if (i > start) out.push_back(text.substr(start, i - start));
  }
  return out;
}

// A dotted IPv4 address of four decimal numbers up to 255.
std::optional<std::array<unsigned char, 4>> parse_ipv4(std::string_view text) {
  std::array<unsigned char, 4> out{};
  std::size_t part = 0, i = 0;
  for (;;) {
    std::size_t start = i;
    unsigned value = 0;
    while (i < text.size() && i - start < 3 && text[i] >= '0' && text[i] <= '9') value = value * 10 + (text[i++] - '0');
    // Leading zeros are refused: some readers take "010" for octal.
    if (i == start || value > 255 || (i - start > 1 && text[start] == '0')) return std::nullopt;
    out[part++] = static_cast<unsigned char>(value);
    if (part == 4) return i == text.size() ? std::optional(out) : std::nullopt;
    if (i >= text.size() || text[i] != '.') return std::nullopt;
    ++i;
  }
}

// An IPv6 address as RFC 4291 writes it: eight groups of up to four hexadecimal digits, one
// "::" for a run of zero groups, the last 32 bits perhaps as a dotted IPv4 address.
std::optional<std::array<unsigned char, 16>> parse_ipv6(std::string_view text) {
  std::array<std::uint16_t, 8> groups{};
  std::size_t count = 0;          // groups read
  std::size_t gap = 8;            // where "::" stands, in groups; 8: none
  std::size_t i = 0;
  if (text.substr(0, 2) == "::") {
    gap = 0;
    i = 2;
  } else if (!text.empty() && text[0] == ':') {
    return std::nullopt;
  }
  while (i < text.size()) {
    if (count == 8) return std::nullopt;
    std::size_t start = i;
    unsigned value = 0;
    while (i < text.size() && i - start < 4 && hex_digit_value(text[i]) >= 0) value = value * 16 + hex_digit_value(text[i++]);
    if (i < text.size() && text[i] == '.') {
      // The dotted tail: two groups.
      if (count > 6) return std::nullopt;
      auto v4 = parse_ipv4(text.substr(start));
      if (!v4) return std::nullopt;
      groups[count++] = static_cast<std::uint16_t>((*v4)[0] << 8 | (*v4)[1]);
      groups[count++] = static_cast<std::uint16_t>((*v4)[2] << 8 | (*v4)[3]);
      i = text.size();
      break;
    }
    if (i == start) return std::nullopt;
    groups[count++] = static_cast<std::uint16_t>(value);
    if (i == text.size()) break;
    if (text[i] != ':') return std::nullopt;
    ++i;
    if (i < text.size() && text[i] == ':') {
      if (gap != 8 || count == 8) return std::nullopt;
      gap = count;
      ++i;
    } else if (i == text.size()) {
      return std::nullopt;  // a lone ':' at the end
    }
  }
  if (gap == 8 ? count != 8 : count > 7) return std::nullopt;
  std::array<std::uint16_t, 8> full{};
  const std::size_t tail = count - std::min(gap, count);
  for (std::size_t g = 0; g < std::min(gap, count); ++g) full[g] = groups[g];
  for (std::size_t g = 0; g < tail; ++g) full[8 - tail + g] = groups[gap + g];
  std::array<unsigned char, 16> out{};
  for (std::size_t g = 0; g < 8; ++g) {
    out[2 * g] = static_cast<unsigned char>(full[g] >> 8);
    out[2 * g + 1] = static_cast<unsigned char>(full[g] & 0xff);
  }
  return out;
}

// RFC 5322 3.2.3's atext, and the UTF-8 bytes that RFC 6532 adds to it.
bool is_atext(char c) {
  const unsigned char u = static_cast<unsigned char>(c);
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || u >= 0x80 ||
         std::string_view("!#$%&'*+-/=?^_`{|}~").find(c) != std::string_view::npos;
}

// Words of atext joined by single dots.
bool is_dot_atom(std::string_view text) {
  if (text.empty() || text.front() == '.' || text.back() == '.') return false;
  for (std::size_t i = 0; i < text.size(); ++i)
    if (text[i] == '.' ? text[i + 1] == '.' : !is_atext(text[i])) return false;
  return true;
}

// A quoted local part that needs no quotes, without them ("ann" is ann), each quoted pair
// read as the character behind its backslash; any other text as it is.
std::string unquoted(std::string local) {
  if (local.size() < 2 || local.front() != '"' || local.back() != '"') return local;
  std::string content;
  for (std::size_t i = 1; i + 1 < local.size(); ++i) {
    if (local[i] == '\\') {
      // A backslash in front of the closing quote leaves the string open: no quoted string.
      if (++i + 1 == local.size()) return local;
    }
    content += local[i];
  }
  return is_dot_atom(content) ? content : local;
}

}  // namespace

std::optional<Limit> parse_limit(std::string_view section) {
  std::vector<std::string_view> w = words(section);
  if (w.size() != 3 || w[0].size() > 6 || !equals_nocase(w[1], "per")) return std::nullopt;
  Limit limit;
  for (char c : w[0]) {
    if (c < '0' || c > '9') return std::nullopt;
    limit.count = limit.count * 10 + static_cast<std::uint32_t>(c - '0');
  }
  if (limit.count > MAX_LIMIT) return std::nullopt;
  static constexpr std::pair<std::string_view, std::int64_t> UNITS[] = {{"minute", 60}, {"hour", 3600}, {"day", 86400}};
  for (const auto& [unit, seconds] : UNITS) {
    if (equals_nocase(w[2], unit)) {
      limit.window = seconds;
      limit.unit = unit;
      return limit;
    }
  }
  return std::nullopt;
}

std::string remote_subject(std::string_view remote) {
  if (auto v4 = parse_ipv4(remote)) return "4" + std::string(v4->begin(), v4->end());
  // A zone ("%eth0") names the interface, not the address.
  std::string_view address = remote.substr(0, remote.find('%'));
  if (auto v6 = parse_ipv6(address)) {
    static constexpr unsigned char MAPPED[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (std::equal(MAPPED, MAPPED + 12, v6->begin())) return "4" + std::string(v6->begin() + 12, v6->end());
    return "6" + std::string(v6->begin(), v6->begin() + 8);
  }
  return "?" + std::string(remote);
}

std::string mailbox_key(std::string_view address) {
  std::string text(address);
  for (char& c : text) c = ascii_lower(c);
  const std::size_t at = text.rfind('@');
  if (at == std::string::npos) return text;
  std::string domain = text.substr(at + 1);
  domain.erase(domain.find_last_not_of('.') + 1);
  // Cut at the '+', then unquoted once more: "ann"+x leaves "ann", which needs no quotes.
  std::string local = unquoted(text.substr(0, at));
  local = unquoted(local.substr(0, local.find('+')));
  return local + '@' + domain;
}

Admission admit(StateStore& store, std::string_view scope, std::string_view remote, const std::optional<Limit>& limit,
                const std::vector<std::string>& reply_addresses, std::int64_t now) {
  Counting counting;
  counting.limit = limit;
  if (limit) counting.limit_subject = state_subject("limit", scope, remote_subject(remote));
  for (const std::string& address : reply_addresses)
    counting.reply_subjects.push_back(state_subject("reply", scope, mailbox_key(address)));
  counting.now = now;
  return store.admit(counting);
}

std::string template_scope(std::string_view path) {
  std::optional<std::string> file = platform::canonical_path(path);
  if (!file) return std::string(path);
  // The path below the program's folder: two web servers, each with its own folder, count
  // one template as one when they share a state server.
  std::optional<std::string> folder = platform::canonical_path(".");
  if (folder && file->size() > folder->size() + 1 && file->compare(0, folder->size(), *folder) == 0 &&
      ((*file)[folder->size()] == '/' || (*file)[folder->size()] == '\\'))
    return file->substr(folder->size() + 1);
  return *file;
}

void enforce_limits(MailRequest& request) {
  if (!request.config.has_state() || request.render) return;
  const std::optional<Limit>& limit = request.config.submission_limit;
  std::vector<std::string> addresses;
  for (const FieldSpec* f : request.reply_fields) addresses.push_back(f->address);
  const char* remote = platform::get_env("REMOTE_ADDR");
  // One template under two spellings of its path is one template.
  std::shared_ptr<StateStore> store = open_state_store(request.config);
  Admission admission =
      admit(*store, template_scope(request.config.path), remote ? remote : "", limit, addresses, platform::unix_time());
  if (!admission.restarted.empty()) request.context->log.set("state", "started afresh: " + admission.restarted);
  if (!admission.error.empty()) fail_state_store(request.config, *request.context, admission.error);
  if (admission.limited) {
    request.context->log.set_outcome("limited", static_cast<int>(HttpStatus::too_many_requests), "Too many submissions");
    request.context->add_header("Retry-After", std::to_string(admission.retry_after));
    fail_with_text(HttpStatus::too_many_requests, "limit");
  }
  std::vector<FieldSpec*> replies;
  for (std::size_t i = 0; i < request.reply_fields.size(); ++i)
    if (admission.reply_allowed[i]) replies.push_back(request.reply_fields[i]);
  if (replies.size() != request.reply_fields.size())
    request.context->log.set("replies_withheld", std::to_string(request.reply_fields.size() - replies.size()));
  request.reply_fields = std::move(replies);
  // A submission whose message does not go out was not accepted: it must not count.
  if (!admission.added.empty())
    request.context->failure_hook = [&request, store, admission = std::move(admission)] {
      if (!request.main_message_sent) store->withdraw(admission);
    };
}

}  // namespace postlark::guard
