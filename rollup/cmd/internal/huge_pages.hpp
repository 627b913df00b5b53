#pragma once

/// Huge pages for the big buffers of the calldata command.

#include <cstddef>

namespace rollup::cmd {

/// The size of a transparent huge page on x86-64.
inline constexpr std::size_t hugePage = std::size_t{2} << 20;

/// Blocks from this size on are given huge pages where they cover whole ones.
inline constexpr std::size_t hugePageBlock = 2 * hugePage;

/// Asks for huge pages over [p, p + n) (its whole 4 KiB pages), before they
/// are touched; a hint the kernel may ignore, and takes for the aligned 2 MiB
/// extents inside.
void AdviseHugePages(void* p, std::size_t n) noexcept;

/// Blocks from this size up to `hugePageBlock` are faulted in whole when made.
inline constexpr std::size_t prefaultBlock = std::size_t{256} << 10;

/// Faults in the whole pages inside [p, p + n) in one call, for a block that
/// is about to be written through: on a virtual machine one fault per 4 KiB
/// page costs more than the kernel's batch.
void Prefault(void* p, std::size_t n) noexcept;

}  // namespace rollup::cmd

/// Whether a sanitizer owns the allocator (GCC's macros, clang's feature tests).
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define ROLLUP_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define ROLLUP_SANITIZED 1
#endif
#endif
