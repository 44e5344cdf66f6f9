// A call's use of a cached record that has a numeric_mutex (a Cholesky or
// an LU pattern): shared ownership, so the record outlives a clear_cache or
// an eviction that happens meanwhile, and the record's numeric_mutex held
// for as long as the use lives. The mutex is always unlocked before the
// record can go, which a plain pair of shared_ptr and unique_lock members
// would get backwards on assignment.
#pragma once

#include <memory>
#include <mutex>
#include <utility>

namespace velmora {

template <typename Record>
class RecordUse {
 public:
  RecordUse() = default;
  explicit RecordUse(std::shared_ptr<Record> record)
      : record_(std::move(record)), lock_(record_->numeric_mutex) {}
  RecordUse(RecordUse&& other) noexcept = default;
  RecordUse& operator=(RecordUse&& other) noexcept {
    if (this != &other) {
      release();
      record_ = std::move(other.record_);
      lock_ = std::move(other.lock_);
    }
    return *this;
  }
  RecordUse(const RecordUse&) = delete;
  RecordUse& operator=(const RecordUse&) = delete;
  ~RecordUse() { release(); }

  const std::shared_ptr<Record>& record() const { return record_; }
  Record* get() const { return record_.get(); }
  Record& operator*() const { return *record_; }
  Record* operator->() const { return record_.get(); }
  explicit operator bool() const { return record_ != nullptr; }

 private:
  void release() {
    if (lock_.owns_lock()) lock_.unlock();
    lock_ = std::unique_lock<std::mutex>();
    record_.reset();
  }

  std::shared_ptr<Record> record_;
  std::unique_lock<std::mutex> lock_;
};

}  // namespace velmora
