// The front end's subscriptions: items created and reused by AddMsg, dropped to the dead list
// by RemoveMsg, looked up, queried, cleared and updated.
#include <cstring>

#include "log/pax_log.h"
#include "proxy/proxy.h"
#include "store/msg_full.h"
#include "store/msg_inst.h"
#include "worker/msg_worker.h"

namespace msgproxy {

namespace {

constexpr size_t kDeadListLimit = 1000;

std::string ItemKey(const std::string& id, const std::string& key) { return id + "_" + key; }

uintptr_t PositionOf(DeadList::iterator position) {
  return reinterpret_cast<uintptr_t>(&*position);
}

}  // namespace

CMsgItem* CProxy::FindItem(std::string_view item_key) {
  ReadSection read(items_guard_);
  auto it = items_.find(item_key);
  return it == items_.end() ? nullptr : it->second.get();
}

CMsgItem* CProxy::FindItem(std::string_view id, std::string_view key) {
  // The key "ID_Key" on the stack unless it is long.
  char stack[96];
  std::string heap;
  std::string_view item_key;
  const size_t length = id.size() + 1 + key.size();
  if (length <= sizeof(stack)) {
    std::memcpy(stack, id.data(), id.size());
    stack[id.size()] = '_';
    std::memcpy(stack + id.size() + 1, key.data(), key.size());
    item_key = std::string_view(stack, length);
  } else {
    heap.append(id).append(1, '_').append(key);
    item_key = heap;
  }
  return FindItem(item_key);
}

void CProxy::FindItemsOfId(std::string_view id, std::vector<CMsgItem*>* matches) {
  ReadSection read(items_guard_);
  for (auto& [item_key, item] : items_) {
    if (item->IsSameID(id)) matches->push_back(item.get());
  }
}

size_t CProxy::DeadListSize() {
  ReadSection read(items_guard_);
  return dead_list_.size();
}

int32_t CProxy::AddMsg(const std::string& id, const std::string& key, int32_t mode) {
  LogInfo("AddMsg ID=%s Key=%s Mode=%d", id.c_str(), key.c_str(), mode);
  std::shared_ptr<CMsgWorker> worker;  // a lease: the worker stays until this call returns
  if (!LeaseWorker(id, &worker) || worker == nullptr) return 0;
  if (mode < 0 || mode > 2) return 0;
  const std::string item_key = ItemKey(id, key);
  CMsgItem* item = FindItem(item_key);
  if (item == nullptr) {
    try {
      std::unique_ptr<CMsgItem> created;
      if (mode == 0) {
        created = std::make_unique<CMsgFull>(id, key, item_key, this);
      } else {
        created = std::make_unique<CMsgInst>(id, key, item_key, this, mode);
      }
      created->SetWorker(worker);
      CMsgItem* stored = nullptr;
      {
        WriteSection write(items_guard_);
        auto [it, inserted] = items_.try_emplace(item_key, std::move(created));
        stored = it->second.get();
        if (inserted) item = stored;
      }
      if (item != nullptr) {
        item->Subscribe(true);
        return 1;
      }
      item = stored;  // another call stored one first: go on with that one
    } catch (...) {
      return 0;
    }
  }
  if (item->kind() == 0) {
    auto* full = static_cast<CMsgFull*>(item);
    // The position is taken and its entry removed in one writer section: a purge on another
    // thread could otherwise remove the same entry (and unsubscribe the item) in between.
    // The item is bound only once it is off the list, so that no purge can unbind it again.
    if (full->GetDeadListPos()) {
      WriteSection write(items_guard_);
      if (std::optional<DeadList::iterator> position = full->GetDeadListPos()) {
        full->SetDeadListPos(std::nullopt);
        const uintptr_t address = PositionOf(*position);
        dead_list_.erase(*position);
        LogInfo("Remove from DeadList Cnt=%zu Pos=%zx ID=%s Key=%s", dead_list_.size(), address,
                id.c_str(), key.c_str());
      }
    }
  }
  item->SetWorker(worker);
  item->Subscribe(false);
  return 1;
}

void CProxy::RemoveMsg(const std::string& id, const std::string& key) {
  LogInfo("RemoveMsg ID=%s Key=%s", id.c_str(), key.c_str());
  CMsgItem* item = FindItem(ItemKey(id, key));
  if (item == nullptr) return;
  item->DecSubCount();
  if (item->kind() == 0) {
    DeadListStep(static_cast<CMsgFull*>(item), id, key);
  } else if (!item->SubCountAbove(1)) {
    item->Unsubscribe();
  }
}

void CProxy::DeadListStep(CMsgFull* item, const std::string& id, const std::string& key) {
  if (item->SubCountAbove(1)) return;  // other subscriptions remain
  WriteSection write(items_guard_);
  // Checked under the writer: two RemoveMsg calls on two threads must not both add it.
  if (item->GetDeadListPos()) return;  // never on the list twice
  dead_list_.push_front(item);
  item->SetDeadListPos(dead_list_.begin());
  LogInfo("Add to DeadList Cnt=%zu Pos=%zx ID=%s Key=%s", dead_list_.size(),
          PositionOf(dead_list_.begin()), id.c_str(), key.c_str());
  // Purge from the oldest entry toward the newest while the list is over its limit, leaving
  // entries whose item has been subscribed again.
  auto it = dead_list_.end();
  while (it != dead_list_.begin() && dead_list_.size() > kDeadListLimit) {
    --it;
    CMsgFull* candidate = *it;
    if (candidate->SubCountAbove(1)) continue;
    const uintptr_t address = PositionOf(it);
    it = dead_list_.erase(it);
    LogInfo("Purge DeadList Cnt=%zu Pos=%zx ID=%s Key=%s", dead_list_.size(), address,
            candidate->id().c_str(), candidate->key().c_str());
    candidate->Unsubscribe();
    candidate->SetDeadListPos(std::nullopt);
  }
}

IMsgItem* CProxy::GetMsg(const std::string& id, const std::string& key) {
  return FindItem(ItemKey(id, key));
}

int32_t CProxy::ExecQuery(const std::string& id, const std::string& key, int32_t date,
                          int32_t version, int32_t known_count, uint8_t** buffer, int32_t* length) {
  {
    std::shared_ptr<CMsgWorker> worker;
    if (!LeaseWorker(id, &worker) || worker == nullptr) return 1;
  }
  CMsgItem* item = FindItem(ItemKey(id, key));
  if (item == nullptr) {
    LogInfo("ExecQuery ID=%s Key=%s can't be found in map", id.c_str(), key.c_str());
    return 1;
  }
  if (item->kind() != 0) return 1;
  return static_cast<CMsgFull*>(item)->QueryRecords(date, version, known_count, buffer, length);
}

void CProxy::ClearBuffer(const std::string& id, const std::string& key) {
  CMsgItem* item = FindItem(ItemKey(id, key));
  if (item == nullptr || item->kind() != 0) return;
  item->ClearRecords();
  LogInfo("ClearBuffer ID=%s Key=%s", id.c_str(), key.c_str());
}

void CProxy::UpdateData(const std::string& id, const std::string& key) {
  CMsgItem* item = FindItem(ItemKey(id, key));
  if (item == nullptr || item->kind() != 0) return;
  item->RequestUpdate();
  LogInfo("UpdateData ID=%s Key=%s", id.c_str(), key.c_str());
}

}  // namespace msgproxy
