#pragma once

#include <sched.h>

namespace chainkit::cpu {

/// Where a thread about to be started should begin: the CPUs in `allowed`
/// other than the one the calling thread runs on. A young process looks idle
/// to the scheduler, which queues a new thread behind its maker on the
/// maker's CPU until the time slice ends (1 to 5 ms measured), where it only
/// takes time from the maker. Started on the others, it begins at once on an
/// idle one, and takes all of `allowed` back once it runs.
/// False, with `others` as it was, where this CPU is unknown, outside
/// `allowed`, or the only one in it.
__attribute__((visibility("default"))) bool OtherCpus(const cpu_set_t& allowed,
                                                      cpu_set_t& others) noexcept;

}  // namespace chainkit::cpu
