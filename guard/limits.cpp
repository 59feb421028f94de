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

std::string subject(std::string_view kind, std::string_view scope, std::string_view value) {
  std::string s(kind);
  s += '\0';
  s += scope;
  s += '\0';
  s += value;
  return s;
}

// The state file under its lock, as one request uses it: the key, and the buckets that
// the request has read, each written back when it changed.
class OpenState {
 public:
  explicit OpenState(std::string_view path) : path_(path), file_(path) {}

  // Reads the key; a file that is no state of this version is started afresh, with the
  // reason in `restarted`. False, with `error`, when the file cannot be used.
  bool load(std::string& restarted, std::string& error) {
    if (!file_.is_open()) {
      error = "cannot open " + platform::native_path(path_) + ": " + file_.error();
      return false;
    }
    const std::int64_t size = file_.size();
    if (size < 0) return fail("cannot read it: ", error);
    if (size > 0) {
      std::string header(std::min<std::size_t>(STATE_HEADER_USED, static_cast<std::size_t>(size)), '\0');
      if (!file_.read_at(0, header.data(), header.size())) return fail("cannot read it: ", error);
      if (std::optional<HashKey> key = read_state_header(header, static_cast<std::uint64_t>(size), restarted)) {
        key_ = *key;
        return true;
      }
    }
    // A new file (created empty, by Postlark or by the administrator) or one to start
    // afresh: a new key, every slot empty.
    if (!platform::random_bytes(key_.data(), key_.size())) {
      error = "the system gives no random numbers for its key";
      return false;
    }
    if (!file_.resize(STATE_FILE_SIZE) || !file_.write_at(0, state_header(key_))) return fail("cannot write it: ", error);
    return true;
  }

  std::uint64_t hash(std::string_view subject) const { return subject_hash(key_, subject); }

  // The bucket of `hash`, read once; nothing when it cannot be read.
  StateBucket* bucket(std::uint64_t hash, std::string& error) {
    const std::uint32_t index = bucket_of(hash);
    for (auto& [i, b] : buckets_)
      if (i == index) return &b;
    std::string bytes(STATE_BUCKET_SIZE, '\0');
    if (!file_.read_at(bucket_offset(index), bytes.data(), bytes.size())) {
      fail("cannot read it: ", error);
      return nullptr;
    }
    buckets_.emplace_back(index, StateBucket(bytes));
    return &buckets_.back().second;
  }

  bool store(std::string& error) {
    for (const auto& [index, b] : buckets_)
      if (b.changed() && !file_.write_at(bucket_offset(index), b.bytes())) return fail("cannot write it: ", error);
    return true;
  }

 private:
  bool fail(std::string_view what, std::string& error) {
    error = std::string(what) + file_.error();
    return false;
  }

  std::string path_;
  platform::LockedFile file_;
  HashKey key_{};
  std::vector<std::pair<std::uint32_t, StateBucket>> buckets_;  // a request reads a few
};

[[noreturn]] void fail_state(const MailRequest& request, std::string_view why) {
  request.context->log.set("state_error", why);
  fail_with_fault(HttpStatus::server_error, "Mail error",
                  "The state file named in the &lt;statefile&gt; section cannot be used");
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

Admission admit(std::string_view path, std::string_view scope, std::string_view remote,
                const std::optional<Limit>& limit, const std::vector<std::string>& reply_addresses,
                std::int64_t now) {
  Admission result;
  OpenState state(path);
  if (!state.load(result.restarted, result.error)) return result;

  if (limit) {
    const std::uint64_t hash = state.hash(subject("limit", scope, remote_subject(remote)));
    StateBucket* bucket = state.bucket(hash, result.error);
    if (!bucket) return result;
    std::int64_t oldest = now;
    if (bucket->count(hash, now - limit->window, now, oldest) >= limit->count) {
      result.limited = true;
      // A process that read the clock a moment before this one may have taken the lock
      // first: its entry can lie a second ahead of `now`, yet the wait is never longer
      // than the window.
      result.retry_after = limit->count == 0 ? limit->window
                                             : std::clamp<std::int64_t>(oldest + limit->window - now, 1, limit->window);
      return result;
    }
    bucket->add(hash, now);
    result.added.push_back({hash, now});
  }
  for (const std::string& address : reply_addresses) {
    const std::uint64_t hash = state.hash(subject("reply", scope, mailbox_key(address)));
    StateBucket* bucket = state.bucket(hash, result.error);
    if (!bucket) return result;
    std::int64_t oldest = now;
    const bool allowed = bucket->count(hash, now - REPLY_WINDOW, now, oldest) == 0;
    result.reply_allowed.push_back(allowed);
    if (allowed) {
      bucket->add(hash, now);
      result.added.push_back({hash, now});
    }
  }
  if (!state.store(result.error)) result.added.clear();
  return result;
}

bool withdraw(std::string_view path, const std::vector<StateSlot>& added) {
  OpenState state(path);
  std::string restarted, error;
  if (!state.load(restarted, error)) return false;
  for (const StateSlot& slot : added) {
    StateBucket* bucket = state.bucket(slot.hash, error);
    if (!bucket) return false;
    bucket->remove(slot.hash, slot.time);
  }
  return state.store(error);
}

void enforce_limits(MailRequest& request) {
  if (!request.config.state_file || request.render) return;
  const std::optional<Limit>& limit = request.config.submission_limit;
  std::vector<std::string> addresses;
  for (const FieldSpec* f : request.reply_fields) addresses.push_back(f->address);
  const char* remote = platform::get_env("REMOTE_ADDR");
  // One template under two spellings of its path is one template.
  const std::string scope = platform::canonical_path(request.config.path).value_or(request.config.path);
  const std::string& path = request.config.state_path;
  Admission admission = admit(path, scope, remote ? remote : "", limit, addresses, platform::unix_time());
  if (!admission.restarted.empty()) request.context->log.set("state", "started afresh: " + admission.restarted);
  if (!admission.error.empty()) fail_state(request, admission.error);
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
    request.context->failure_hook = [&request, path, added = std::move(admission.added)] {
      if (!request.main_message_sent) withdraw(path, added);
    };
}

}  // namespace postlark::guard
