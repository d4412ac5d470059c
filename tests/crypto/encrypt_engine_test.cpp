/*
 * Pins down the seeds, ciphertexts and hashes of CEncryptEngine, first against fixed texts, then
 * by round trips, lengths and use from several threads. The fixture acquires a provider before a
 * test body runs, and its helpers expect status 0 and return the text, so calls can be nested.
 * Tests of refusals call the engine directly and carry one out text through the calls to see that
 * it stays unchanged. The last two groups build their own engines, without a provider or with one
 * whose chosen primitives fail.
 */
#include "crypto/encrypt_engine.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace msgproxy {
namespace {

// Expected bytes computed once, independently of this code, from MD5, SHA-1, RC4 and Base64
// as the key rule describes them.
constexpr char kTradeKeyText[] = "0123456789ABCDEF";
// The message that gets encrypted, despite its name; kTradeKeyText is passed as the key. Its 15
// characters and one more byte make 16, which Base64 writes as the 24 characters of
// kTradeKeyCipher.
constexpr char kTradeKey[] = "hello trade key";
constexpr char kTradeKeyCipher[] = "R0neyHHdfm0ewqgv8B/9Tg==";

// A provider that fails the primitives it is told to fail and otherwise does the real work.
class FaultyProvider final : public ICryptProvider {
 public:
  struct Faults {
    bool md5 = false;
    bool sha1 = false;
    bool rc4 = false;
  };
  explicit FaultyProvider(Faults faults) : faults_(faults), real_(NewPlatformCryptProvider()) {}
  // A set flag ends the expression before the real provider is reached, so the digest buffer stays
  // as the caller left it. Sha1 and Rc4 follow the same pattern.
  bool Md5(std::string_view data, uint8_t (&digest)[kMd5Length]) override {
    return !faults_.md5 && real_->Md5(data, digest);
  }
  bool Sha1(std::string_view data, uint8_t (&digest)[kSha1Length]) override {
    return !faults_.sha1 && real_->Sha1(data, digest);
  }
  bool Rc4(const uint8_t* key, size_t key_length, uint8_t* data, size_t length) override {
    return !faults_.rc4 && real_->Rc4(key, key_length, data, length);
  }

 private:
  Faults faults_;
  std::unique_ptr<ICryptProvider> real_;
};

class EncryptEngineTest : public ::testing::Test {
 protected:
  // A fatal failure here makes GoogleTest skip the test body, so no test goes on with an engine
  // that could not acquire its provider.
  void SetUp() override { ASSERT_EQ(0, engine_.AcquireContext()); }

  std::string Seed(std::string_view phrase) {
    std::string seed;
    EXPECT_EQ(0, engine_.GenSeed(phrase, &seed)) << phrase;
    return seed;
  }
  std::string Encrypt(std::string_view key, std::string_view message) {
    std::string out;
    EXPECT_EQ(0, engine_.EncryptMessage(key, message, &out));
    return out;
  }
  std::string Decrypt(std::string_view key, std::string_view base64) {
    std::string out;
    EXPECT_EQ(0, engine_.DecryptData(key, base64, &out));
    return out;
  }
  std::string Hash(std::string_view text) {
    std::string out;
    EXPECT_EQ(0, engine_.HashMessage(text, &out));
    return out;
  }

  CEncryptEngine engine_;
};

TEST_F(EncryptEngineTest, FixedVectors) {
  EXPECT_EQ("=UuxZdd6", Seed("ab"));
  EXPECT_EQ("LZpgoZzCC7tw", Seed("abcd"));
  EXPECT_EQ("AYKo2INYtXCN3vPd", Seed("secret"));
  EXPECT_EQ("1U8v5N4pI8KQIzKw", Seed("20240131-09300001234567-89ab-cdef-0123-456789abcdef"));
  EXPECT_EQ("Ft2P72SIgHmfZwZn", Seed("SRVPFX1-20240131-093000"));
  EXPECT_EQ(kTradeKeyCipher, Encrypt(kTradeKeyText, kTradeKey));
  EXPECT_EQ("GNQ=", Encrypt("k", "x"));
  // This is the Base64 form of the well-known SHA-1 digest of "abc", so the text is hashed without
  // a terminating NUL.
  EXPECT_EQ("qZk+NkcGgWq6PiVxeFDCbJzQ2J0=", Hash("abc"));
  EXPECT_EQ("H8p7rqK50hHY8R1SRHv1ZWb/Zzc=", Hash("101,20240131-093000,Zm9vYmFy"));
}

TEST_F(EncryptEngineTest, RoundTrips) {
  const std::string kMessages[] = {"x", "hello trade key", std::string(1000, 'q'),
                                   "\x01\x7f\x80\xff high bytes"};
  for (const std::string& message : kMessages) {
    for (const char* key : {"k", kTradeKeyText, "a much longer key text than sixteen"}) {
      EXPECT_EQ(message, Decrypt(key, Encrypt(key, message))) << key;
    }
  }
  std::string seed = Seed("20240131-09300001234567-89ab-cdef-0123-456789abcdef");
  EXPECT_EQ(kTradeKey, Decrypt(seed, Encrypt(seed, kTradeKey)));
}

TEST_F(EncryptEngineTest, OutputLengths) {
  for (size_t n = 1; n <= 40; ++n) {
    std::string text(n, 'm');
    // One byte is encrypted beyond the text, and Base64 writes four characters for each started
    // group of three bytes: n = 2 gives 3 bytes and 4 characters, n = 3 gives 4 bytes and 8.
    EXPECT_EQ(4 * ((n + 1 + 2) / 3), Encrypt("key", text).size()) << n;
    std::string hash = Hash(text);
    // The 20 digest bytes leave a last group of two, hence 28 characters ending in one "="
    // whatever the length of the text.
    EXPECT_EQ(28u, hash.size());
    EXPECT_EQ('=', hash.back());
    // Seeds grow in steps up to a limit: 8 characters for phrases of 1 or 2, 12 for 3 to 5, and 16
    // from 6 on, still so at 50 below.
    size_t seed_length = n <= 2 ? 8 : n <= 5 ? 12 : 16;
    EXPECT_EQ(seed_length, Seed(text).size()) << n;
  }
  EXPECT_EQ(16u, Seed(std::string(50, 'p')).size());
}

TEST_F(EncryptEngineTest, DecryptIgnoresLineBreaksAndStrayCharacters) {
  // Without the line breaks, blank, asterisk and tab this is kTradeKeyCipher; even its two padding
  // characters are split. The next line drops the padding altogether.
  EXPECT_EQ(kTradeKey, Decrypt(kTradeKeyText, "R0ne\r\nyHHd fm0e*wqgv8B/\t9Tg=\n=\n"));
  EXPECT_EQ(kTradeKey, Decrypt(kTradeKeyText, "R0neyHHdfm0ewqgv8B/9Tg"));
}

TEST_F(EncryptEngineTest, DecryptStopsAtTheFirstNul) {
  // The explicit length 7 keeps the NUL and "def" in the message; a plain literal would end at the
  // NUL and the test would prove nothing.
  std::string cipher = Encrypt("key", std::string("abc\0def", 7));
  EXPECT_EQ("abc", Decrypt("key", cipher));
}

TEST_F(EncryptEngineTest, EmptyInputsAreInvalid) {
  std::string out = "unchanged";
  EXPECT_EQ(E_INVALIDARG, engine_.GenSeed("", &out));
  // Here {} makes a view with a null data pointer, unlike "", and it has to be refused with the
  // same status.
  EXPECT_EQ(E_INVALIDARG, engine_.GenSeed({}, &out));
  EXPECT_EQ(E_INVALIDARG, engine_.EncryptMessage("", "m", &out));
  EXPECT_EQ(E_INVALIDARG, engine_.EncryptMessage("k", "", &out));
  EXPECT_EQ(E_INVALIDARG, engine_.DecryptData("", "AAAA", &out));
  EXPECT_EQ(E_INVALIDARG, engine_.DecryptData("k", "", &out));
  EXPECT_EQ(E_INVALIDARG, engine_.HashMessage("", &out));
  EXPECT_EQ(E_INVALIDARG, engine_.HashMessage("t", nullptr));
  EXPECT_EQ("unchanged", out);
}

TEST_F(EncryptEngineTest, AcquiringTwiceKeepsTheProvider) {
  EXPECT_EQ(0, engine_.AcquireContext());
  EXPECT_EQ("qZk+NkcGgWq6PiVxeFDCbJzQ2J0=", Hash("abc"));
}

TEST_F(EncryptEngineTest, OperationsRunOnSeveralThreadsAtOnce) {
  const std::string expected_seed = Seed("secret");
  std::vector<std::thread> threads;
  std::vector<int> failures(8, 0);
  for (size_t t = 0; t < failures.size(); ++t) {
    // The index is copied because the loop goes on changing it. Each thread writes only its own
    // element of failures, so the counts need no lock, and they are read after the joins.
    threads.emplace_back([&, t] {
      for (int round = 0; round < 200; ++round) {
        std::string seed, cipher, plain, hash;
        if (engine_.GenSeed("secret", &seed) != 0 || seed != expected_seed) ++failures[t];
        if (engine_.EncryptMessage(seed, kTradeKey, &cipher) != 0) ++failures[t];
        if (engine_.DecryptData(seed, cipher, &plain) != 0 || plain != kTradeKey) ++failures[t];
        if (engine_.HashMessage(plain, &hash) != 0 || hash.size() != 28) ++failures[t];
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (int count : failures) EXPECT_EQ(0, count);
}

TEST(EncryptEngineWithoutProviderTest, EveryOperationFailsAndEmptyInputsToo) {
  CEncryptEngine never_acquired;
  // The second way to have no provider: the factory returns null, and AcquireContext reports that
  // as E_FAIL.
  CEncryptEngine failed([] { return std::unique_ptr<ICryptProvider>(); });
  EXPECT_EQ(E_FAIL, failed.AcquireContext());
  for (CEncryptEngine* engine : {&never_acquired, &failed}) {
    std::string out = "unchanged";
    EXPECT_EQ(E_FAIL, engine->GenSeed("secret", &out));
    EXPECT_EQ(E_FAIL, engine->EncryptMessage("k", "m", &out));
    EXPECT_EQ(E_FAIL, engine->DecryptData("k", kTradeKeyCipher, &out));
    EXPECT_EQ(E_FAIL, engine->HashMessage("t", &out));
    // No provider comes before the check of the inputs.
    EXPECT_EQ(E_FAIL, engine->GenSeed("", &out));
    EXPECT_EQ(E_FAIL, engine->HashMessage("", &out));
    EXPECT_EQ("unchanged", out);
  }
}

// A failing primitive fails the operation with E_FAIL and leaves the out text alone; in
// particular a failed decryption is never reported as success.
TEST(EncryptEngineFaultTest, FailingPrimitivesFailTheOperations) {
  struct Case {
    const char* name;
    FaultyProvider::Faults faults;
    bool seed_fails, encrypt_fails, decrypt_fails, hash_fails;
  };
  // MD5 and RC4 are both needed for seeds, encryption and decryption, SHA-1 for the hash alone;
  // each fault must therefore leave the other operations working.
  const Case kCases[] = {
      {"md5", {.md5 = true}, true, true, true, false},
      {"sha1", {.sha1 = true}, false, false, false, true},
      {"rc4", {.rc4 = true}, true, true, true, false},
  };
  for (const Case& c : kCases) {
    CEncryptEngine engine([&] { return std::make_unique<FaultyProvider>(c.faults); });
    ASSERT_EQ(0, engine.AcquireContext());
    std::string out = "unchanged";
    // The engine call is an argument, so it has already run, and may have written to out, when
    // this body checks the text and resets it for the next call.
    auto expect = [&](bool fails, int32_t status) {
      EXPECT_EQ(fails ? E_FAIL : 0, status) << c.name;
      if (fails) {
        EXPECT_EQ("unchanged", out) << c.name;
      }
      out = "unchanged";
    };
    expect(c.seed_fails, engine.GenSeed("secret", &out));
    expect(c.encrypt_fails, engine.EncryptMessage(kTradeKeyText, kTradeKey, &out));
    expect(c.decrypt_fails, engine.DecryptData(kTradeKeyText, kTradeKeyCipher, &out));
    expect(c.hash_fails, engine.HashMessage("abc", &out));
  }
}

}  // namespace
}  // namespace msgproxy
