/*
 * Feeds LoadSharedSettings with good, missing and malformed variables and checks both the settings
 * it fills in and the error text. Most of this goes through a lookup function over the fixture's
 * map, so a test changes its environment by editing env_ before it calls Load. The last test uses
 * the real process environment instead. Error texts must name the variable at fault but never
 * repeat a configured value.
 */
#include "crypto/shared_settings.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <string>

namespace msgproxy {
namespace {

// Values made up for the tests; the deployment's own are never in the sources.
constexpr char kPhrase[] = "0a1B2c3D-4e5F-6a7B-8c9D-0e1f2A3b4C5d";
constexpr char kServer[] = "SRV-PFX";
constexpr char kClient[] = "cli_pfx";

class SharedSettingsTest : public ::testing::Test {
 protected:
  SharedSettingsTest()
      : env_{{kPassPhraseVariable, kPhrase},
             {kServerPrefixVariable, kServer},
             {kClientPrefixVariable, kClient}} {}

  bool Load(SharedSettings* out, std::string* error) {
    // The lookup returns null for a variable that is not set, as getenv does. Its pointers lead
    // into env_, so the map must not change while the load runs.
    return LoadSharedSettings(
        [this](const char* name) -> const char* {
          auto it = env_.find(name);
          return it == env_.end() ? nullptr : it->second.c_str();
        },
        out, error);
  }

  std::map<std::string, std::string> env_;
};

TEST_F(SharedSettingsTest, ValidSettingsAreRead) {
  SharedSettings settings;
  std::string error;
  ASSERT_TRUE(Load(&settings, &error));
  EXPECT_EQ(kPhrase, settings.pass_phrase);
  EXPECT_EQ(kServer, settings.server_prefix);
  EXPECT_EQ(kClient, settings.client_prefix);
}

TEST_F(SharedSettingsTest, MissingOrMalformedVariablesAreNamedWithoutTheirValues) {
  struct Case {
    const char* variable;
    const char* value;  // null: not set
  };
  // The misplaced hyphen and the braces keep the full 36 characters, so a check of the length
  // alone would let them pass. Likewise "cli_pf\n" has the same 7 characters as the valid prefix
  // and must be refused for its line feed.
  const Case kCases[] = {
      {kPassPhraseVariable, nullptr},
      {kPassPhraseVariable, ""},
      {kPassPhraseVariable, "0a1B2c3D-4e5F-6a7B-8c9D-0e1f2A3b4C5"},    // 35 characters
      {kPassPhraseVariable, "0a1B2c3D-4e5F-6a7B-8c9D-0e1f2A3b4C5d7"},  // 37 characters
      {kPassPhraseVariable, "0a1B2c3D-4e5F-6a7B-8c9D-0e1f2A3b4C5g"},   // not hexadecimal
      {kPassPhraseVariable, "0a1B2c3D4-e5F-6a7B-8c9D-0e1f2A3b4C5d"},   // hyphen misplaced
      {kPassPhraseVariable, "{a1B2c3D-4e5F-6a7B-8c9D-0e1f2A3b4C5}"},   // braces
      {kServerPrefixVariable, nullptr},
      {kServerPrefixVariable, "SRV-PF"},
      {kServerPrefixVariable, "SRV-PFX1"},
      {kClientPrefixVariable, ""},
      {kClientPrefixVariable, "cli_pf\n"},
      {kClientPrefixVariable, "cli_pfx\r"},
  };
  for (const Case& c : kCases) {
    // Starting each case from three good values leaves exactly one variable to blame.
    env_ = {{kPassPhraseVariable, kPhrase},
            {kServerPrefixVariable, kServer},
            {kClientPrefixVariable, kClient}};
    if (c.value == nullptr) {
      env_.erase(c.variable);
    } else {
      env_[c.variable] = c.value;
    }
    SharedSettings settings;
    settings.pass_phrase = "kept";
    std::string error;
    EXPECT_FALSE(Load(&settings, &error)) << c.variable;
    EXPECT_EQ("kept", settings.pass_phrase);
    EXPECT_NE(std::string::npos, error.find(c.variable)) << error;
    for (const char* value : {kPhrase, kServer, kClient, c.value}) {
      // A null value cannot be searched for, and an empty one is found at position 0 of any text,
      // which would fail the check for no reason.
      if (value != nullptr && *value != '\0') {
        EXPECT_EQ(std::string::npos, error.find(value));
      }
    }
  }
}

TEST_F(SharedSettingsTest, EveryBadVariableIsNamed) {
  env_.clear();
  std::string error;
  SharedSettings settings;
  EXPECT_FALSE(Load(&settings, &error));
  for (const char* name : {kPassPhraseVariable, kServerPrefixVariable, kClientPrefixVariable}) {
    EXPECT_NE(std::string::npos, error.find(name)) << error;
  }
  // A missing lookup function is refused, and a null error pointer is allowed even on failure.
  EXPECT_FALSE(LoadSharedSettings(nullptr, &settings, nullptr));
}

TEST(SharedSettingsEnvironmentTest, ReadsTheProcessEnvironment) {
  ASSERT_EQ(0, setenv(kPassPhraseVariable, kPhrase, 1));
  ASSERT_EQ(0, setenv(kServerPrefixVariable, kServer, 1));
  ASSERT_EQ(0, setenv(kClientPrefixVariable, kClient, 1));
  SharedSettings settings;
  EXPECT_TRUE(LoadSharedSettings(&settings, nullptr));
  EXPECT_EQ(kClient, settings.client_prefix);
  // The other two variables are still set, so the error is exactly one message about this one.
  ASSERT_EQ(0, unsetenv(kServerPrefixVariable));
  std::string error;
  EXPECT_FALSE(LoadSharedSettings(&settings, &error));
  EXPECT_EQ(std::string(kServerPrefixVariable) + " is not set", error);
}

}  // namespace
}  // namespace msgproxy
