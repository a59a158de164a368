// The thread that talks to the generator, so that the event loop never waits for the bus: jobs
// run one at a time in the order they came, and an urgent one (a sweep's next point) goes before
// the rest, even between the exchanges of a job already running.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

namespace ondix::scpi {

class DeviceWorker {
 public:
  using Job = std::function<void()>;

  DeviceWorker();
  ~DeviceWorker();  // drops what waits, lets the running job end, and joins
  DeviceWorker(const DeviceWorker&) = delete;
  DeviceWorker& operator=(const DeviceWorker&) = delete;

  void Submit(Job job);
  // At most one urgent job waits at a time; a second replaces none, it queues behind the first.
  void SubmitUrgent(Job job);
  // On the worker's thread, between the exchanges of a running job: runs the urgent job if one
  // waits. What the generator calls before each exchange.
  void RunUrgentNow();
  // Drops every job that waits, urgent ones too. The one running ends as it would.
  void DropPending();
  // Runs `job` on the worker after everything before it, and waits for it (or for it to be dropped).
  void RunAndWait(Job job);
  // No job is taken after this; the one running ends.
  void Stop();

 private:
  void Loop();

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<Job> jobs_;
  std::deque<Job> urgent_;
  bool stopping_ = false;
  bool inUrgent_ = false;  // only touched on the worker's thread
  std::thread thread_;
};

}  // namespace ondix::scpi
