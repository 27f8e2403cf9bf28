// A fixed set of threads that run the parts of one job at a time, for the
// package's compiled module (tarnex_tools._native).
//
// A pool of k workers holds k - 1 threads of its own; the calling thread
// runs part 0 of every job and the threads parts 1 .. k-1, so a job of k
// parts uses k threads.  The threads are started once, when the pool is
// made, and wait on a condition variable between jobs (no spinning); the
// destructor wakes and joins them.  One job runs at a time: a caller that
// finds the pool busy runs all of its parts itself, one after the other.
// Every job is split by its caller into parts whose results do not depend
// on which thread runs them, so both ways give the same bits.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

namespace tarnex::tools {

class WorkerPool {
  public:
    // A pool of `workers` >= 1 threads (the caller counts as one).  Throws
    // std::system_error when a thread cannot be started.
    explicit WorkerPool(int workers);
    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;
    ~WorkerPool();

    int workers() const { return static_cast<int>(threads_.size()) + 1; }

    // Calls body(part) for part = 0 .. parts-1, each exactly once, and
    // returns when all have returned.  parts <= workers() (more are run by
    // the caller after its own).  body must not throw.
    template <class Body>
    void run(int parts, const Body& body) {
        run_erased(parts, &body, [](const void* b, int part) { (*static_cast<const Body*>(b))(part); });
    }

  private:
    using Thunk = void (*)(const void*, int);
    void run_erased(int parts, const void* body, Thunk thunk);
    void loop(int index);

    std::vector<std::thread> threads_;
    std::mutex busy_;  // held by the caller whose job the threads run

    std::mutex m_;
    std::condition_variable wake_;  // a new job, or the end
    std::condition_variable done_;  // the last part of the job returned
    std::uint64_t generation_ = 0;  // counts the jobs handed to the threads
    bool stopping_ = false;
    int parts_ = 0;  // parts of the current job
    int pending_ = 0;  // thread parts not yet returned
    const void* body_ = nullptr;
    Thunk thunk_ = nullptr;
};

// The number of processors this process may run on (its affinity mask), at
// least 1: what workers = -1 means.
int available_cores();

}  // namespace tarnex::tools
