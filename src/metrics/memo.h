#pragma once
// Values derived from an unchanging object and kept with it, each made once, on first use. The
// layer that derives a value names it with a key of its own; the key's type fixes the value's
// type, so a value can only be read back as what it was made as.

#include <atomic>
#include <concepts>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>

namespace metrics {

// Its address is the key: declare one per kind of value, as a constant at namespace scope, so
// that it outlives every memo that holds a value under it.
template <class T>
class MemoKey final {
 public:
  constexpr MemoKey() = default;
  MemoKey(const MemoKey&) = delete;
  MemoKey& operator=(const MemoKey&) = delete;

 private:
  [[maybe_unused]] char byte_ = 0;  // not empty, so no two keys can share an address
};

// Thread-safe. Once a key's value is made, reading it takes no lock: a walk along a few entries
// and an atomic load.
class Memo {
 public:
  Memo() = default;
  Memo(const Memo&) = delete;
  Memo& operator=(const Memo&) = delete;

  // The value under `key`, made by `make()` for the first caller; later callers, concurrent ones
  // included, get the same object, which stays put for the life of the memo.
  template <class T, class Make>
  requires std::convertible_to<std::invoke_result_t<Make&>, T>
  const T& get(const MemoKey<T>& key, Make&& make) {
    Entry* found = find(&key);
    auto& slot = static_cast<Slot<T>&>(found ? *found : insert(&key, &makeSlot<T>));
    std::call_once(slot.once, [&] { slot.value.emplace(make()); });
    return *slot.value;
  }

 private:
  struct Entry {
    virtual ~Entry() = default;
    const void* key = nullptr;
    std::once_flag once;
    std::unique_ptr<Entry> next;  // set before the entry is published, then never changed
  };
  template <class T>
  struct Slot final : Entry {
    std::optional<T> value;
  };
  template <class T>
  static std::unique_ptr<Entry> makeSlot() {
    return std::make_unique<Slot<T>>();
  }

  Entry* find(const void* key) const {
    for (Entry* e = head_.load(std::memory_order_acquire); e; e = e->next.get()) {
      if (e->key == key) return e;
    }
    return nullptr;
  }
  // The entry for `key`, added (made by `make`) unless a concurrent caller added it first.
  Entry& insert(const void* key, std::unique_ptr<Entry> (*make)());

  std::mutex mu_;                      // held while adding an entry, never while a value is made
  std::unique_ptr<Entry> first_;       // owns the list
  std::atomic<Entry*> head_{nullptr};  // the same entry, for readers
};

}  // namespace metrics
