#include "scpi/device_worker.h"

#include <future>
#include <memory>

namespace ondix::scpi {

DeviceWorker::DeviceWorker() : thread_([this] { Loop(); }) {}

DeviceWorker::~DeviceWorker() { Stop(); }

void DeviceWorker::Stop() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    jobs_.clear();
    urgent_.clear();
  }
  wake_.notify_all();
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

void DeviceWorker::Submit(Job job) {
  {
    std::lock_guard lock(mutex_);
    if (stopping_) return;
    jobs_.push_back(std::move(job));
  }
  wake_.notify_one();
}

void DeviceWorker::SubmitUrgent(Job job) {
  {
    std::lock_guard lock(mutex_);
    if (stopping_) return;
    urgent_.push_back(std::move(job));
  }
  wake_.notify_one();
}

void DeviceWorker::DropPending() {
  std::lock_guard lock(mutex_);
  jobs_.clear();
  urgent_.clear();
}

void DeviceWorker::RunAndWait(Job job) {
  // The promise is the job's alone: this thread may return as soon as it is set, while set_value
  // still runs on the worker; and a job dropped unrun breaks it, which ends the wait too.
  auto done = std::make_shared<std::promise<void>>();
  auto future = done->get_future();
  {
    std::lock_guard lock(mutex_);
    if (stopping_) return;
    jobs_.push_back([&job, done = std::move(done)] {
      job();
      done->set_value();
    });
  }
  wake_.notify_one();
  future.wait();
}

void DeviceWorker::RunUrgentNow() {
  if (inUrgent_) return;  // the urgent job's own exchange
  Job job;
  {
    std::lock_guard lock(mutex_);
    if (urgent_.empty()) return;
    job = std::move(urgent_.front());
    urgent_.pop_front();
  }
  inUrgent_ = true;
  job();
  inUrgent_ = false;
}

void DeviceWorker::Loop() {
  for (;;) {
    Job job;
    bool urgent = false;
    {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, [this] { return stopping_ || !jobs_.empty() || !urgent_.empty(); });
      if (stopping_) return;
      urgent = !urgent_.empty();
      auto& from = urgent ? urgent_ : jobs_;
      job = std::move(from.front());
      from.pop_front();
    }
    inUrgent_ = urgent;
    // A job reports its own failures; one that throws anyway must not end the thread, which
    // every later exchange needs.
    try {
      job();
    } catch (...) {}
    inUrgent_ = false;
  }
}

}  // namespace ondix::scpi
