// The challenge given and the payload judged. The salt carries the challenge's expiry, and the
// challenge is SHA-256 of salt and number: a changed salt or expiry no longer solves the signed
// challenge, so the signature covers them both.
#include "guard/pow.h"

#include "cgi/json.h"
#include "cgi/response_page.h"
#include "platform/digest.h"
#include "platform/platform.h"

namespace postlark::guard {

namespace {

constexpr std::size_t MAX_POW_FIELD_NAME = 64;
// Random bytes of a salt: twelve make a challenge that nobody has seen before.
constexpr std::size_t SALT_BYTES = 12;

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

bool is_name_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

std::string key_text(const ChallengeKey& key) {
  return std::string(reinterpret_cast<const char*>(key.data()), key.size());
}

std::string signature_of(const ChallengeKey& key, std::string_view challenge) {
  return hex_digest(platform::hmac_sha256(key_text(key), challenge));
}

// Equal texts of equal length, compared in a time that does not depend on where they differ: the
// signature is a secret of the key until it matches.
bool same_in_constant_time(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char differ = 0;
  for (std::size_t i = 0; i < a.size(); ++i) differ |= static_cast<unsigned char>(a[i] ^ b[i]);
  return differ == 0;
}

// The key of the store that `config` names, or the request ends with "Mail error".
ChallengeKey store_key(const TemplateConfig& config, RequestContext& context, StateStore& store) {
  std::string error;
  std::optional<ChallengeKey> key = store.challenge_key(error);
  if (!key) fail_state_store(config, context, error);
  return *key;
}

// The value of the field named `name`: none when the form has none; a field sent twice is nobody's
// payload.
std::optional<std::string_view> field_value(const FormInput& form, std::string_view name, bool& repeated) {
  std::optional<std::string_view> value;
  FormField field;
  for (std::size_t pos = 0; form.next_field(pos, field);) {
    if (field.name != name) continue;
    if (value) repeated = true;
    value = field.value;
  }
  return value;
}

}  // namespace

std::optional<ProofOfWork> parse_pow(std::string_view section) {
  ProofOfWork pow;
  bool have_number = false, have_field = false;
  for (std::size_t i = 0; i < section.size();) {
    if (is_blank(section[i])) {
      ++i;
      continue;
    }
    std::size_t end = i;
    while (end < section.size() && !is_blank(section[end])) ++end;
    const std::string_view word = section.substr(i, end - i);
    i = end;
    if (word[0] >= '0' && word[0] <= '9') {
      if (have_number || word.size() > 8) return std::nullopt;
      std::uint64_t value = 0;
      for (char c : word) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
      }
      if (value < 1 || value > MAX_POW_NUMBER) return std::nullopt;
      pow.max_number = value;
      have_number = true;
    } else {
      if (have_field || word.size() > MAX_POW_FIELD_NAME) return std::nullopt;
      for (char c : word)
        if (!is_name_char(c)) return std::nullopt;
      pow.field = std::string(word);
      have_field = true;
    }
  }
  return pow;
}

std::string hex_digest(const platform::Digest& digest) { return hex_text(digest.data(), digest.size()); }

std::string challenge_json(const ChallengeKey& key, std::uint64_t max_number, std::string_view salt,
                           std::uint64_t number) {
  const std::string challenge = hex_digest(platform::sha256(std::string(salt) + std::to_string(number)));
  return "{\"algorithm\":\"SHA-256\",\"challenge\":\"" + challenge + "\",\"maxnumber\":" + std::to_string(max_number) +
         ",\"salt\":" + json_string(salt) + ",\"signature\":\"" + signature_of(key, challenge) + "\"}";
}

std::string_view verdict_name(PowVerdict verdict) {
  switch (verdict) {
    case PowVerdict::good:
      return "good";
    case PowVerdict::missing:
      return "missing";
    case PowVerdict::malformed:
      return "malformed";
    case PowVerdict::forged:
      return "forged";
    case PowVerdict::expired:
      return "expired";
    case PowVerdict::wrong:
      return "wrong";
    case PowVerdict::used:
      return "used";
  }
  return "malformed";
}

PowVerdict judge_pow(const std::optional<std::string_view>& field, const ChallengeKey& key, std::uint64_t max_number,
                     std::int64_t now, PowPayload& payload, std::string& why) {
  // A browser without JavaScript sends no field; one whose widget has not finished sends it empty.
  if (!field || field->empty()) return PowVerdict::missing;
  std::optional<PowPayload> read = read_pow_payload(*field, max_number, why);
  if (!read) return PowVerdict::malformed;
  payload = std::move(*read);
  if (!same_in_constant_time(signature_of(key, payload.challenge), payload.signature)) return PowVerdict::forged;
  if (hex_digest(platform::sha256(payload.salt + std::to_string(payload.number))) != payload.challenge)
    return PowVerdict::wrong;
  // A time further ahead than any challenge is given for is no challenge of this key's clock.
  if (payload.expires <= now || payload.expires - now > POW_LIFETIME) return PowVerdict::expired;
  return PowVerdict::good;
}

void answer_challenge(const TemplateConfig& config, RequestContext& context) {
  config.raise(ConfigStage::defences, context);
  std::unique_ptr<StateStore> store = open_state_store(config);
  const ChallengeKey key = store_key(config, context, *store);
  unsigned char random[SALT_BYTES + 8];
  if (!platform::random_bytes(random, sizeof random)) {
    context.log.set("pow_error", "the system gives no random numbers");
    fail_with_fault(HttpStatus::server_error, "Mail error", "The proof-of-work challenge cannot be made");
  }
  std::uint64_t secret = 0;
  for (std::size_t i = 0; i < 8; ++i) secret = secret << 8 | random[SALT_BYTES + i];
  const std::uint64_t max_number = config.proof_of_work->max_number;
  const std::string salt =
      hex_text(random, SALT_BYTES) + "?expires=" + std::to_string(platform::unix_time() + POW_LIFETIME);
  // Every challenge is new: no cache between the widget and Postlark may give it twice.
  context.add_header("Cache-Control", "no-store");
  context.log.set_outcome("challenge", static_cast<int>(HttpStatus::ok));
  answer_with_json(challenge_json(key, max_number, salt, secret % (max_number + 1)));
}

void check_proof_of_work(MailRequest& request) {
  const std::optional<ProofOfWork>& pow = request.config.proof_of_work;
  if (!pow || request.render) return;
  RequestContext& context = *request.context;
  std::unique_ptr<StateStore> store = open_state_store(request.config);
  const ChallengeKey key = store_key(request.config, context, *store);
  const std::int64_t now = platform::unix_time();
  bool repeated = false;
  const std::optional<std::string_view> field = field_value(request.form, pow->field, repeated);
  PowPayload payload;
  std::string why;
  PowVerdict verdict = PowVerdict::malformed;
  if (repeated)
    why = "the field is sent twice";
  else
    verdict = judge_pow(field, key, pow->max_number, now, payload, why);
  const bool other_failures = request.has_errors == 1;
  // A good payload is spent only by a submission that can go on: the visitor who corrects a field
  // sends the same one again.
  if (verdict == PowVerdict::good && !other_failures) {
    std::string error;
    std::optional<bool> first = store->use_challenge_once(payload.challenge, payload.expires, now, error);
    if (!first) fail_state_store(request.config, context, error);
    if (!*first) verdict = PowVerdict::used;
  }
  if (verdict == PowVerdict::good) return;
  context.log.set("pow", verdict_name(verdict));
  if (!why.empty()) context.log.set("pow_reason", why);
  request.add_form_error(context.texts.text("robot"));
  if (!other_failures) request.send_error_page(request.config.error_template, "robot");
}

}  // namespace postlark::guard
