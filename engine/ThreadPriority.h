// Thread priorities from idle to highest, applied to one thread of this process or to all the
// threads of one search.
#pragma once

#include <mutex>
#include <sys/types.h>
#include <vector>

namespace vontal {

// Levels: 0 idle, 1 lowest, 2 lower, 3 normal, 4 higher, 5 highest (the index of the
// priority's text). Throws std::system_error with the system's reason when refused (raising
// a priority needs privilege on Linux).
void ApplyThreadPriority(pid_t tid, int level);
// The calling thread's id, as ApplyThreadPriority takes it.
pid_t CurrentThreadId();

// The threads that search together (the computation thread and its helpers), whose priority
// changes as one: a user who lowers the search to idle lowers every core's work. Each thread
// joins while it runs and leaves before it ends, so that a change never reaches an id the
// system has since given to another thread. Threads that live only a few milliseconds need not
// join: a new thread starts at the priority of the thread that made it.
class PriorityGroup {
public:
    explicit PriorityGroup(int level) : level_(level) {}
    PriorityGroup(const PriorityGroup&) = delete;
    PriorityGroup& operator=(const PriorityGroup&) = delete;

    // The calling thread joins at the group's level (-1: as it is). Throws when the level is
    // refused; the thread is a member all the same.
    void Join();
    void Leave();  // the calling thread
    // Every member to `level`, the first to join first. When the first refuses, the error is
    // thrown and nothing changes; otherwise the level holds for the others and for threads that
    // join later (a refusal for one of the others leaves that thread as it was).
    void Apply(int level);
    std::vector<pid_t> Members() const;

private:
    mutable std::mutex mutex_;
    int level_;
    std::vector<pid_t> members_;
};

}  // namespace vontal
