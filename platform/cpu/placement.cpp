/*
 * Copies the allowed CPU set and drops the caller's current CPU.
 */
#include "platform/cpu/placement.hpp"

namespace chainkit::cpu {

bool OtherCpus(const cpu_set_t& allowed, cpu_set_t& others) noexcept {
    const int here = ::sched_getcpu();
    // Needing two CPUs keeps `others` from ending up empty: {0,1} on 0 leaves {1}.
    if (here < 0 || here >= CPU_SETSIZE || !CPU_ISSET(here, &allowed) || CPU_COUNT(&allowed) < 2)
        return false;
    others = allowed;
    CPU_CLR(here, &others);
    return true;
}

}  // namespace chainkit::cpu
