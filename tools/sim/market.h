// The market the simulator serves: per connection ID its date, version and time window, and per
// Key the records held. Records are generated deterministically: the n-th record of a Key
// depends only on the scenario's seed, the ID, the Key and the records generated before it.
//
// Not thread-safe: the simulator uses it on its I/O thread only.
#ifndef MSGPROXY_TOOLS_SIM_MARKET_H_
#define MSGPROXY_TOOLS_SIM_MARKET_H_

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "tools/sim/scenario.h"

namespace msgproxy::sim {

struct MarketKey {
  KeySpec setup;
  std::vector<std::string> records;  // records[i] holds index i + 1
  std::mt19937_64 rng;
  int64_t price_cents = 0;
  int pending_gap = 0;  // records still to be held back from pushing
};

struct MarketConnection {
  std::string id;
  int date = 0;
  int version = 0;
  int window_start = 0;
  int window_end = 0;
  std::vector<MarketKey> keys;
};

class CMarket {
 public:
  // Builds the market of `scenario` with each Key's initial records.
  explicit CMarket(const Scenario& scenario);

  // The connection of `id` or of `id` and `key`; null when the market has none.
  MarketConnection* FindConnection(std::string_view id);
  const MarketConnection* FindConnection(std::string_view id) const;
  MarketKey* FindKey(std::string_view id, std::string_view key);
  const MarketKey* FindKey(std::string_view id, std::string_view key) const;
  std::vector<MarketConnection>& connections() { return connections_; }

  // Generates the next record of `key` (a Key of `connection`); returns its 1-based index.
  int AddRecord(const MarketConnection& connection, MarketKey& key);
  // A record's time of day (hhmmss): the window start plus one second per record.
  int RecordTime(const MarketConnection& connection, int index) const;

  // A new date (0: the day after the current one): the ID's records are dropped. Returns it.
  int NewDate(MarketConnection& connection, int date);
  // A new date and version (0: the next day / the current version + 1). Drops the records.
  void NewDay(MarketConnection& connection, int date, int version);
  // A new version (0: the current one + 1) of the same day: every Key's records are issued
  // again under it with new contents, `records` of them (-1: as many as the Key held).
  void NewVersion(MarketConnection& connection, int version, int records);
  // Drops the ID's records; the indexes start again at 1.
  void Clear(MarketConnection& connection);
  // Holds back the next `count` records of every Key from pushing.
  void StartGap(int count);

 private:
  std::string MakeRecord(MarketKey& key, const MarketConnection& connection, int index);

  std::vector<MarketConnection> connections_;
};

// The calendar day after `date` (yyyymmdd).
int NextDate(int date);

}  // namespace msgproxy::sim

#endif  // MSGPROXY_TOOLS_SIM_MARKET_H_
