/*
 * Adds a key's entry at the list head under the mutex, first rechecking so that racing callers
 * share one entry.
 */
#include "metrics/memo.h"

namespace metrics {

Memo::Entry& Memo::insert(const void* key, std::unique_ptr<Entry> (*make)()) {
  std::lock_guard lock(mu_);
  if (Entry* e = find(key)) return *e;
  auto entry = make();
  entry->key = key;
  entry->next = std::move(first_);
  first_ = std::move(entry);
  head_.store(first_.get(), std::memory_order_release);
  return *first_;
}

}  // namespace metrics
