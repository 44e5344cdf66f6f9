#include "parallel/pool.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "parallel/cores.h"

namespace velmora {
namespace {

// What the workers of one run_parallel call share.
struct Job {
  const std::function<void(int, int64_t)>* fn = nullptr;
  int64_t count = 0;
  std::atomic<int64_t> next{0};
  std::mutex mutex;
  std::condition_variable done;
  int running = 0;  // pool threads still working; guarded by mutex
  std::exception_ptr error;  // the first escaped exception; guarded by mutex

  void work(int worker) {
    try {
      for (int64_t item = next.fetch_add(1); item < count; item = next.fetch_add(1)) {
        (*fn)(worker, item);
      }
    } catch (...) {
      std::lock_guard<std::mutex> lock(mutex);
      if (!error) error = std::current_exception();
      // The remaining items are left undone: the caller rethrows.
      next.store(count);
    }
  }
};

class Worker {
 public:
  Worker() : thread_([this] { loop(); }) {}
  ~Worker() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stop_ = true;
    }
    wake_.notify_one();
    thread_.join();
  }

  void start(Job* job, int index) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      job_ = job;
      index_ = index;
    }
    wake_.notify_one();
  }

 private:
  void loop() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      wake_.wait(lock, [this] { return stop_ || job_ != nullptr; });
      if (stop_) return;
      Job* job = job_;
      int index = index_;
      job_ = nullptr;
      lock.unlock();
      job->work(index);
      {
        // Notified under the job's lock: the caller may destroy the job as
        // soon as it can take the lock and see running == 0.
        std::lock_guard<std::mutex> job_lock(job->mutex);
        job->running -= 1;
        job->done.notify_one();
      }
      lock.lock();
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  Job* job_ = nullptr;
  int index_ = 0;
  bool stop_ = false;
  std::thread thread_;  // last: started once the members above exist
};

// Idle threads, and every thread started.
struct Pool {
  std::mutex mutex;
  std::vector<std::unique_ptr<Worker>> all;
  std::vector<Worker*> idle;
};

Pool& pool() {
  // Never destroyed: joining at exit would wait on threads that static
  // destruction of other libraries may already have left blocked.
  static Pool* p = new Pool;
  return *p;
}

// Up to `wanted` idle threads, starting new ones while the pool is below the
// thread budget less one (the caller is the other worker).
std::vector<Worker*> acquire(int wanted) {
  std::vector<Worker*> got;
  if (wanted <= 0) return got;
  Pool& p = pool();
  std::lock_guard<std::mutex> lock(p.mutex);
  while (static_cast<int>(got.size()) < wanted && !p.idle.empty()) {
    got.push_back(p.idle.back());
    p.idle.pop_back();
  }
  const int cap = std::max(0, thread_budget() - 1);
  while (static_cast<int>(got.size()) < wanted && static_cast<int>(p.all.size()) < cap) {
    p.all.push_back(std::make_unique<Worker>());
    got.push_back(p.all.back().get());
  }
  return got;
}

void release(const std::vector<Worker*>& workers) {
  if (workers.empty()) return;
  Pool& p = pool();
  std::lock_guard<std::mutex> lock(p.mutex);
  p.idle.insert(p.idle.end(), workers.begin(), workers.end());
}

}  // namespace

int workers_for(int64_t count, int workers) {
  if (count <= 1 || workers <= 1) return 1;
  return static_cast<int>(std::min<int64_t>(count, workers));
}

int run_parallel(int64_t count, int workers, const std::function<void(int, int64_t)>& fn) {
  Job job;
  job.fn = &fn;
  job.count = count;
  std::vector<Worker*> helpers = acquire(workers_for(count, workers) - 1);
  job.running = static_cast<int>(helpers.size());
  for (size_t i = 0; i < helpers.size(); ++i) helpers[i]->start(&job, static_cast<int>(i) + 1);
  job.work(0);
  {
    std::unique_lock<std::mutex> lock(job.mutex);
    job.done.wait(lock, [&job] { return job.running == 0; });
  }
  release(helpers);
  if (job.error) std::rethrow_exception(job.error);
  return static_cast<int>(helpers.size()) + 1;
}

int pool_threads() {
  Pool& p = pool();
  std::lock_guard<std::mutex> lock(p.mutex);
  return static_cast<int>(p.all.size());
}

}  // namespace velmora
