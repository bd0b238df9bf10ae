// Idle is the idle scheduling class; the others are nice values of the normal class.
#include "ThreadPriority.h"

#include <cerrno>
#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <system_error>
#include <unistd.h>

#include <algorithm>
#include <exception>

namespace vontal {

pid_t CurrentThreadId() { return static_cast<pid_t>(::syscall(SYS_gettid)); }

void ApplyThreadPriority(pid_t tid, int level) {
    static constexpr int kNice[6] = {19, 19, 10, 0, -5, -10};
    if (level < 0 || level > 5) return;
    sched_param param{};
    param.sched_priority = 0;
    const int policy = level == 0 ? SCHED_IDLE : SCHED_OTHER;
    if (::sched_getscheduler(tid) != policy && ::sched_setscheduler(tid, policy, &param) != 0)
        throw std::system_error(errno, std::generic_category(), "Thread priority");
    if (::setpriority(PRIO_PROCESS, static_cast<id_t>(tid), kNice[level]) != 0)
        throw std::system_error(errno, std::generic_category(), "Thread priority");
}

}  // namespace vontal

namespace vontal {

void PriorityGroup::Join() {
    const pid_t tid = CurrentThreadId();
    std::lock_guard lock(mutex_);
    members_.push_back(tid);
    ApplyThreadPriority(tid, level_);
}

void PriorityGroup::Leave() {
    const pid_t tid = CurrentThreadId();
    std::lock_guard lock(mutex_);
    std::erase(members_, tid);
}

void PriorityGroup::Apply(int level) {
    std::lock_guard lock(mutex_);
    if (!members_.empty()) ApplyThreadPriority(members_.front(), level);
    level_ = level;
    for (size_t i = 1; i < members_.size(); ++i) {
        try {
            ApplyThreadPriority(members_[i], level);
        } catch (const std::exception&) {
            // The first member took the level, so the system allows it; one thread that did not
            // (it may be ending) is no reason to report the change as refused.
        }
    }
}

std::vector<pid_t> PriorityGroup::Members() const {
    std::lock_guard lock(mutex_);
    return members_;
}

}  // namespace vontal
