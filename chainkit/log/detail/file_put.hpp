#pragma once

/// FileWriter's common write, inlined where a line is written (Write,
/// WriteThrough, the stream handler's line): after a system call this
/// processor mispredicts the return to every frame made before it (several
/// ns each, more than the work of the call itself), so the line's path down
/// to the write(2) is kept short, the system call made in the caller's frame.

#include <mutex>
#include <string_view>
#include <utility>

#include "chainkit/log/file.hpp"
#include "platform/io/sys_write.hpp"

namespace chainkit::log::detail {

struct filePut {
    [[gnu::always_inline]] static std::pair<std::size_t, chainkit::Error> put(
        FileWriter& w, std::string_view bytes, bool through) {
        if (w.opts_.BufferBytes > 0) return w.putBuffered(bytes, through);
        if (!w.mu_.try_lock()) [[unlikely]] {
            return w.putWaiting(bytes, through);
        }
        std::unique_lock lock(w.mu_, std::adopt_lock);
        // Within the limit, no other thread's line waiting, no hold: taken
        // whole by one write(2).
        if (!bytes.empty() && w.size_ < w.limit_ && bytes.size() <= w.limit_ - w.size_ &&
            !w.held_.load(std::memory_order_relaxed) &&
            w.waiting_.load(std::memory_order_relaxed) == nullptr) [[likely]] {
            const ssize_t n = io::sysWrite(w.fd_, bytes.data(), bytes.size());
            if (n == static_cast<ssize_t>(bytes.size())) [[likely]] {
                w.size_ += bytes.size();
                return Ok(bytes.size());
            }
            return w.putPartial(bytes, n > 0 ? static_cast<std::size_t>(n) : 0);
        }
        return w.putServing(lock, bytes, through);
    }
};

}  // namespace chainkit::log::detail
