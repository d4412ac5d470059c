/*
 * Fills a FrameItemCache with ID and Key pairs and checks that Find returns the pointer stored for
 * exactly that pair, and null for near misses. Item turns a number into an address, so a hit on
 * the wrong entry shows up as a different pointer. IDs of up to 8 bytes and Keys of up to 16 are
 * remembered; longer texts and null items are left out.
 */
#include "worker/frame_item_cache.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace msgproxy {
namespace {

// The cache never reads an item: any distinct addresses stand for items.
CMsgItem* Item(size_t n) {
  // Static, so a number gives the same address in each call. Numbers wrap at 4096: Item(4096)
  // equals Item(0).
  static char items[4096];
  return reinterpret_cast<CMsgItem*>(&items[n % sizeof(items)]);
}

TEST(FrameItemCacheTest, FindsWhatItRemembersByIdAndKeyByteForByte) {
  FrameItemCache cache;
  EXPECT_EQ(cache.Find("ID1", "K1"), nullptr);  // empty
  // Some pairs join to the same text, such as "ID" + "1K1" and "ID1" + "K1", so the border between
  // ID and Key must count. Others differ only in case or a trailing space, are empty, fill the
  // length limits or hold bytes above 0x7F.
  struct {
    std::string id;
    std::string key;
  } pairs[] = {
      {"ID1", "K1"},      {"ID1", "K10"},
      {"ID10", "K1"},     {"ID", "1K1"},
      {"IK", ""},         {"", "IK"},
      {"", ""},           {"id1", "K1"},
      {"12345678", "K1"}, {"A", "1234567890123456"},
      {"ID1 ", "K1"},     {std::string("I\xff", 2), std::string("\x80\x01", 2)},
  };
  for (size_t i = 0; i < std::size(pairs); ++i) cache.Remember(pairs[i].id, pairs[i].key, Item(i));
  EXPECT_EQ(cache.size(), std::size(pairs));
  for (size_t i = 0; i < std::size(pairs); ++i) {
    SCOPED_TRACE(pairs[i].id + "/" + pairs[i].key);
    EXPECT_EQ(cache.Find(pairs[i].id, pairs[i].key), Item(i));
  }
  EXPECT_EQ(cache.Find("ID1", "K2"), nullptr);
  EXPECT_EQ(cache.Find("ID2", "K1"), nullptr);
  EXPECT_EQ(cache.Find("ID1", "k1"), nullptr);
  // Remembering again keeps the first item.
  cache.Remember("ID1", "K1", Item(99));
  EXPECT_EQ(cache.Find("ID1", "K1"), Item(0));
  EXPECT_EQ(cache.size(), std::size(pairs));
}

// Every byte of an ID or Key of any length counts: texts that differ in one byte at any
// position, or only in their length, are different pairs.
TEST(FrameItemCacheTest, EveryByteAndLengthCounts) {
  FrameItemCache cache;
  const std::string id_base = "ABCDEFGH";
  const std::string key_base = "abcdefghijklmnop";
  for (size_t n = 0; n <= 8; ++n) cache.Remember(id_base.substr(0, n), "k", Item(n));
  // Numbers from 100 up keep these items apart from the 0 to 8 used for the IDs.
  for (size_t n = 0; n <= 16; ++n) cache.Remember("i", key_base.substr(0, n), Item(100 + n));
  for (size_t n = 0; n <= 8; ++n) {
    const std::string id = id_base.substr(0, n);
    ASSERT_EQ(cache.Find(id, "k"), Item(n)) << n;
    for (size_t at = 0; at < n; ++at) {
      std::string other = id;
      // Neither base text contains this letter, so the changed text cannot equal another
      // remembered one.
      other[at] = 'z';
      EXPECT_EQ(cache.Find(other, "k"), nullptr) << n << " " << at;
    }
  }
  for (size_t n = 0; n <= 16; ++n) {
    const std::string key = key_base.substr(0, n);
    ASSERT_EQ(cache.Find("i", key), Item(100 + n)) << n;
    for (size_t at = 0; at < n; ++at) {
      std::string other = key;
      other[at] = 'Z';
      EXPECT_EQ(cache.Find("i", other), nullptr) << n << " " << at;
    }
    // "abc" and "abc" plus a zero byte differ only in length, which zero padding alone would hide.
    // At 16 the longer key would exceed the limit.
    if (n < 16) {
      EXPECT_EQ(cache.Find("i", key + std::string(1, '\0')), nullptr) << n;
    }
  }
}

TEST(FrameItemCacheTest, TextsBeyondTheItemLimitsAreNeverRemembered) {
  FrameItemCache cache;
  cache.Remember("123456789", "K1", Item(1));
  cache.Remember("ID1", "12345678901234567", Item(2));
  cache.Remember("ID1", "K1", nullptr);
  EXPECT_EQ(cache.size(), 0u);
  EXPECT_EQ(cache.Find("123456789", "K1"), nullptr);
  // The first 8 bytes of the refused ID: a hit here would mean that it had been cut to fit.
  EXPECT_EQ(cache.Find("12345678", "K1"), nullptr);
  EXPECT_EQ(cache.Find("ID1", "12345678901234567"), nullptr);
  EXPECT_EQ(cache.Find("ID1", "1234567890123456"), nullptr);
}

// The table grows as items come: thousands of near-identical pairs all stay found.
TEST(FrameItemCacheTest, GrowsAndKeepsEveryPair) {
  FrameItemCache cache;
  std::vector<std::pair<std::string, std::string>> pairs;
  for (int id = 0; id < 7; ++id) {
    for (int key = 0; key < 1500; ++key) {
      std::string id_text = "ID", key_text = "K";
      id_text += std::to_string(id);
      key_text += std::to_string(key);
      pairs.emplace_back(id_text, key_text);
    }
  }
  for (size_t i = 0; i < pairs.size(); ++i) {
    cache.Remember(pairs[i].first, pairs[i].second, Item(i));
    ASSERT_EQ(cache.Find(pairs[i].first, pairs[i].second), Item(i));
  }
  EXPECT_EQ(cache.size(), pairs.size());
  // The second pass runs after all 10500 pairs are in, so an entry lost while the table grew shows
  // up here.
  for (size_t i = 0; i < pairs.size(); ++i) {
    ASSERT_EQ(cache.Find(pairs[i].first, pairs[i].second), Item(i)) << i;
  }
  EXPECT_EQ(cache.Find("ID7", "K0"), nullptr);
  EXPECT_EQ(cache.Find("ID0", "K1500"), nullptr);
}

}  // namespace
}  // namespace msgproxy
