// The soak: many workers and items against the simulator for a set time while the links churn
// and the frames and pulls go wrong, then a settling time (long enough on the module's clock
// for a link left silent to be dropped and logged in again); prints what was sent, stored and
// announced and the resident memory, and fails on an empty slot or a record announced twice,
// printing then the first ten items that miss records, with their pulls.
// Disabled in the suite: scripts/soak.sh runs it, scripts/test.sh briefly.
//
//   MSGPROXY_SOAK_SECONDS  how long the faults last (default 10)
//   MSGPROXY_SOAK_WORKERS  connection IDs (default 8)
//   MSGPROXY_SOAK_ITEMS    full Keys per ID (default 1000)
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "e2e_fixture.h"
#include "worker/msg_worker.h"

namespace msgproxy::test {
namespace {

int Setting(const char* name, int fallback) {
  const char* text = std::getenv(name);
  return text != nullptr && *text != '\0' ? std::atoi(text) : fallback;
}

// Built by appending (gcc 12 warns falsely about "S" + std::to_string).
std::string Numbered(const char* prefix, int n) {
  std::string text(prefix);
  text += std::to_string(n);
  return text;
}
std::string IdOf(int worker) { return Numbered("S", worker + 1); }
std::string KeyOf(int item) { return Numbered("K", item + 1); }

class SoakE2eTest : public E2eFixture {
 protected:
  nlohmann::json Scenario() override {
    nlohmann::json scenario = E2eScenario();
    nlohmann::json connections = nlohmann::json::array();
    for (int w = 0; w < workers_; ++w) {
      nlohmann::json keys = nlohmann::json::array();
      for (int i = 0; i < items_; ++i) {
        keys.push_back({{"key", KeyOf(i)}, {"mode", "full"}, {"width", 24}, {"initial", 2}});
      }
      connections.push_back({{"id", IdOf(w)}, {"keys", keys}});
    }
    scenario["connections"] = connections;
    return scenario;
  }
  // Per item: how often each index was announced since the item's last new date or version
  // (which announces the whole series again, as the host is told to reload).
  std::map<std::string, std::map<int, int>> Announced() {
    std::map<std::string, std::map<int, int>> seen;
    for (const std::string& notice : sink_.Events()) {
      std::istringstream in(notice);
      std::string what, id, key;
      int first = 0, count = 1;
      in >> what >> id >> key >> first;
      if (what == "version" || what == "newdate") {
        seen.erase(id + "|" + key);
        continue;
      }
      if (what == "records") {
        in >> count;
      } else if (what != "record") {
        continue;
      }
      for (int i = first; i < first + count; ++i) ++seen[id + "|" + key][i];
    }
    return seen;
  }

  const int workers_ = Setting("MSGPROXY_SOAK_WORKERS", 8);
  const int items_ = Setting("MSGPROXY_SOAK_ITEMS", 1000);
  const int seconds_ = Setting("MSGPROXY_SOAK_SECONDS", 10);
};

TEST_F(SoakE2eTest, DISABLED_ChurnAndFaultsLoseNothing) {
  const size_t rss_start = ResidentKiB();
  std::vector<CMsgWorker*> workers;
  for (int w = 0; w < workers_; ++w) {
    CMsgWorker* worker = LogInPlain(IdOf(w));
    ASSERT_NE(nullptr, worker) << IdOf(w);
    workers.push_back(worker);
    for (int i = 0; i < items_; ++i) ASSERT_EQ(1, proxy_->AddMsg(IdOf(w), KeyOf(i), 0));
  }
  auto tick_all = [&] {
    Advance(1);
    for (CMsgWorker* worker : workers) worker->OnTimer();
  };
  const char* kFaults[] = {
      R"({"garbage": true})",         R"({"bad_checksum": true})",
      R"({"split_writes": "random"})", R"({"close_after_frames": 50})",
      R"({"gap": 5})",                R"({"gap": 5, "http_status": 500})",
      R"({"gap": 5, "pull_rc": true})", R"({"oversize_frame": true})",
  };
  const char* kAllOff = R"({"garbage": false, "bad_checksum": false, "split_writes": "none",
      "close_after_frames": 0, "gap": 0, "http_status": 0, "pull_rc": false,
      "oversize_frame": false})";
  std::mt19937 random(7);
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds_);
  int rounds = 0;
  while (std::chrono::steady_clock::now() < end) {
    Act(std::string(R"({"do": "faults", "faults": )") + kAllOff + "}");
    Act(std::string(R"({"do": "faults", "faults": )") + kFaults[random() % std::size(kFaults)] +
        "}");
    for (int n = 0; n < 20; ++n) {
      const int w = static_cast<int>(random() % workers_);
      const int i = static_cast<int>(random() % items_);
      Act(nlohmann::json{{"do", "tick"}, {"id", IdOf(w)}, {"key", KeyOf(i)}, {"count", 3}}.dump());
    }
    if (++rounds % 10 == 0) Act(R"({"do": "drop"})");  // churn
    tick_all();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  Act(std::string(R"({"do": "faults", "faults": )") + kAllOff + "}");
  // Settling: every worker back, then one good record per item shows any gap left.
  for (int second = 0; second < 30; ++second) {
    tick_all();
    bool ready = true;
    for (CMsgWorker* worker : workers) ready = ready && worker->IsReady() != 0;
    if (ready) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  // More records than a held run ("gap") can still swallow, so the last ones are pushed.
  for (int w = 0; w < workers_; ++w) {
    for (int i = 0; i < items_; ++i) {
      Act(nlohmann::json{{"do", "tick"}, {"id", IdOf(w)}, {"key", KeyOf(i)}, {"count", 6}}.dump());
    }
  }
  auto count_state = [&](size_t* sent, size_t* stored, size_t* empty) {
    *sent = *stored = *empty = 0;
    for (int w = 0; w < workers_; ++w) {
      for (int i = 0; i < items_; ++i) {
        const std::vector<std::string> server = ServerRecords(IdOf(w), KeyOf(i));
        const std::vector<std::string> host = HostRecords(IdOf(w), KeyOf(i));
        *sent += server.size();
        for (size_t r = 0; r < host.size(); ++r) {
          if (host[r].empty()) {
            ++*empty;
          } else if (r < server.size() && host[r] == server[r]) {
            ++*stored;
          }
        }
        if (host.size() < server.size()) *empty += server.size() - host.size();
      }
    }
  };
  size_t sent = 0, stored = 0, empty = 0;
  // Long enough on the module's clock for a link that a fault left silent (connected, its login
  // never answered) to be dropped and logged in again, and for a failed pull's longest pause
  // (30 s); after that, as long as the pulls still make progress in real time (slow builds), at
  // most twice as long.
  const int patience = CMsgWorker::kAliveDropSeconds + 30;
  size_t best = 0;
  int idle = 0;
  int waited = 0;
  for (; waited < 2 * patience; ++waited) {
    tick_all();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    count_state(&sent, &stored, &empty);
    if (empty == 0 && stored == sent) break;
    idle = stored > best ? 0 : idle + 1;
    best = std::max(best, stored);
    if (waited >= patience && idle >= 10) break;
  }
  size_t twice = 0;
  for (const auto& [item, indexes] : Announced()) {
    for (const auto& [index, times] : indexes) {
      twice += times > 1 ? 1 : 0;
    }
  }
  // The pull-data requests the simulator answered.
  std::vector<std::string> targets;
  for (std::string& target : HttpTargets()) {
    if (target.find("x=1&") != std::string::npos) targets.push_back(std::move(target));
  }
  const size_t pulls = targets.size();
  const size_t rss_end = ResidentKiB();
  std::printf(
      "soak: %d workers x %d items, %d s of faults (%d rounds): records sent %zu, stored %zu, "
      "announced twice %zu, empty slots %zu, pulls made %zu, resident %zu KiB at start, %zu KiB "
      "at the end\n",
      workers_, items_, seconds_, rounds, sent, stored, twice, empty, pulls, rss_start, rss_end);
  if (empty != 0 || stored != sent) {
    std::printf("soak: after %d s of the module's clock, the last %d without a record stored\n",
                std::min(waited + 1, 2 * patience), idle);
    // What is missing, item by item (the first ten items): enough to tell a pull that never came
    // from one that came and stored nothing.
    int shown = 0;
    for (int w = 0; w < workers_ && shown < 10; ++w) {
      for (int i = 0; i < items_ && shown < 10; ++i) {
        const std::vector<std::string> server = ServerRecords(IdOf(w), KeyOf(i));
        const std::vector<std::string> host = HostRecords(IdOf(w), KeyOf(i));
        std::string missing;
        size_t count = 0;
        for (size_t r = 0; r < std::max(host.size(), server.size()); ++r) {
          const bool good = r < host.size() && r < server.size() && host[r] == server[r];
          if (good) continue;
          if (++count <= 8) missing += " " + std::to_string(r + 1);
        }
        if (count == 0) continue;
        ++shown;
        // The pulls made for this item, and the last one.
        const std::string of_item = "a=" + IdOf(w) + "&", key = "&c=" + KeyOf(i) + "&";
        size_t item_pulls = 0;
        std::string last;
        for (const std::string& target : targets) {
          if (target.find(of_item) == std::string::npos || target.find(key) == std::string::npos) {
            continue;
          }
          ++item_pulls;
          last = target;
        }
        std::printf(
            "soak: %s %s: server %zu records, host %zu slots, %zu missing or wrong:%s%s; "
            "%zu pulls, the last %s\n",
            IdOf(w).c_str(), KeyOf(i).c_str(), server.size(), host.size(), count, missing.c_str(),
            count > 8 ? " ..." : "", item_pulls, last.empty() ? "(none)" : last.c_str());
      }
    }
  }
  EXPECT_EQ(sent, stored);
  EXPECT_EQ(0u, empty);
  EXPECT_EQ(0u, twice);
}

}  // namespace
}  // namespace msgproxy::test
