// The proof of work of a POW section: the section, the widget's payload, the verdicts as tables;
// the challenge and the submission through the built program as a process. The tests hash and sign
// with OpenSSL themselves, and solve a challenge as the widget does: every number from 0 up until
// SHA-256 of salt and number is the challenge.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <sys/stat.h>

#include <ctime>
#include <string>

#include "guard/pow.h"
#include "guard/state_store.h"
#include "tests/support/json.h"
#include "tests/support/process.h"
#include "tests/support/redis_server.h"
#include "tests/support/smtp_peer.h"
#include "tests/support/text.h"

namespace postlark_test {
namespace {

using postlark::ProofOfWork;
using postlark::guard::ChallengeKey;
using postlark::guard::PowPayload;
using postlark::guard::PowVerdict;

// --- The tests' own hashing and encoding -------------------------------------------------

std::string hex(const unsigned char* bytes, std::size_t size) {
  // Each byte gives its high four bits first, then its low four, so 0xa7 becomes "a7". The digits
  // are small letters: the payload table below expects a challenge in capitals to be refused.
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < size; ++i) out += {digits[bytes[i] >> 4], digits[bytes[i] & 15]};
  return out;
}

// Returns the digest as 64 hexadecimal characters, which is the form the challenge has in the JSON
// and the form that hmac_hex signs.
std::string sha256_hex(const std::string& data) {
  unsigned char out[32];
  unsigned int size = 0;
  EVP_Digest(data.data(), data.size(), out, &size, EVP_sha256(), nullptr);
  return hex(out, size);
}

// The callers pass the hexadecimal text of a challenge as `data`, not its 32 raw bytes. Signing
// the raw bytes would give another signature.
std::string hmac_hex(const ChallengeKey& key, const std::string& data) {
  unsigned char out[32];
  unsigned int size = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
       data.size(), out, &size);
  return hex(out, size);
}

// Kept apart from the program's own encoder, so that Base64BothWays can compare the two instead of
// testing the encoder against itself.
std::string base64(const std::string& data) {
  static const char digits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  // Three bytes make 24 bits, written as four digits of six bits. The single byte "a" (0x61) gives
  // the group 0x610000, digits 24 and 16, and so "YQ==".
  for (std::size_t i = 0; i < data.size(); i += 3) {
    // The cast matters for bytes from 0x80 up: where char is signed they would be negative, and
    // their sign bits would spoil the digits of the other bytes in the group.
    unsigned long group = static_cast<unsigned char>(data[i]) << 16;
    if (i + 1 < data.size()) group |= static_cast<unsigned char>(data[i + 1]) << 8;
    if (i + 2 < data.size()) group |= static_cast<unsigned char>(data[i + 2]);
    out += digits[group >> 18 & 63];
    out += digits[group >> 12 & 63];
    // A group of one byte ends in two '=' and a group of two bytes in one, so the length is a
    // multiple of four.
    out += i + 1 < data.size() ? digits[group >> 6 & 63] : '=';
    out += i + 2 < data.size() ? digits[group & 63] : '=';
  }
  return out;
}

// A fixed key, the same in each run, for the tests that call the guard functions directly. The
// tests through the program use the key of the program's own store instead.
const ChallengeKey TEST_KEY = [] {
  ChallengeKey key{};
  // Gives 1, 8, 15 and so on. The cast keeps the low eight bits once the product passes 255.
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<unsigned char>(i * 7 + 1);
  return key;
}();

// A payload as the widget posts it, for the challenge of `salt` and `number` signed with `key`.
std::string widget_payload(const ChallengeKey& key, const std::string& salt, std::uint64_t number,
                           std::uint64_t posted_number) {
  // The challenge is made and signed from `number`, while the JSON carries `posted_number`.
  // Passing 431 and 432 gives a payload whose signature is right but whose number does not hash to
  // the challenge.
  const std::string challenge = sha256_hex(salt + std::to_string(number));
  return base64(R"({"algorithm":"SHA-256","challenge":")" + challenge + R"(","number":)" +
                std::to_string(posted_number) + R"(,"salt":")" + salt + R"(","signature":")" +
                hmac_hex(key, challenge) + R"(","took":412})");
}

// The expiry, in seconds since the epoch, is part of the salt text. It is hashed with the number,
// so it cannot be changed without changing the challenge.
std::string salt_expiring(std::int64_t at) { return "0123456789abcdef01234567?expires=" + std::to_string(at); }

std::int64_t now() { return static_cast<std::int64_t>(std::time(nullptr)); }

// --- The section and the payload ----------------------------------------------------------

TEST(PowSection, ANumberAndAFieldNameEitherLeftOut) {
  // Rows with `ok` false give a number and a field only to fill the struct; the loop leaves before
  // comparing them. The two rows around 10000000 fix the upper limit, and the empty rows fix the
  // defaults of 50000 and "altcha".
  struct Case {
    const char* text;
    bool ok;
    std::uint64_t number;
    const char* field;
  } cases[] = {
      {"", true, 50000, "altcha"},
      {" \n ", true, 50000, "altcha"},
      {"100000", true, 100000, "altcha"},
      {"proof", true, 50000, "proof"},
      {"\n 2000\tpow-field_2 \n", true, 2000, "pow-field_2"},
      {"pow 2000", true, 2000, "pow"},
      {"10000000", true, 10000000, "altcha"},
      {"10000001", false, 0, ""},
      {"0", false, 0, ""},
      {"123456789012345678901", false, 0, ""},
      {"12k", false, 0, ""},
      {"1000 2000", false, 0, ""},
      {"a b", false, 0, ""},
      {"alt.cha", false, 0, ""},
      {"al\"t", false, 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::optional<ProofOfWork> pow = postlark::guard::parse_pow(c.text);
    // ASSERT leaves the test on a mismatch, so the optional is not read below when it is empty.
    ASSERT_EQ(pow.has_value(), c.ok);
    if (!c.ok) continue;
    EXPECT_EQ(pow->max_number, c.number);
    EXPECT_EQ(pow->field, c.field);
  }
  // The letter is one a field name may have, so it is the length of 65 that gets this refused.
  EXPECT_FALSE(postlark::guard::parse_pow(std::string(65, 'a')).has_value());
}

TEST(PowPayload, OnlyThePayloadOfTheWidgetsShapeIsRead) {
  // A fixed expiry is enough here, because read_pow_payload is given no clock: it reads the
  // expiry, and judge_pow compares it with the time.
  const std::string salt = salt_expiring(1900000000);
  const std::string challenge = sha256_hex(salt + "77");
  const std::string signature = hmac_hex(TEST_KEY, challenge);
  // The JSON of a payload with `member` (a name and its value, "" for none) put in place of the
  // member of that name.
  auto json = [&](const std::string& name, const std::string& value) {
    // The values are raw JSON, quotes included, so a row can swap a string for a number or for
    // null. A row that wants a string must bring its own escaped quotes.
    const std::pair<std::string, std::string> members[] = {
        {"algorithm", "\"SHA-256\""}, {"challenge", "\"" + challenge + "\""}, {"number", "77"},
        {"salt", "\"" + salt + "\""}, {"signature", "\"" + signature + "\""}, {"took", "12"}};
    std::string text = "{";
    for (const auto& [n, v] : members) {
      // json("", "") changes nothing, since no member has an empty name. An empty value for a real
      // name leaves that member out.
      const std::string shown = n == name ? value : v;
      if (shown.empty()) continue;
      // The comma depends on what has been written so far, not on the position, so leaving out a
      // member does not leave a stray comma.
      if (text.size() > 1) text += ',';
      text += "\"" + n + "\":" + shown;
    }
    return text + "}";
  };
  // Each row is meant to fail at one step, and the text says which. "eyJ9" is a whole group that
  // decodes to {"}, so it gets past base64 and fails as JSON. In "eyJ9fR==" the last digit R is
  // 17, binary 010001, whose low four bits belong to no byte and must be zero.
  // 18446744073709551616 is 2^64 and does not fit the number's type, while one less fits and fails
  // on the maximum. The 4100 letters are 1025 whole groups, so the length is the fault.
  struct Case {
    const char* what;
    std::string field;
    const char* error;  // "" when it is read
  } cases[] = {
      {"the widget's payload", base64(json("", "")), ""},
      {"without took", base64(json("took", "")), ""},
      {"number 0", base64(json("number", "0")), ""},
      {"the maximum", base64(json("number", "1000")), ""},
      {"over the maximum", base64(json("number", "1001")), "a number over the maximum"},
      {"not base64", "not base64!", "not base64"},
      {"base64 cut short", base64(json("", "")).substr(1), "not base64"},
      {"base64 without padding", "eyJ9", "not a JSON object"},
      {"base64 with padding bits set", "eyJ9fR==", "not base64"},
      {"base64 with a line break", base64(json("", "")).insert(8, "\r\n").substr(0, 600), "not base64"},
      {"empty JSON", base64(""), "not a JSON object"},
      {"not JSON", base64("algorithm=SHA-256"), "not a JSON object"},
      {"a JSON array", base64("[" + json("", "") + "]"), "not a JSON object"},
      {"JSON cut short", base64(json("", "").substr(0, 40)), "not a JSON object"},
      {"no number", base64(json("number", "")), "a member is missing or of another type"},
      {"the number as text", base64(json("number", "\"77\"")), "a member is missing or of another type"},
      {"a negative number", base64(json("number", "-77")), "a member is missing or of another type"},
      {"a fraction", base64(json("number", "77.5")), "a member is missing or of another type"},
      {"an exponent", base64(json("number", "7.7e1")), "a member is missing or of another type"},
      {"a huge number", base64(json("number", "18446744073709551616")), "a member is missing or of another type"},
      {"a number of 400 digits", base64(json("number", std::string(400, '9'))), "not a JSON object"},
      {"the largest whole number", base64(json("number", "18446744073709551615")), "a number over the maximum"},
      {"a null signature", base64(json("signature", "null")), "a member is missing or of another type"},
      {"the salt as a number", base64(json("salt", "12")), "a member is missing or of another type"},
      {"another algorithm", base64(json("algorithm", "\"SHA-512\"")), "another algorithm"},
      {"big hexadecimal digits", base64(json("challenge", "\"" + std::string(64, 'A') + "\"")),
       "a challenge or signature of another shape"},
      {"a short signature", base64(json("signature", "\"abc\"")), "a challenge or signature of another shape"},
      {"a salt without expires", base64(json("salt", "\"0123abcd\"")), "a salt of another shape"},
      {"a salt with another parameter", base64(json("salt", "\"0123abcd?expire=1900000000\"")),
       "a salt of another shape"},
      {"expires in 13 digits", base64(json("salt", "\"0123abcd?expires=1900000000000\"")), "a salt of another shape"},
      {"expires with a sign", base64(json("salt", "\"0123abcd?expires=-1\"")), "a salt of another shape"},
      {"a long salt", base64(json("salt", "\"" + std::string(120, 'a') + "?expires=1\"")), "a salt of another shape"},
      {"a field of 4 KiB and more", std::string(4100, 'A'), "too long"},
      {"deep nesting", base64("{\"d\":" + std::string(1500, '[') + std::string(1500, ']') + "}"),
       "a member is missing or of another type"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string error;
    // The maximum of 1000 is what the rows with 1000 and 1001 test from both sides.
    std::optional<PowPayload> payload = postlark::guard::read_pow_payload(c.field, 1000, error);
    EXPECT_EQ(error, c.error);
    // A payload comes back exactly when the error is empty, so a caller may go by either.
    ASSERT_EQ(payload.has_value(), std::string(c.error).empty());
    if (!payload) continue;
    EXPECT_EQ(payload->challenge, challenge);
    EXPECT_EQ(payload->salt, salt);
    EXPECT_EQ(payload->signature, signature);
    // The JSON has no expiry member; this value is taken from the end of the salt.
    EXPECT_EQ(payload->expires, 1900000000);
  }
}

TEST(PowPayload, Base64BothWays) {
  // Lengths of 0, 1, 2 and 3 cover each kind of padding. The last string is given its length, 11,
  // because it starts with a zero byte, where a plain C string would end.
  for (const std::string& data : {std::string(), std::string("a"), std::string("ab"), std::string("abc"),
                                  std::string("\0\xff\x80 payload", 11)}) {
    SCOPED_TRACE(data);
    EXPECT_EQ(postlark::guard::base64_encode(data), base64(data));
    EXPECT_EQ(postlark::guard::base64_decode(base64(data)), data);
  }
}

TEST(PowJudge, TheSignatureTheNumberAndTheExpiry) {
  // The time is read once and used both for the salts and for judge_pow, so a slow run cannot move
  // a row across the edge of its expiry.
  const std::int64_t t = now();
  ChallengeKey other = TEST_KEY;
  // One flipped bit makes a key that differs as little as possible from TEST_KEY.
  other[0] ^= 1;
  // With the time t, a salt expiring at t + 1200 is good, one at t - 1 is over, and one at t +
  // 1300 is refused as expired too, although it is correctly signed. So a far expiry does not make
  // a challenge last longer.
  struct Case {
    const char* what;
    std::optional<std::string> field;
    PowVerdict verdict;
  } cases[] = {
      {"solved", widget_payload(TEST_KEY, salt_expiring(t + 1200), 431, 431), PowVerdict::good},
      {"no field", std::nullopt, PowVerdict::missing},
      {"an empty field", std::string(), PowVerdict::missing},
      {"not base64", std::string("%%%"), PowVerdict::malformed},
      {"another key's signature", widget_payload(other, salt_expiring(t + 1200), 431, 431), PowVerdict::forged},
      {"a wrong number", widget_payload(TEST_KEY, salt_expiring(t + 1200), 431, 432), PowVerdict::wrong},
      {"expired", widget_payload(TEST_KEY, salt_expiring(t - 1), 431, 431), PowVerdict::expired},
      {"expiring too far ahead", widget_payload(TEST_KEY, salt_expiring(t + 1300), 431, 431), PowVerdict::expired},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    PowPayload payload;
    std::string why;
    // The view points into the row's own string, which outlives the call. A field that is absent
    // and a field that is empty reach judge_pow as different values, and both must come out as
    // missing.
    const std::optional<std::string_view> field = c.field ? std::optional<std::string_view>(*c.field) : std::nullopt;
    EXPECT_EQ(postlark::guard::judge_pow(field, TEST_KEY, 1000, t, payload, why), c.verdict);
  }
  // The salt's expiry is covered by the signature: a salt moved on no longer solves the challenge.
  std::string moved = widget_payload(TEST_KEY, salt_expiring(t - 1), 431, 431);
  std::string json = base64_decode(moved);
  // The new expiry, t + 600, is inside the allowed time and the signature still fits the untouched
  // challenge. What fails is the hash: the changed salt with 431 no longer gives the challenge,
  // hence the verdict wrong and not expired or forged.
  replace_all(json, "?expires=" + std::to_string(t - 1), "?expires=" + std::to_string(t + 600));
  PowPayload payload;
  std::string why;
  const std::string forged = base64(json);
  EXPECT_EQ(postlark::guard::judge_pow(std::string_view(forged), TEST_KEY, 1000, t, payload, why), PowVerdict::wrong);
}

// --- Through the program ----------------------------------------------------------------

std::string pow_template(const std::string& server, const std::string& sections) {
  // `name` is the one field marked REQUIRED, which lets a test make a form fail its checks by
  // leaving it out. `sections` must end with its own line break.
  return "<SENDER>forms@ok.test</SENDER>\n<SMTPSERVER>" + server +
         "</SMTPSERVER>\n<RECIPIENTS>owner@ok.test</RECIPIENTS>\n" + sections +
         "<SUBJECT>Message from $name$</SUBJECT>\n<MSGBODY>$name$ "
         "wrote:\n$message$\n</MSGBODY>\n"
         "<SUCCEEDMSG>Thank you, "
         "$name$.</SUCCEEDMSG>\n<ERRTEMPLATE><ul>$err$</ul></ERRTEMPLATE>\n"
         "<FORMDATA>\n<NAME=\"name\" "
         "REQUIRED>\n<NAME=\"message\">\n<NAME=\"to\" SENDTO>\n</FORMDATA>\n";
}

// The path is relative and the file ends up in the site's folder. The low maximum keeps solve() to
// at most 1001 hashes.
const std::string STATE_POW = "<STATEFILE>contact.state</STATEFILE>\n<POW>1000</POW>\n";
const std::string FORM = "name=Ann&message=Hello&to=owner%40ok.test";
const std::string ROBOT =
    "Please let your browser confirm that you are not a "
    "robot, then send the form again.";
// Built from ROBOT, which must stay above it: constants of one source file are set up in the order
// they are written.
const std::string ROBOT_PAGE = page_head(400, "") + "<ul><li>" + ROBOT + "</ul>";
const std::string SUCCESS = page_head(200, "") + "Thank you, Ann.";

struct Sent {
  ProcessResult result;
  int connections = 0;
};

// One POST of `form` (and the payload in `field`, when given) to the template of `sections`.
Sent post(const Site& site, const std::string& sections, const std::string& form,
          const std::optional<std::string>& payload, const Env& extra = {}, const std::string& field = "altcha") {
  // The peer must exist before the template is written, because its address goes into it. Every
  // call thus replaces contact.tpl, but the state file stays, and spent challenges carry over from
  // one post to the next.
  SmtpPeer peer;
  site.write("contact.tpl", pow_template(peer.server(), sections));
  Sent s;
  // Without a payload the field is left out altogether; with an empty one it is sent with no
  // value. The encoding is needed because base64 can hold '+', which a form reads as a blank.
  s.result = site.post("contact.tpl", form + (payload ? "&" + field + "=" + url_encode(*payload) : ""), extra);
  peer.finish(1);
  // Zero connections shows that a refused submission did not even begin to send mail.
  s.connections = peer.connections();
  return s;
}

// Writes no template itself, so contact.tpl must already be in the site, from the test or from an
// earlier post().
ProcessResult get_challenge(const Site& site, const std::string& query = "contact.tpl&challenge") {
  return site.run({{"REQUEST_METHOD", "GET"}, {"QUERY_STRING", query}, {"REMOTE_ADDR", "192.0.2.1"}});
}

// The JSON of a challenge answer, its head checked.
JsonValue challenge_of(const ProcessResult& r) {
  const std::string head =
      "Status: 200 OK\r\nCache-Control: "
      "no-store\r\nContent-type: application/json\r\n\r\n";
  EXPECT_EQ(r.out.substr(0, head.size()), head) << r.out;
  // The min keeps substr from throwing when the program printed less than the head. The EXPECT
  // above has then noted the failure but not ended the function.
  std::optional<JsonValue> json = parse_json(r.out.substr(std::min(head.size(), r.out.size())));
  EXPECT_TRUE(json && json->is_object()) << r.out;
  // On bad output the caller gets a default value and not an object, so it should assert
  // is_object() before asking for members.
  return json ? *json : JsonValue();
}

// The payload the widget posts for `challenge`: every number tried from 0 up.
std::string solve(const JsonValue& challenge) {
  const std::string salt = challenge.get("salt")->as_string();
  const std::string target = challenge.get("challenge")->as_string();
  const auto max = static_cast<std::uint64_t>(challenge.get("maxnumber")->as_number());
  // The maximum itself is tried too, so a maxnumber of 1000 means up to 1001 hashes.
  for (std::uint64_t n = 0; n <= max; ++n)
    if (sha256_hex(salt + std::to_string(n)) == target)
      return base64(R"({"algorithm":"SHA-256","challenge":")" + target + R"(","number":)" + std::to_string(n) +
                    R"(,"salt":")" + salt + R"(","signature":")" + challenge.get("signature")->as_string() +
                    R"(","took":90})");
  // This marks the test as failed without ending it; the empty payload returned is then posted
  // like one that was not filled in.
  ADD_FAILURE() << "no number up to " << max << " solves the challenge";
  return {};
}

// The whole error output of the run, which the tests search for parts of the log line.
std::string log_line(const ProcessResult& r) { return r.err; }

TEST(TemplatePow, TheChallengeIsTheWidgetsAndItsPayloadSendsTheMailOnce) {
  Site site;
  // This address serves only for the challenge, which sends no mail; post() later writes the
  // template anew with the address of its peer.
  site.write("contact.tpl", pow_template("127.0.0.1:1", STATE_POW));
  const ProcessResult asked = get_challenge(site);
  const JsonValue challenge = challenge_of(asked);
  ASSERT_TRUE(challenge.is_object());
  EXPECT_EQ(challenge.get("algorithm")->as_string(), "SHA-256");
  EXPECT_EQ(challenge.get("maxnumber")->as_number(), 1000);
  const std::string salt = challenge.get("salt")->as_string();
  const std::size_t mark = salt.find("?expires=");
  ASSERT_NE(mark, std::string::npos) << salt;
  // 9 is the length of "?expires=", so the number starts right after the mark.
  const std::int64_t expires = std::stoll(salt.substr(mark + 9));
  // A challenge lasts 1200 seconds. The clock is read here after the program read it, so the
  // expiry cannot be more than 1200 ahead, and the lower bound leaves 100 seconds for a slow
  // machine.
  EXPECT_GT(expires, now() + 1100);
  EXPECT_LE(expires, now() + 1200);
  EXPECT_NE(log_line(asked).find("outcome=challenge record=none"), std::string::npos) << asked.err;
  // Two challenges are two: nothing is given twice.
  EXPECT_NE(challenge_of(get_challenge(site)).get("salt")->as_string(), salt);

  const std::string payload = solve(challenge);
  Sent first = post(site, STATE_POW, FORM, payload);
  EXPECT_EQ(first.result.out, SUCCESS);
  EXPECT_EQ(first.connections, 1);
  // The same bytes as before, still unexpired and correctly signed: the refusal comes from the
  // state file, where the first post marked the challenge as used.
  Sent again = post(site, STATE_POW, FORM, payload);
  EXPECT_EQ(again.result.out, ROBOT_PAGE);
  EXPECT_EQ(again.connections, 0);
  EXPECT_NE(log_line(again.result).find("outcome=robot status=400 pow=used"), std::string::npos) << again.result.err;
  // 20 characters of base64 are 15 bytes, here {"algorithm":"S, the beginning that all payloads
  // from solve() share. Finding it would mean that a payload had been logged.
  EXPECT_EQ(log_line(again.result).find(payload.substr(0, 20)), std::string::npos) << "no payload in the log";
}

TEST(TemplatePow, EveryPayloadThatIsNotAFreshSolutionGetsTheRobotPage) {
  Site site;
  site.write("contact.tpl", pow_template("127.0.0.1:1", STATE_POW));
  // Asked for before the key is read, so the key in the state file is the one the program has
  // already signed with.
  const JsonValue challenge = challenge_of(get_challenge(site));
  ASSERT_TRUE(challenge.is_object());
  // The store's own key, as the program keeps it in the state file, signs the test's challenges.
  std::string error;
  std::optional<ChallengeKey> key =
      postlark::guard::open_state_file(site.dir() + "/contact.state")->challenge_key(error);
  ASSERT_TRUE(key) << error;
  ChallengeKey other = *key;
  // Flips a single bit of the sixth byte, so this key's signatures do not fit the store's key.
  other[5] ^= 0x40;
  std::string solved = solve(challenge);
  std::string forged = solved;
  // Swaps the middle character for another base64 digit, choosing B where it already is A so that
  // something does change. Which member is hit depends on the payload's length, so its row looks
  // for "pow=" without a verdict.
  forged[forged.size() / 2] = forged[forged.size() / 2] == 'A' ? 'B' : 'A';
  const std::int64_t t = now();
  // `logged` is what must follow the status in the log line. The last four rows are well formed
  // and differ in key, number or expiry, so they get past the reading and test the judging. The
  // 5000 letters are 1250 whole base64 groups, refused for their length.
  struct Case {
    const char* what;
    std::optional<std::string> payload;
    const char* logged;
  } cases[] = {
      {"no payload", std::nullopt, "pow=missing"},
      {"an empty payload", std::string(), "pow=missing"},
      {"not base64", std::string("~~~~"), "pow=malformed pow_reason=\"not base64\""},
      {"not JSON", base64("<xml/>"), "pow=malformed pow_reason=\"not a JSON object\""},
      {"the number as text",
       base64(R"({"algorithm":"SHA-256","challenge":"a","number":"1","salt":"s","signature":"b"})"),
       "pow=malformed pow_reason=\"a member is missing or of another type\""},
      {"a huge number", base64(R"({"algorithm":"SHA-256","challenge":"a","number":1e999,"salt":"s","signature":"b"})"),
       "pow=malformed pow_reason=\"not a JSON object\""},
      {"a payload of 5000 characters", std::string(5000, 'A'), "pow=malformed pow_reason=\"too long\""},
      {"a payload changed on the way", forged, "pow="},
      {"another key's signature", widget_payload(other, salt_expiring(t + 1200), 7, 7), "pow=forged"},
      {"a wrong number", widget_payload(*key, salt_expiring(t + 1200), 7, 8), "pow=wrong"},
      {"expired", widget_payload(*key, salt_expiring(t - 5), 7, 7), "pow=expired"},
      {"expiring an hour ahead", widget_payload(*key, salt_expiring(t + 3600), 7, 7), "pow=expired"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Sent s = post(site, STATE_POW, FORM, c.payload);
    // The visitor sees one and the same page for every reason; only the log tells them apart.
    EXPECT_EQ(s.result.out, ROBOT_PAGE);
    EXPECT_EQ(s.result.exit_status, 0);
    EXPECT_EQ(s.connections, 0);
    EXPECT_NE(log_line(s.result).find("outcome=robot status=400 " + std::string(c.logged)), std::string::npos)
        << s.result.err;
  }
  // None of them spent the challenge.
  EXPECT_EQ(post(site, STATE_POW, FORM, solved).result.out, SUCCESS);
}

TEST(TemplatePow, AFormWithFailedChecksKeepsItsChallengeForTheNextTry) {
  Site site;
  site.write("contact.tpl", pow_template("127.0.0.1:1", STATE_POW));
  const std::string payload = solve(challenge_of(get_challenge(site)));
  // The payload is good here and the name is missing. The challenge must not be marked as used, or
  // the visitor would have to solve a new one after correcting the form.
  Sent unnamed = post(site, STATE_POW, "message=Hello&to=owner%40ok.test", payload);
  EXPECT_EQ(unnamed.result.out, page_head(400, "") + "<ul><li>name= is a required field. Please go back</ul>");
  EXPECT_NE(log_line(unnamed.result).find("outcome=invalid"), std::string::npos) << unnamed.result.err;
  // Both failures on one page, when the payload is missing too; a JSON answer names no field.
  Sent both = post(site, STATE_POW, "message=Hello", std::nullopt, {{"HTTP_ACCEPT", "application/json"}});
  // The field's own error comes first and the robot message last, with null as its field because
  // it belongs to no input.
  EXPECT_NE(both.result.out.find(R"({"field":"name","message":"name= is a required field. Please go back"},)"
                                 R"({"field":null,"message":")" +
                                 ROBOT + "\"}]}"),
            std::string::npos)
      << both.result.out;
  // When both fail, the outcome is invalid and not robot, but the line still carries the verdict
  // on the payload.
  EXPECT_NE(log_line(both.result).find("outcome=invalid status=400 pow=missing fields=name"), std::string::npos)
      << both.result.err;
  EXPECT_EQ(post(site, STATE_POW, FORM, payload).result.out, SUCCESS);
  // The field the section names is the one read.
  const std::string named = "<STATEFILE>contact.state</STATEFILE>\n<POW>proof</POW>\n";
  // The template is written again before the challenge is asked for, because the last post() left
  // one with the other sections. With only a name in POW the maximum is the default of 50000, so
  // this solve() can take longer.
  site.write("contact.tpl", pow_template("127.0.0.1:1", named));
  const std::string other = solve(challenge_of(get_challenge(site)));
  // The payload goes into altcha while the section names proof, so it is not read and the
  // challenge stays unused. That is why the next line can send the same payload with success.
  EXPECT_EQ(post(site, named, FORM, other).result.out, ROBOT_PAGE);
  EXPECT_EQ(post(site, named, FORM, other, {}, "proof").result.out, SUCCESS);
}

TEST(TemplatePow, WithoutAStoreOrWithoutPowThereIsNoChallenge) {
  Site site;
  const std::string mail_error = "Mail error";
  // Faults of the template, not of the visitor: they answer 500 with the reason, and the section
  // names in it are escaped for HTML.
  struct Case {
    const char* what;
    std::string sections;
    int status;
    std::string message;
  } cases[] = {
      {"no store", "<POW></POW>\n", 500,
       "The &lt;pow&gt; section needs a &lt;statefile&gt; or "
       "&lt;stateserver&gt; section"},
      {"a section that is no number and name", "<STATEFILE>c.state</STATEFILE>\n<POW>1 2 3</POW>\n", 500,
       "The &lt;pow&gt; section of the template file must be a number of "
       "hashes and a field name"},
      {"a state file that cannot be used", "<STATEFILE>no/such/folder/c.state</STATEFILE>\n<POW></POW>\n", 500,
       "The state file named in the &lt;statefile&gt; section cannot be used"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    site.write("contact.tpl", pow_template("127.0.0.1:1", c.sections));
    EXPECT_EQ(get_challenge(site).out, failure_page(c.status, mail_error, c.message));
    // The payload "x" would be malformed, yet the page is the one the GET gave: a fault in the
    // template is reported before the payload is judged.
    Sent s = post(site, c.sections, FORM, std::string("x"));
    EXPECT_EQ(s.result.out, failure_page(c.status, mail_error, c.message));
    EXPECT_EQ(s.connections, 0);
  }
  // A template without POW: a GET is the wrong method, with the word or without it.
  site.write("contact.tpl", pow_template("127.0.0.1:1", "<STATEFILE>c.state</STATEFILE>\n"));
  // The answer without the word is kept whole, so the comparison below shows that asking for a
  // challenge reveals nothing different when the template has no POW.
  const std::string wrong_method = get_challenge(site, "contact.tpl").out;
  const std::string head = "Status: 405 Method Not Allowed\r\nAllow: POST\r\n";
  EXPECT_EQ(wrong_method.substr(0, head.size()), head);
  EXPECT_EQ(get_challenge(site).out, wrong_method);
  // Neither the faulty POW section above nor these refused requests created the state file they
  // name.
  EXPECT_FALSE(site.exists("c.state"));
}

TEST(ToolPow, CheckListsTheProofOfWorkAndItsFaults) {
  // `expected` is one line of the report, matched as a part of it. The exit status is 0 when the
  // template has no warning and 2 when it has one.
  struct Case {
    std::string sections;
    int status;
    std::string expected;
  } cases[] = {
      {"<STATEFILE>c.state</STATEFILE>\n<POW>20000 proof</POW>\n", 0,
       "  proof of work by the altcha widget: at most 20000 hashes, the "
       "payload in field proof, challenges from the "
       "template's address with &challenge (each good for one submission "
       "within 20 minutes)\n"},
      {"<POW></POW>\n", 2,
       "  warning: POW without STATEFILE or STATESERVER: every request fails "
       "with \"Mail error\"\n"},
      {"<STATEFILE>c.state</STATEFILE>\n<POW>fast please</POW>\n", 2,
       "  warning: POW must be a number of hashes (1 to 10000000) and a field "
       "name, either left out (\"50000 "
       "altcha\"): every request fails with \"Mail error\"\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sections);
    Site site;
    site.write("t.tpl", pow_template("127.0.0.1:25", c.sections));
    ProcessRun run;
    run.program = site.program();
    run.args = {"--check", "t.tpl"};
    // The program is run from the site's folder, so that t.tpl and the relative state file are
    // looked up there.
    run.cwd = site.dir();
    ProcessResult r = run_process(run);
    EXPECT_EQ(r.exit_status, c.status) << r.out;
    EXPECT_NE(r.out.find(c.expected), std::string::npos) << r.out;
  }
}

// Two sites stand for two web servers sharing one Redis: a challenge of one is good on the other,
// and once used on one it is refused on both.
TEST(PowStateServer, AChallengeUsedOnOneWebServerIsRefusedOnTheOther) {
  RedisServer redis("Zq9-redis-pw");
  if (!redis.running()) GTEST_SKIP() << "redis-server is not installed (scripts/install-deps.sh e2e)";
  // Each site has a folder of its own, so Redis is all they share.
  Site a, b;
  const std::string sections =
      "<STATESERVER>" + redis.url() + "/3</STATESERVER>\n<STATEAUTH>redis.pw</STATEAUTH>\n<POW>1000</POW>\n";
  // Both templates are written up front, because a challenge is asked of a site before the first
  // post() to it.
  for (const Site* site : {&a, &b}) {
    site->write("redis.pw", "Zq9-redis-pw\n");
    ASSERT_EQ(::chmod((site->dir() + "/redis.pw").c_str(), 0600), 0);
    site->write("contact.tpl", pow_template("127.0.0.1:1", sections));
  }
  const std::string from_a = solve(challenge_of(get_challenge(a)));
  // Success here shows that the signing key is shared as well as the record of use: b accepts a
  // signature that a made.
  EXPECT_EQ(post(b, sections, FORM, from_a).result.out, SUCCESS);
  Sent replayed = post(a, sections, FORM, from_a);
  EXPECT_EQ(replayed.result.out, ROBOT_PAGE);
  EXPECT_EQ(replayed.connections, 0);
  EXPECT_NE(log_line(replayed.result).find("pow=used"), std::string::npos) << replayed.result.err;
  // The same the other way round, so that neither site is special: asked of b, used on a, then
  // refused on b itself.
  const std::string from_b = solve(challenge_of(get_challenge(b)));
  EXPECT_EQ(post(a, sections, FORM, from_b).result.out, SUCCESS);
  EXPECT_EQ(post(b, sections, FORM, from_b).result.out, ROBOT_PAGE);
  // With a state server named, no state file appears beside the template.
  EXPECT_FALSE(a.exists("contact.state"));
}

}  // namespace
}  // namespace postlark_test
