// The record slots packed into one arena: contents, the empty-slot count, the byte count and
// the generation, checked case by case and against a plain model under random changes.
#include "store/record_store.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

namespace msgproxy {
namespace {

using Texts = std::vector<std::string>;

Texts Contents(const RecordStore& store) {
  Texts texts;
  for (size_t i = 0; i < store.size(); ++i) texts.emplace_back(store.at(i));
  return texts;
}

// Checks that `store` holds no slot and no byte, at `generation`.
void ExpectEmpty(const RecordStore& store, uint64_t generation) {
  EXPECT_TRUE(store.empty());
  EXPECT_EQ(store.size(), 0u);
  EXPECT_EQ(store.EmptySlots(), 0u);
  EXPECT_EQ(store.RecordBytes(), 0u);
  EXPECT_EQ(store.generation(), generation);
}

TEST(RecordStoreTest, StartsEmpty) {
  RecordStore store;
  ExpectEmpty(store, 0);
}

TEST(RecordStoreTest, AppendAndGrow) {
  RecordStore store;
  store.Append("abc");
  store.Append("");
  store.GrowTo(4);
  store.GrowTo(2);  // never shrinks
  store.Append("de");
  EXPECT_EQ(Contents(store), (Texts{"abc", "", "", "", "de"}));
  EXPECT_EQ(store.EmptySlots(), 3u);
  EXPECT_EQ(store.RecordBytes(), 5u);
  EXPECT_TRUE(store.IsEmptySlot(1));
  EXPECT_FALSE(store.IsEmptySlot(4));
  EXPECT_EQ(store.generation(), 0u);  // appending and growing keep every slot valid
}

TEST(RecordStoreTest, TruncateAndClearCountGenerations) {
  RecordStore store;
  for (const char* text : {"a", "", "ccc", "dd"}) store.Append(text);
  store.Truncate(9);  // past the end: nothing
  EXPECT_EQ(store.generation(), 0u);
  EXPECT_EQ(store.size(), 4u);
  store.Truncate(2);
  EXPECT_EQ(store.generation(), 1u);
  EXPECT_EQ(Contents(store), (Texts{"a", ""}));
  EXPECT_EQ(store.EmptySlots(), 1u);
  EXPECT_EQ(store.RecordBytes(), 1u);
  store.Append("xyz");
  EXPECT_EQ(Contents(store), (Texts{"a", "", "xyz"}));
  store.Truncate(0);
  EXPECT_TRUE(store.empty());
  EXPECT_EQ(store.generation(), 2u);
  store.Append("q");
  store.Clear();
  SCOPED_TRACE("after Clear");
  ExpectEmpty(store, 3);
}

TEST(RecordStoreTest, AssignInPlaceAndRelocated) {
  RecordStore store;
  store.Append("abcdef");
  store.GrowTo(3);
  store.Append("tail");
  store.Assign(0, "xy");      // shorter: in place
  store.Assign(1, "longer");  // an empty slot filled
  store.Assign(3, "");        // emptied
  store.Assign(2, "");        // empty stays empty
  EXPECT_EQ(Contents(store), (Texts{"xy", "longer", "", ""}));
  EXPECT_EQ(store.EmptySlots(), 2u);
  EXPECT_EQ(store.RecordBytes(), 8u);
  store.Assign(0, "grown past its place");
  EXPECT_EQ(Contents(store), (Texts{"grown past its place", "longer", "", ""}));
  EXPECT_EQ(store.generation(), 0u);
}

TEST(RecordStoreTest, RepeatedGrowingAssignsKeepTheContents) {
  // Each assignment moves the record to the arena's end; compaction must keep every slot.
  RecordStore store;
  for (int i = 0; i < 50; ++i) store.Append(std::string("s").append(std::to_string(i)));
  for (int round = 1; round <= 200; ++round) {
    const size_t slot = static_cast<size_t>(round * 7 % 50);
    store.Assign(slot, std::string(static_cast<size_t>(round % 90 + 3), 'a' + round % 26));
  }
  RecordStore fresh;
  for (size_t i = 0; i < store.size(); ++i) fresh.Append(store.at(i));
  EXPECT_EQ(Contents(store), Contents(fresh));
  EXPECT_EQ(store.RecordBytes(), fresh.RecordBytes());
}

TEST(RecordStoreTest, RecordsCopiedFromTheStoreItselfSurviveItsGrowth) {
  // The text given lies in the arena that grows (and may move) while it is copied.
  RecordStore store;
  store.Append(std::string(40, 'a'));
  for (int i = 0; i < 12; ++i) store.Append(store.at(store.size() - 1));
  store.GrowTo(store.size() + 1);
  store.Assign(store.size() - 1, store.at(0));
  store.Assign(1, std::string(store.at(2)) + "b");
  store.Assign(2, store.at(1));
  ASSERT_EQ(store.size(), 14u);
  EXPECT_EQ(store.at(13), std::string(40, 'a'));
  EXPECT_EQ(store.at(1), std::string(40, 'a') + "b");
  EXPECT_EQ(store.at(2), std::string(40, 'a') + "b");
  EXPECT_EQ(store.at(12), std::string(40, 'a'));
}

TEST(RecordStoreTest, FailedGrowthLeavesTheCountsAlone) {
  RecordStore store;
  store.Append("a");
  store.GrowTo(3);
  EXPECT_ANY_THROW(store.GrowTo(SIZE_MAX / 2));
  EXPECT_EQ(store.size(), 3u);
  EXPECT_EQ(store.EmptySlots(), 2u);
}

// Random changes against a vector of texts: every slot, the empty count and the byte count
// agree after each step, and the generation moves exactly on Clear and on a real Truncate.
TEST(RecordStoreTest, MatchesAPlainModel) {
  std::mt19937 random(12345);
  RecordStore store;
  Texts model;
  uint64_t generation = 0;
  auto text = [&] {
    const size_t length = random() % 4 == 0 ? 0 : random() % 40;
    return std::string(length, static_cast<char>('a' + random() % 26));
  };
  for (int step = 0; step < 20000; ++step) {
    const uint32_t op = random() % 100;
    if (op < 40) {
      const std::string t = text();
      store.Append(t);
      model.push_back(t);
    } else if (op < 70 && !model.empty()) {
      const size_t i = random() % model.size();
      const std::string t = text();
      store.Assign(i, t);
      model[i] = t;
    } else if (op < 80) {
      const size_t count = model.size() + random() % 5;
      store.GrowTo(count);
      model.resize(count);
    } else if (op < 95) {
      const size_t i = model.empty() ? 0 : random() % (model.size() + 2);
      store.Truncate(i);
      if (i < model.size()) {
        model.resize(i);
        ++generation;
      }
    } else if (op < 96) {
      store.Clear();
      model.clear();
      ++generation;
    }
    ASSERT_EQ(store.size(), model.size()) << step;
    size_t empty = 0;
    size_t bytes = 0;
    for (size_t i = 0; i < model.size(); ++i) {
      ASSERT_EQ(store.at(i), model[i]) << step << " slot " << i;
      ASSERT_EQ(store.IsEmptySlot(i), model[i].empty());
      empty += model[i].empty() ? 1 : 0;
      bytes += model[i].size();
    }
    ASSERT_EQ(store.EmptySlots(), empty) << step;
    ASSERT_EQ(store.RecordBytes(), bytes) << step;
    ASSERT_EQ(store.generation(), generation) << step;
  }
}

}  // namespace
}  // namespace msgproxy
