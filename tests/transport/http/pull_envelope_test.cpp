// The encrypted envelopes of the message pull: what a request carries and which replies a
// channel accepts.
#include "transport/http/pull_envelope.h"

#include <gtest/gtest.h>

#include <string>

#include "crypto/encrypt_engine.h"
#include "support/test_support.h"
#include "transport/http/pull_request.h"

namespace msgproxy {
namespace {

// The tests use this phrase on both sides of the encryption, as the second half of what GenSeed is
// given. The "other pass phrase" case differs from it in the first eight characters alone, which
// is enough to have a reply refused.
const std::string kPhrase = "a1b2c3d4-e5f6-4711-8a9b-0c1d2e3f4a5b";
// A fixed time keeps the key, and so the encrypted text, the same from run to run. The tests move
// one second on to 20251222-104001 when they need a different key.
const std::string kTime = "20251222-104000";

class PullEnvelopeTest : public ::testing::Test {
 protected:
  // gtest builds a new fixture for each TEST_F, so each test gets its own engine, with its context
  // acquired before a helper can use it.
  PullEnvelopeTest() { engine_.AcquireContext(); }

  // The time comes first and the phrase follows directly, without a separator; swapping them would
  // give GenSeed another input. The engine calls report success as 0, while the envelope functions
  // under test return 1. The check is an EXPECT because gtest's fatal ASSERT macros can't be used
  // in a function that returns a value.
  std::string Seed(const std::string& time, const std::string& phrase = kPhrase) {
    std::string seed;
    EXPECT_EQ(0, engine_.GenSeed(time + phrase, &seed));
    return seed;
  }
  std::string Encrypt(const std::string& time, const std::string& plain,
                      const std::string& phrase = kPhrase) {
    std::string data;
    EXPECT_EQ(0, engine_.EncryptMessage(Seed(time, phrase), plain, &data));
    return data;
  }
  // Takes no phrase, so it reads only what was encrypted under kPhrase. Going straight to the
  // engine keeps the request check independent of ParseHeadResultXML.
  std::string Decrypt(const std::string& time, const std::string& data) {
    std::string plain;
    EXPECT_EQ(0, engine_.DecryptData(Seed(time), data, &plain));
    return plain;
  }
  // A response envelope as a server writes it, with `plain` encrypted into its Data.
  std::string Response(const std::string& plain, const std::string& err_code = "0",
                       const std::string& time = kTime, const std::string& phrase = kPhrase) {
    // The Time attribute and the key come from the same `time`, so the reply is consistent in
    // itself. Cases that need the two to disagree, or an attribute missing, write their envelope
    // by hand.
    return "<Response Time='" + time + "' ErrCode='" + err_code + "'>\r\n<Data>" +
           Encrypt(time, plain, phrase) + "</Data>\r\n</Response>";
  }

  CEncryptEngine engine_;
};

TEST_F(PullEnvelopeTest, RequestEnvelopeCarriesTheTimeAndTheEncryptedContext) {
  std::string envelope;
  ASSERT_EQ(1, BuildRequestEnvelope(kTime, "ab;cd", "K7", kPhrase, &envelope));
  const std::string head = "<Request Ver='1.0' Time='" + kTime + "'>\r\n<Data>";
  const std::string tail = "</Data>\r\n</Request>\r\n";
  ASSERT_EQ(0u, envelope.find(head));
  // Together with the check on the head this fixes both ends of the envelope, so the substr below
  // cuts out exactly the encrypted text.
  ASSERT_EQ(envelope.size() - tail.size(), envelope.rfind(tail));
  const std::string data =
      envelope.substr(head.size(), envelope.size() - head.size() - tail.size());
  EXPECT_EQ("<ClientID>ab;cd</ClientID>\r\n<CtxKey>K7</CtxKey>", Decrypt(kTime, data));
  // The phrase is the shared secret behind the key, so it must not appear in the text that is
  // sent.
  EXPECT_EQ(std::string::npos, envelope.find(kPhrase));

  // Within one second the time, and so the key and the data, are the same.
  std::string again;
  ASSERT_EQ(1, BuildRequestEnvelope(kTime, "ab;cd", "K7", kPhrase, &again));
  EXPECT_EQ(envelope, again);
  std::string later;
  ASSERT_EQ(1, BuildRequestEnvelope("20251222-104001", "ab;cd", "K7", kPhrase, &later));
  EXPECT_NE(envelope, later);
}

TEST_F(PullEnvelopeTest, ValuesThatWouldOpenMarkupAreEscapedInTheRequestData) {
  EXPECT_EQ("<ClientID></ClientID>\r\n<CtxKey></CtxKey>", EnvelopeData("", ""));
  // Left as it is, the value would close its own ClientID element and put a bare ampersand into
  // the XML. Both angle brackets and the ampersand are replaced before encryption, so the reader
  // gets the value back as plain text.
  EXPECT_EQ("<ClientID>a&lt;/ClientID&gt;&amp;</ClientID>\r\n<CtxKey>k</CtxKey>",
            EnvelopeData("a</ClientID>&", "k"));
}

TEST_F(PullEnvelopeTest, RequestEnvelopeFailsWithoutAKeyAndSaysSo) {
  test::LogCapture log;
  // A marker value: on failure the output must be left as the caller had it, not emptied or half
  // written.
  std::string envelope = "unchanged";
  // The time and the phrase are both empty, so there is nothing to make a key from and GenSeed
  // fails. The client ID and context key are ordinary values and play no part in the failure.
  EXPECT_EQ(0, BuildRequestEnvelope("", "c", "k", "", &envelope));
  EXPECT_EQ("unchanged", envelope);
  EXPECT_TRUE(log.Contains("CMsgPull GenSeed Fail"));
}

TEST_F(PullEnvelopeTest, ResponseEnvelopesAreAcceptedOrRefusedAsTheirContentsSay) {
  const std::string both = "<ClientID>C2</ClientID>\r\n<CtxKey>K2</CtxKey>";
  const std::string only_id = "<ClientID>C2</ClientID>";
  // The two flags are expected separately from `accepted`, because a refused reply may already
  // have filled in its ClientID.
  struct Case {
    const char* name;
    std::string text;
    int32_t kind;
    int32_t accepted;
    bool has_client_id;
    bool has_ctx_key;
  };
  // Connect and login need a CtxKey; a poll or command is accepted without one, and a poll doesn't
  // report one even if it is there. ErrCode is compared as text: "0" and empty pass, "00" does
  // not. Values are judged after XML decoding, so a&amp;amp;b is refused for the ampersand it
  // turns into. In "other time" the data was encrypted for 104000 but the attribute says 104001,
  // so the reader makes a different key.
  const Case kCases[] = {
      {"poll with both", Response(both), kPullGetData, 1, true, false},
      {"poll, ClientID only", Response(only_id), kPullGetData, 1, true, false},
      {"command, ClientID only", Response(only_id), kPullRef, 1, true, false},
      {"connect with both", Response(both), kPullConnect, 1, true, true},
      {"login with both", Response(both), kPullLogin, 1, true, true},
      // The ClientID has been read before the missing CtxKey refuses the reply.
      {"connect without CtxKey", Response(only_id), kPullConnect, 0, true, false},
      {"empty ErrCode", Response(both, ""), kPullGetData, 1, true, false},
      {"ErrCode 1", Response(both, "1"), kPullGetData, 0, false, false},
      {"ErrCode 00", Response(both, "00"), kPullConnect, 0, false, false},
      {"other pass phrase", Response(both, "0", kTime, "ffffffff-e5f6-4711-8a9b-0c1d2e3f4a5b"),
       kPullGetData, 0, false, false},
      {"other time",
       "<Response Time='20251222-104001' ErrCode='0'>\r\n<Data>" + Encrypt(kTime, both) +
           "</Data>\r\n</Response>",
       kPullGetData, 0, false, false},
      {"no ClientID", Response("<CtxKey>K2</CtxKey>"), kPullConnect, 0, false, false},
      {"empty ClientID", Response("<ClientID></ClientID>"), kPullGetData, 0, false, false},
      {"ClientID with &", Response("<ClientID>a&amp;b</ClientID>"), kPullGetData, 0, false, false},
      {"ClientID with <", Response("<ClientID>a&lt;b</ClientID>"), kPullGetData, 0, false, false},
      {"CtxKey with <", Response("<ClientID>C</ClientID><CtxKey>&lt;x</CtxKey>"), kPullLogin, 0,
       true, false},
      {"plain not XML", Response("<ClientID>C2"), kPullGetData, 0, false, false},
      {"no Time",
       "<Response ErrCode='0'>\r\n<Data>" + Encrypt(kTime, both) + "</Data>\r\n</Response>",
       kPullGetData, 0, false, false},
      {"no ErrCode",
       "<Response Time='" + kTime + "'>\r\n<Data>" + Encrypt(kTime, both) +
           "</Data>\r\n</Response>",
       kPullGetData, 0, false, false},
      {"no Data", "<Response Time='" + kTime + "' ErrCode='0'>\r\n</Response>", kPullGetData, 0,
       false, false},
      {"empty Data", "<Response Time='" + kTime + "' ErrCode='0'><Data></Data></Response>",
       kPullGetData, 0, false, false},
      {"Result root", "<Result Code='0'/>", kPullGetData, 0, false, false},
      {"not XML", "<Response Time='x' ErrCode='0'>\r\n<Data>", kPullGetData, 0, false, false},
      {"empty", "", kPullGetData, 0, false, false},
      {"too long", Response(both) + std::string(kMaxResponseEnvelope, ' '), kPullGetData, 0, false,
       false},
  };
  for (const Case& c : kCases) {
    HeadResult read;
    // An accepted reply has to overwrite this value, or the comparison with the expected ID below
    // fails.
    read.client_id = "stale";
    EXPECT_EQ(c.accepted, ParseHeadResultXML(c.text, c.kind, kPhrase, &read)) << c.name;
    EXPECT_EQ(c.has_client_id, read.has_client_id) << c.name;
    EXPECT_EQ(c.has_ctx_key, read.has_ctx_key) << c.name;
    // One row sends C as its ClientID; the other rows that get one read send C2. The std::string
    // is needed because comparing two const char pointers would compare addresses, not text.
    const std::string id = c.name == std::string("CtxKey with <") ? "C" : "C2";
    // The values are compared only where the parser says it has read them; nothing is expected of
    // a field whose flag is false.
    if (read.has_client_id) {
      EXPECT_EQ(id, read.client_id) << c.name;
    }
    if (read.has_ctx_key) {
      EXPECT_EQ("K2", read.ctx_key) << c.name;
    }
  }
}

TEST_F(PullEnvelopeTest, AKeyThatCannotBeMadeRefusesTheReplyAndSaysSo) {
  test::LogCapture log;
  HeadResult read;
  // The Data is encrypted with a working key and the Time attribute is present but empty. The
  // reply is therefore complete in form, and making the key is the step that fails.
  const std::string text = "<Response Time='' ErrCode='0'>\r\n<Data>" +
                           Encrypt(kTime, "<ClientID>C</ClientID>") + "</Data>\r\n</Response>";
  EXPECT_EQ(0, ParseHeadResultXML(text, kPullGetData, "", &read));
  EXPECT_TRUE(log.Contains("ParseHeadResultXML GenSeed Fail"));
}

}  // namespace
}  // namespace msgproxy
