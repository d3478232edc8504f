#pragma once
// A bounded queue of samples between collecting threads and the gathering thread. Samples are
// handed over in batches, and the gathering thread is woken only once a batch has built up (or
// the queue is full or closed), so that a fast collector does not cost a thread switch per
// sample.

#include <algorithm>
#include <condition_variable>
#include <iterator>
#include <mutex>
#include <vector>

#include "metrics/collector.h"

namespace metrics {

class SampleQueue {
 public:
  // `wakeAt` samples wake a waiting reader; it is at most `capacity`.
  SampleQueue(size_t capacity, size_t wakeAt) : capacity_(capacity), wakeAt_(std::min(wakeAt, capacity)) {
    items_.reserve(capacity_);
  }

  // Waits while the queue is full; drops the sample once the reader has gone.
  void push(Sample&& s) {
    std::unique_lock lock(mu_);
    notFull_.wait(lock, [&] { return items_.size() < capacity_ || abandoned_; });
    if (abandoned_) return;
    items_.push_back(std::move(s));
    if (readerWaiting_ && items_.size() >= wakeAt_) notEmpty_.notify_one();
  }

  // Moves every waiting sample to the end of `out`, without waiting; returns how many.
  size_t appendAll(std::vector<Sample>& out) {
    std::lock_guard lock(mu_);
    return appendLocked(out);
  }

  // Waits until a batch has built up or the queue is closed, then moves what waits to the end of
  // `out`; returns how many, 0 only once the queue is closed and drained.
  size_t waitAndAppendAll(std::vector<Sample>& out) {
    std::unique_lock lock(mu_);
    readerWaiting_ = true;
    notEmpty_.wait(lock, [&] { return items_.size() >= wakeAt_ || closed_; });
    readerWaiting_ = false;
    return appendLocked(out);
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
  // The reader keeps every sample of its gathering in `out`, so the samples are moved there and
  // the writers keep the queue's room.
  size_t appendLocked(std::vector<Sample>& out) {
    const size_t n = items_.size();
    if (n == 0) return 0;
    out.insert(out.end(), std::make_move_iterator(items_.begin()), std::make_move_iterator(items_.end()));
    items_.clear();
    notFull_.notify_all();
    return n;
  }

  const size_t capacity_;
  const size_t wakeAt_;
  std::mutex mu_;
  std::condition_variable notEmpty_, notFull_;
  std::vector<Sample> items_;
  bool readerWaiting_ = false;
  bool closed_ = false;
  bool abandoned_ = false;
};

}  // namespace metrics
