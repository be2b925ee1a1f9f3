#include "core/scheduling.h"

#include <cerrno>
#include <cstring>
#include <sched.h>

namespace dtu {

namespace {
QString setPolicy(int policy) {
    const sched_param none{};
    // On Linux this is the calling thread's policy, not the process's.
    if (sched_setscheduler(0, policy, &none) == 0) return {};
    return QString::fromLocal8Bit(std::strerror(errno));
}
} // namespace

QString GiveWayOnWakeUp() { return setPolicy(SCHED_BATCH); }
QString UsualScheduling() { return setPolicy(SCHED_OTHER); }

} // namespace dtu
