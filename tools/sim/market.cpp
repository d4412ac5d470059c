/*
 * Generates the records of every Key and restarts them when a date or version changes. The
 * constructor gives each Key its own generator and starting price, then fills in the initial
 * records. From there AddRecord is the one way a record is made: it takes the index from the
 * number held and lets MakeRecord move the price on. Clearing records leaves generator and price
 * alone, so what follows continues the stream instead of repeating it.
 */
#include "tools/sim/market.h"

#include <algorithm>
#include <cstdio>
#include <ctime>

namespace msgproxy::sim {

namespace {

// FNV-1a over the ID and Key, so every Key has a stream of its own.
uint64_t KeySeed(uint64_t seed, const std::string& id, const std::string& key) {
  uint64_t hash = 1469598103934665603ULL ^ seed;
  auto mix = [&hash](const std::string& text) {
    for (unsigned char c : text) {
      hash ^= c;
      hash *= 1099511628211ULL;
    }
    // The closing byte marks where a text ends, so ID "ab" with Key "c" hashes differently from
    // "a" with "bc".
    hash ^= 0xff;
    hash *= 1099511628211ULL;
  };
  mix(id);
  mix(key);
  return hash;
}

// A value in [0, n) from the generator (no library distribution: their output differs between
// standard libraries, and the records must not).
uint64_t Draw(std::mt19937_64& rng, uint64_t n) { return rng() % n; }

}  // namespace

int NextDate(int date) {
  std::tm tm{};
  tm.tm_year = date / 10000 - 1900;
  tm.tm_mon = date / 100 % 100 - 1;
  // The day may run past the month's end; timegm carries it over, so 20231231 becomes December 32
  // and comes out as 20240101.
  tm.tm_mday = date % 100 + 1;
  tm.tm_hour = 12;
  std::time_t t = timegm(&tm);
  std::tm out{};
  gmtime_r(&t, &out);
  return (out.tm_year + 1900) * 10000 + (out.tm_mon + 1) * 100 + out.tm_mday;
}

CMarket::CMarket(const Scenario& scenario) {
  for (const auto& setup : scenario.connections) {
    MarketConnection connection;
    connection.id = setup.id;
    connection.date = setup.date;
    connection.version = setup.version;
    connection.window_start = setup.window_start;
    connection.window_end = setup.window_end;
    for (const auto& key_setup : setup.keys) {
      MarketKey key;
      key.setup = key_setup;
      key.rng.seed(KeySeed(scenario.seed, setup.id, key_setup.key));
      // The start price lies between 10.00 and 909.90 in steps of ten cents. It is the generator's
      // first draw, so moving it would change every record after it.
      key.price_cents = 1000 + static_cast<int64_t>(Draw(key.rng, 9000)) * 10;
      connection.keys.push_back(std::move(key));
    }
    connections_.push_back(std::move(connection));
  }
  for (auto& connection : connections_) {
    for (auto& key : connection.keys) {
      for (int i = 0; i < key.setup.initial; ++i) AddRecord(connection, key);
    }
  }
}

MarketConnection* CMarket::FindConnection(std::string_view id) {
  for (auto& connection : connections_) {
    if (connection.id == id) return &connection;
  }
  return nullptr;
}

const MarketConnection* CMarket::FindConnection(std::string_view id) const {
  // The non-const lookup modifies nothing; the cast lets both versions share one loop.
  return const_cast<CMarket*>(this)->FindConnection(id);
}

MarketKey* CMarket::FindKey(std::string_view id, std::string_view key) {
  MarketConnection* connection = FindConnection(id);
  if (connection == nullptr) return nullptr;
  for (auto& k : connection->keys) {
    if (k.setup.key == key) return &k;
  }
  return nullptr;
}

const MarketKey* CMarket::FindKey(std::string_view id, std::string_view key) const {
  return const_cast<CMarket*>(this)->FindKey(id, key);
}

// The window start is read as hhmm: 930 gives 34200 seconds, so index 1 is 93000 and index 61 is
// 93100. The remainder lets times run on past midnight from 0.
int CMarket::RecordTime(const MarketConnection& connection, int index) const {
  int start = (connection.window_start / 100) * 3600 + (connection.window_start % 100) * 60;
  int seconds = (start + index - 1) % 86400;
  return seconds / 3600 * 10000 + seconds / 60 % 60 * 100 + seconds % 60;
}

int CMarket::AddRecord(const MarketConnection& connection, MarketKey& key) {
  int index = static_cast<int>(key.records.size()) + 1;
  key.records.push_back(MakeRecord(key, connection, index));
  return index;
}

std::string CMarket::MakeRecord(MarketKey& key, const MarketConnection& connection, int index) {
  // The price moves by -10 to +10 cents per record but never falls below 1.00. The draws come in a
  // fixed order, step, volume, then side, and another order would give other records for the same
  // seed.
  int64_t step = static_cast<int64_t>(Draw(key.rng, 21)) - 10;
  key.price_cents = std::max<int64_t>(100, key.price_cents + step);
  uint64_t volume = 100 * (1 + Draw(key.rng, 50));
  char text[128];
  int n;
  if (key.setup.mode == KeyMode::kFull) {
    n = std::snprintf(text, sizeof(text), "%06d %lld.%02lld %llu", RecordTime(connection, index),
                      static_cast<long long>(key.price_cents / 100),
                      static_cast<long long>(key.price_cents % 100),
                      static_cast<unsigned long long>(volume));
  } else {
    // Only this mode draws a side, so the two modes use up the generator at different rates.
    const char side = Draw(key.rng, 2) == 0 ? 'B' : 'S';
    n = std::snprintf(text, sizeof(text), "#%06d %c %lld.%02lld %llu", index, side,
                      static_cast<long long>(key.price_cents / 100),
                      static_cast<long long>(key.price_cents % 100),
                      static_cast<unsigned long long>(volume));
  }
  std::string record(text, static_cast<size_t>(n));
  // Each record gets exactly the Key's width: a shorter text is padded with blanks, a longer one
  // is cut.
  record.resize(static_cast<size_t>(key.setup.width), ' ');
  return record;
}

int CMarket::NewDate(MarketConnection& connection, int date) {
  connection.date = date > 0 ? date : NextDate(connection.date);
  Clear(connection);
  return connection.date;
}

void CMarket::NewDay(MarketConnection& connection, int date, int version) {
  connection.date = date > 0 ? date : NextDate(connection.date);
  connection.version = version > 0 ? version : connection.version + 1;
  Clear(connection);
}

void CMarket::NewVersion(MarketConnection& connection, int version, int records) {
  connection.version = version > 0 ? version : connection.version + 1;
  for (auto& key : connection.keys) {
    // The count is taken before the records are cleared, since -1 asks for as many as were held.
    // With 0 the Key ends up empty.
    const size_t held = records >= 0 ? static_cast<size_t>(records) : key.records.size();
    key.records.clear();
    while (key.records.size() < held) AddRecord(connection, key);
  }
}

void CMarket::Clear(MarketConnection& connection) {
  for (auto& key : connection.keys) key.records.clear();
}

// The count replaces what was left of an earlier gap; it is not added to it.
void CMarket::StartGap(int count) {
  for (auto& connection : connections_) {
    for (auto& key : connection.keys) key.pending_gap = count;
  }
}

}  // namespace msgproxy::sim
