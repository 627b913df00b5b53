#pragma once

/// Locks the logging handlers take, held by fork(2) from its start to its
/// end so that no copy of one is left locked in the child by a thread that
/// does not exist there: before fork the forking thread takes every lock
/// listed, in rank order (the order in which a thread nests them), and
/// after it releases them in the parent and, with what each must reset
/// first, in the child.

namespace chainkit::log::forking {

/// Outermost first. A thread that holds a lock takes only locks of a later
/// rank while it does (a sync handler's, then a writer's, then a file's or
/// a queue's, then the handler slots' retired list; the padding memory's is
/// taken after all of them).
enum class rank { handler, writer, file, queue, last, count };

struct hooks {
    void (*lock)(void*);
    void (*unlock)(void*);
    /// In the child, in place of `unlock`: resets what the parent's other
    /// threads left (and unlocks).
    void (*child)(void*);
};

/// Lists `obj` until `leave(obj)`; call both outside any logging lock.
void enlist(void* obj, rank r, hooks h);
void leave(void* obj) noexcept;

/// A mutex listed for its lifetime: declared after the mutex it guards.
template <class M>
class guard {
public:
    guard(M& m, rank r) : m_(m) {
        enlist(&m_, r,
               {[](void* p) { static_cast<M*>(p)->lock(); },
                [](void* p) { static_cast<M*>(p)->unlock(); },
                [](void* p) { static_cast<M*>(p)->unlock(); }});
    }
    ~guard() { leave(&m_); }
    guard(const guard&) = delete;
    guard& operator=(const guard&) = delete;

private:
    M& m_;
};

}  // namespace chainkit::log::forking
