// Delivery through a submission server, piece by piece: the security mode from the template
// and the port, the extensions of an EHLO reply (outside input), the credentials file, and
// the encodings AUTH sends. The dialogues themselves run against real TLS servers in
// tests/e2e/test_tls.py.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <optional>
#include <string>

#include "cgi/text.h"
#include "smtp/ehlo.h"
#include "smtp/submission.h"
#include "tests/support/process.h"
#include "tests/support/text.h"

namespace postlark_test {
namespace {

using postlark::SmtpSecurity;

// A section takes precedence over the port, even to turn encryption off on 587. Without one, 465
// means tls, 587 starttls, and the other ports tested mean none. A section that is present but
// empty or unknown gives no mode at all; falling back to the port would hide a typing error in a
// security setting.
TEST(Submission, SecurityFromTheSectionOrThePort) {
  struct Case {
    std::optional<std::string> section;
    std::uint16_t port;
    std::optional<SmtpSecurity> expected;
  } cases[] = {
      {std::nullopt, 25, SmtpSecurity::none},
      {std::nullopt, 2525, SmtpSecurity::none},
      {std::nullopt, 465, SmtpSecurity::tls},
      {std::nullopt, 587, SmtpSecurity::starttls},
      {"none", 587, SmtpSecurity::none},
      {"STARTTLS", 25, SmtpSecurity::starttls},
      {" \r\n tls\n", 587, SmtpSecurity::tls},
      {"StartTls", 465, SmtpSecurity::starttls},
      {"ssl", 465, std::nullopt},
      {"", 25, std::nullopt},
      {"start tls", 587, std::nullopt},
      {"tls1.2", 465, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE((c.section ? "[" + *c.section + "]" : std::string("(absent)")) + " port " + std::to_string(c.port));
    EXPECT_EQ(postlark::choose_security(c.section, c.port), c.expected);
  }
}

TEST(Submission, HeloNameSection) {
  const std::string label63(63, 'a');
  // Three labels of 63 with their dots make 192 characters, and the last 61 bring the name to 253,
  // the longest a DNS name can be in text.
  const std::string name253 = label63 + "." + label63 + "." + label63 + "." + std::string(61, 'b');
  struct Case {
    const char* name;
    std::string section;
    std::optional<std::string> expected;
  } cases[] = {
      {"a fully qualified name", "web1.example.org", "web1.example.org"},
      {"blanks and line breaks around it", " \r\n\tweb1.example.org \r\n", "web1.example.org"},
      {"letters in any case, digits and '-'", "Web-1.Example-2.ORG", "Web-1.Example-2.ORG"},
      {"one label", "web", "web"},
      {"a label of 63 characters", label63 + ".example.org", label63 + ".example.org"},
      {"253 characters", name253, name253},
      {"digits in the labels but the last", "1.2.3.example", "1.2.3.example"},
      {"a NUL", std::string("web\0.example.org", 16), std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(postlark::parse_helo_name(c.section), c.expected);
  }
  // Checks the test data itself: with a miscounted name the row "253 characters" would not test
  // the boundary.
  ASSERT_EQ(name253.size(), 253u);
  for (const auto& [name, section] : unusable_helo_names()) {
    SCOPED_TRACE(name);
    EXPECT_EQ(postlark::parse_helo_name(section), std::nullopt);
  }
}

// An address is one only in its canonical spelling; the others that the system's parser takes
// reach an address that no certificate name is checked against, and are refused.
TEST(Submission, ServerHostsAreNamesOrCanonicalAddresses) {
  struct Case {
    const char* host;
    bool canonical;
    bool usable;
  } cases[] = {
      {"127.0.0.1", true, true},
      {"192.0.2.255", true, true},
      {"0.0.0.0", true, true},
      {"255.255.255.255", true, true},
      {"mail.example.org", false, true},
      {"localhost", false, true},
      {"1.2.3.example", false, true},
      {"", false, true},  // no host: nothing to resolve, nothing is reached
      {"127.1", false, false},
      {"127.0.1", false, false},
      {"2130706433", false, false},
      {"0x7f.0.0.1", false, false},
      {"0x7f000001", false, false},
      {"0177.0.0.1", false, false},
      {"127.0.0.01", false, false},
      {"127.0.0.1 ", false, false},
      {"127.0.0.256", false, true},  // no address at all: a name that does not resolve
      {"1.2.3.4.5", false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("[") + c.host + "]");
    EXPECT_EQ(postlark::is_canonical_ipv4(c.host), c.canonical);
    EXPECT_EQ(postlark::is_usable_server_host(c.host), c.usable);
  }
}

// An extension counts only as the first whole word of a line after the greeting, so XSTARTTLS and
// the words on the greeting line do not match. The mechanisms are looked for just behind AUTH.
// Since the reply comes from outside, lines too short to hold a code must be passed over without
// reading beyond their end.
TEST(Submission, EhloExtensions) {
  struct Case {
    const char* name;
    std::string reply;
    bool starttls, plain, login;
  } cases[] = {
      {"a typical reply", "250-mail.test\r\n250-SIZE 1000\r\n250-STARTTLS\r\n250 AUTH PLAIN LOGIN\r\n", true, true, true},
      {"keywords in any case", "250-mail.test\r\n250-starttls\r\n250 auth login\r\n", true, false, true},
      {"the old AUTH= form", "250-mail.test\r\n250 AUTH=LOGIN PLAIN\r\n", false, true, true},
      {"only CRAM-MD5", "250-mail.test\r\n250 AUTH CRAM-MD5\r\n", false, false, false},
      {"the greeting line names STARTTLS", "250 mail.test STARTTLS AUTH PLAIN\r\n", false, false, false},
      {"a mechanism behind another keyword", "250-mail.test\r\n250 SIZE PLAIN\r\n", false, false, false},
      {"a keyword inside a word", "250-mail.test\r\n250-XSTARTTLS\r\n250 AUTHX PLAIN\r\n", false, false, false},
      {"LF line ends", "250-mail.test\n250-STARTTLS\n250 AUTH PLAIN\n", true, true, false},
      {"no line end at the end", "250-mail.test\r\n250 STARTTLS", true, false, false},
      {"tabs between the words", "250-mail.test\r\n250 AUTH\tLOGIN\r\n", false, false, true},
      {"a stray CR before the line end", "250-mail.test\r\n250-STARTTLS\r\r\n250 AUTH PLAIN LOGIN\r\r", true, true, true},
      {"short lines", "25\r\n2\r\n\r\n250 STARTTLS\r\n", true, false, false},
      {"nothing", "", false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    postlark::EhloExtensions e = postlark::parse_ehlo(c.reply);
    EXPECT_EQ(e.starttls, c.starttls);
    EXPECT_EQ(e.auth_plain, c.plain);
    EXPECT_EQ(e.auth_login, c.login);
  }
}

// The row ff fe 00 covers what letters do not: bytes above 127, the '/' character and a final NUL,
// which the explicit length 3 keeps. It gives "//4A" without padding, as three bytes fill four
// characters. The AUTH PLAIN text is 1 + 3 + 1 + 16 = 21 bytes, hence 28 characters.
TEST(Submission, Base64AndThePlainResponse) {
  // RFC 4648's test vectors.
  const std::pair<std::string, std::string> vectors[] = {
      {"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},         {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"}, {std::string("\xff\xfe\0", 3), "//4A"},
  };
  for (const auto& [bytes, encoded] : vectors) EXPECT_EQ(postlark::base64_encode(bytes), encoded) << encoded;
  // RFC 4616: NUL, the user, NUL, the password.
  EXPECT_EQ(postlark::auth_plain_response({"tim", "tanstaaftanstaaf"}), "AHRpbQB0YW5zdGFhZnRhbnN0YWFm");
}

TEST(Submission, CredentialsFile) {
  Site site;
  // The working directory belongs to the whole process and is changed below, so it is kept here
  // and restored at the end for the tests that follow.
  char before[4096];
  ASSERT_NE(getcwd(before, sizeof before), nullptr);
  struct Case {
    const char* name;
    std::string content;
    // Group may read, as in 0640, but may not write, and others may do neither. A file that
    // someone else can change is refused like one that others can read.
    int mode;
    std::optional<std::pair<std::string, std::string>> expected;  // user and password
  } cases[] = {
      {"LF line ends", "forms@example.com\nS3cret pass\n", 0600, {{"forms@example.com", "S3cret pass"}}},
      {"CR LF line ends", "forms@example.com\r\nS3cret\r\n", 0600, {{"forms@example.com", "S3cret"}}},
      {"no line end behind the password", "u\np", 0600, {{"u", "p"}}},
      {"blanks are kept", " u \n p \n", 0600, {{" u ", " p "}}},
      {"UTF-8", "j\xc3\xb6rg\np\xc3\xa4ss\n", 0600, {{"j\xc3\xb6rg", "p\xc3\xa4ss"}}},
      {"a third line is not read", "u\np\nmore\n", 0600, {{"u", "p"}}},
      {"group may read", "u\np\n", 0640, {{"u", "p"}}},
      {"others may read", "u\nZq9\n", 0604, std::nullopt},
      {"others may write", "u\nZq9\n", 0602, std::nullopt},
      {"group may write", "u\nZq9\n", 0620, std::nullopt},
      {"no password line", "u\n", 0600, std::nullopt},
      {"an empty password", "u\n\n", 0600, std::nullopt},
      {"an empty user", "\np\n", 0600, std::nullopt},
      {"a CR inside the password", "u\nZq9\rq\n", 0600, std::nullopt},
      {"a NUL in the user name", std::string("u\0v\nZq9\n", 8), 0600, std::nullopt},
      {"larger than the limit", "u\nZq9" + std::string(5000, 'p') + "\n", 0600, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    site.write("cred.txt", c.content);
    // The mode is set after each write because all rows reuse one file, which would otherwise keep
    // the mode of the row before.
    chmod((site.dir() + "/cred.txt").c_str(), static_cast<mode_t>(c.mode));
    std::string why;
    std::optional<postlark::Credentials> read = postlark::read_credentials(site.dir() + "/cred.txt", why);
    // An absolute path is refused before the file is looked at: read it through a relative one.
    EXPECT_FALSE(read.has_value());
    EXPECT_EQ(why, "the path leaves the program's folder");
    std::string cwd = site.dir();
    ASSERT_EQ(chdir(cwd.c_str()), 0);
    // Drops the reason left by the absolute path, so the checks below see what the second read
    // reports.
    why.clear();
    read = postlark::read_credentials("cred.txt", why);
    // Stops before the dereferences below if one side has a value and the other has none.
    ASSERT_EQ(read.has_value(), c.expected.has_value()) << why;
    if (read) {
      EXPECT_EQ(read->user, c.expected->first);
      EXPECT_EQ(read->password, c.expected->second);
    } else {
      EXPECT_FALSE(why.empty());
      // The reason never holds the secret.
      EXPECT_EQ(why.find("Zq9"), std::string::npos) << why;
    }
  }
  // Covers paths that climb out at once or after entering a folder, a drive letter, a backslash,
  // an empty path and a missing file. Each must give a reason along with the refusal.
  for (const char* path : {"../cred.txt", "a/../../cred.txt", "C:cred.txt", "\\cred.txt", "", "missing.txt"}) {
    std::string why;
    EXPECT_FALSE(postlark::read_credentials(path, why).has_value()) << path;
    EXPECT_FALSE(why.empty()) << path;
  }
  // Not a regular file: a FIFO (refused at once, never waited on), a folder, a link.
  ASSERT_EQ(mkfifo("fifo.txt", 0600), 0);
  ASSERT_EQ(mkdir("folder.txt", 0700), 0);
  site.write("real.txt", "u\np\n");
  // With this mode and content real.txt would be accepted under its own name, so the refusal of
  // link.txt is due to the link and not to its target.
  chmod((site.dir() + "/real.txt").c_str(), 0600);
  ASSERT_EQ(symlink("real.txt", "link.txt"), 0);
  for (const char* path : {"fifo.txt", "folder.txt", "link.txt"}) {
    std::string why;
    EXPECT_FALSE(postlark::read_credentials(path, why).has_value()) << path;
    EXPECT_FALSE(why.empty()) << path;
  }
  ASSERT_EQ(chdir(before), 0);
}

}  // namespace
}  // namespace postlark_test
