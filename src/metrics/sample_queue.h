#pragma once
// A bounded queue of samples between collecting threads and the gathering thread.

#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>

#include "metrics/collector.h"

namespace metrics {

class SampleQueue {
 public:
  explicit SampleQueue(size_t capacity) : capacity_(capacity) {}

  // Waits while the queue is full; drops the sample once the reader has gone.
  void push(Sample&& s) {
    std::unique_lock lock(mu_);
    notFull_.wait(lock, [&] { return items_.size() < capacity_ || abandoned_; });
    if (abandoned_) return;
    items_.push_back(std::move(s));
    notEmpty_.notify_one();
  }

  std::optional<Sample> tryPop() {
    std::lock_guard lock(mu_);
    return takeLocked();
  }

  // Waits for a sample; nullopt once the queue is closed and empty.
  std::optional<Sample> pop() {
    std::unique_lock lock(mu_);
    notEmpty_.wait(lock, [&] { return !items_.empty() || closed_; });
    return takeLocked();
  }

  void close() {
    std::lock_guard lock(mu_);
    closed_ = true;
    notEmpty_.notify_all();
  }

  // The reader stops reading: writers waiting for room, and any later ones, return at once.
  void abandon() {
    std::lock_guard lock(mu_);
    closed_ = abandoned_ = true;
    items_.clear();
    notEmpty_.notify_all();
    notFull_.notify_all();
  }

 private:
  std::optional<Sample> takeLocked() {
    if (items_.empty()) return std::nullopt;
    Sample s = std::move(items_.front());
    items_.pop_front();
    notFull_.notify_one();
    return s;
  }

  const size_t capacity_;
  std::mutex mu_;
  std::condition_variable notEmpty_, notFull_;
  std::deque<Sample> items_;
  bool closed_ = false;
  bool abandoned_ = false;
};

}  // namespace metrics
