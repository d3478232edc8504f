#pragma once
// A fixed set of worker threads, started once, that run submitted tasks in order. Work that must
// not wait for a free worker is claimed by its submitter too (see the registry's gathering), so
// a busy pool delays nothing but never blocks progress.

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace metrics {

class WorkerPool {
 public:
  explicit WorkerPool(size_t workers);
  // Stops the workers once the queue is empty, so tasks already submitted still run, and joins
  // them.
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  void submit(std::function<void()> task);
  size_t size() const { return threads_.size(); }

 private:
  void run(std::stop_token stop);

  std::mutex mu_;
  std::condition_variable_any ready_;
  std::deque<std::function<void()>> tasks_;
  std::vector<std::jthread> threads_;  // last: stopped and joined before the queue goes
};

}  // namespace metrics
