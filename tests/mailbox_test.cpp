// The mailbox behind a reply address: what the reply throttle counts (one key for every
// spelling of one mailbox), and the addresses that never get an automatic reply because
// they lead the mail on to another host (an address literal, the percent hack, a bang path).
#include <gtest/gtest.h>

#include <string>

#include "cgi/mail_request.h"
#include "cgi/text.h"
#include "guard/limits.h"

namespace postlark_test {
namespace {

TEST(MailboxKey, EverySpellingOfOneMailboxHasOneKey) {
  using postlark::guard::mailbox_key;
  struct Case {
    const char* address;
    const char* key;
  } cases[] = {
      {"victim@example.org", "victim@example.org"},
      {"Victim@Example.ORG", "victim@example.org"},
      // The domain: small letters, no trailing dot (the root), however many.
      {"victim@example.org.", "victim@example.org"},
      {"victim@example.org...", "victim@example.org"},
      {"victim@.", "victim@"},
      // A subaddress: everything from the first '+' of the local part.
      {"victim+1@example.org", "victim@example.org"},
      {"VICTIM+1@Example.ORG", "victim@example.org"},
      {"victim+a+b@example.org", "victim@example.org"},
      {"victim+@example.org", "victim@example.org"},
      {"+tag@example.org", "@example.org"},
      {"victim@exam+ple.org", "victim@exam+ple.org"},  // a '+' of the domain stays
      // Quotes that are not needed: the content is a dot-atom, quoted pairs read.
      {"\"victim\"@example.org", "victim@example.org"},
      {"\"vic.tim\"@example.org", "vic.tim@example.org"},
      {"\"\\v\\ictim\"@example.org", "victim@example.org"},
      {"\"victim+1\"@example.org.", "victim@example.org"},
      {"\"victim\"+1@example.org", "victim@example.org"},
      {"\"v\xc3\xaf" "ctim\"@example.org", "v\xc3\xaf" "ctim@example.org"},  // RFC 6532: UTF-8 is atext
      // Quotes that are needed stay, and so does what they hold.
      {"\"vic tim\"@example.org", "\"vic tim\"@example.org"},
      {"\"vic..tim\"@example.org", "\"vic..tim\"@example.org"},
      {"\".victim\"@example.org", "\".victim\"@example.org"},
      {"\"a@b\"@example.org", "\"a@b\"@example.org"},
      {"\"\"@example.org", "\"\"@example.org"},
      {"\"vic\\\"tim\"@example.org", "\"vic\\\"tim\"@example.org"},
      {"\"victim\\\"@example.org", "\"victim\\\"@example.org"},  // the last quote is quoted
      {"\"@example.org", "\"@example.org"},
      // Not the same mailbox: the key keeps them apart.
      {"victim-1@example.org", "victim-1@example.org"},
      {"vic.tim@example.org", "vic.tim@example.org"},
      {"victim@sub.example.org", "victim@sub.example.org"},
      {"victim@example.org.uk", "victim@example.org.uk"},
      {"victim@[192.0.2.1]", "victim@[192.0.2.1]"},
      // What is no address: its small letters.
      {"", ""},
      {"No Address", "no address"},
      {"@", "@"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    const std::string key = mailbox_key(c.address);
    EXPECT_EQ(key, c.key);
    EXPECT_EQ(mailbox_key(key), key);
  }
}

TEST(MailboxReply, TheAddressesThatLeadToAnotherHost) {
  struct Case {
    const char* address;
    bool routed;
  } cases[] = {
      {"victim@example.org", false},
      {"\"victim\"+1@example.org.", false},
      {"\"[not a literal]\"@example.org", false},  // brackets in the local part name no host
      {"victim@[192.0.2.1]", true},
      {"victim@[IPv6:2001:db8::1]", true},
      {"victim@example.org]", true},
      {"victim%example.org@example.net", true},
      {"victim%example.org", true},
      {"relay!victim@example.org", true},
      {"\"a!b\"@example.org", true},
      {"", false},
      {"@", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    EXPECT_EQ(postlark::is_routed_address(c.address), c.routed);
  }
}

// What the EMAIL type check says of each value: for a field that only shows the address
// (the rule of every EMAIL field), and for the RESPONDTO field whose value gets the reply.
TEST(MailboxReply, AnAddressThatLeadsToAnotherHostFailsTheReplyFieldsTypeCheck) {
  struct Case {
    const char* value;
    bool plain_passes;  // a TYPE="EMAIL" field that is not RESPONDTO
    bool reply_passes;  // a TYPE="EMAIL" RESPONDTO field
  } cases[] = {
      {"victim@example.org", true, true},
      // Other spellings of one mailbox: they get a reply, which the throttle counts as one.
      {"\"victim\"@example.org", true, true},
      {"victim@example.org.", true, true},
      {"VICTIM+1@Example.ORG", true, true},
      // Mail for another host: taken by the plain rule, never an automatic reply.
      {"victim@[192.0.2.1]", true, false},
      {"victim%example.org@example.net", true, false},
      {"a!b@example.org", true, false},
      {"\"a%b\"@example.org", true, false},
      {"victim@example.org.[192.0.2.1]", true, false},
      {"victim@exam]ple.org", true, false},
      // Refused by the plain rule already: no '.' anywhere.
      {"victim@[IPv6:2001:db8::1]", false, false},
      {"host!victim@localhost", false, false},
      {"victim%localhost@relay", false, false},
  };
  for (const Case& c : cases) {
    for (const bool reply : {false, true}) {
      SCOPED_TRACE(std::string(c.value) + (reply ? " (RESPONDTO)" : " (no RESPONDTO)"));
      postlark::MailRequest request{postlark::FormInput{}};
      postlark::FieldSpec record;
      record.key = "email=";
      record.type = postlark::FIELD_EMAIL;
      record.role = reply ? postlark::FieldRole::respond_to : postlark::FieldRole::text;
      record.value = c.value;
      request.check_type(record);
      const bool passes = reply ? c.reply_passes : c.plain_passes;
      EXPECT_EQ(record.type_invalid, !passes);
      EXPECT_EQ(request.has_errors, passes ? 0 : 1);
    }
  }
}

}  // namespace
}  // namespace postlark_test
