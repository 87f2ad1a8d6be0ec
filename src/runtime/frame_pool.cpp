#include "runtime/frame_pool.hpp"

#include <sanitizer/asan_interface.h>

namespace velmor::runtime {

namespace {

constexpr std::size_t class_of(std::size_t size) {
    return (size - 1) / FramePool::kGranule;
}

constexpr std::size_t class_size(std::size_t index) {
    return (index + 1) * FramePool::kGranule;
}

// The calling thread's lists. Every frame of a request passes through here twice, so the
// pointer uses the initial-exec model: a thread-pointer-relative load instead of a call to
// __tls_get_addr, which a general thread-local of a loaded module costs. Eight bytes fit
// the static TLS room the C library keeps for modules loaded later.
[[gnu::tls_model("initial-exec")]] thread_local void* current_lists = nullptr;

}  // namespace

FramePool::Lists& FramePool::thread_lists() {
    static thread_local Lists lists{};
    return lists;
}

FramePool::Lists& FramePool::lists() {
    if (void* lists = current_lists) {
        return *static_cast<Lists*>(lists);
    }
    return start();
}

FramePool::Lists& FramePool::start() {
    static thread_local Drainer drainer;
    (void)drainer;
    Lists& lists = thread_lists();
    current_lists = &lists;
    return lists;
}

FramePool::Drainer::~Drainer() {
    // Frames freed later in the thread's end go straight to the heap.
    Lists& lists = thread_lists();
    lists.ended = true;
    release(lists);
}

void FramePool::trim_this_thread() noexcept {
    release(lists());
}

void FramePool::release(Lists& lists) noexcept {
    for (std::size_t index = 0; index < kClassCount; ++index) {
        while (FreeFrame* frame = lists.head[index]) {
            ASAN_UNPOISON_MEMORY_REGION(frame, class_size(index));
            lists.head[index] = frame->next;
            ::operator delete(frame, class_size(index));
        }
    }
    lists.kept = 0;
}

void* FramePool::allocate(std::size_t size) {
    if (size == 0 || size > kLargestFrame) {
        return ::operator new(size);
    }
    const std::size_t index = class_of(size);
    Lists& all = lists();
    if (FreeFrame* frame = all.head[index]) {
        ASAN_UNPOISON_MEMORY_REGION(frame, class_size(index));
        all.head[index] = frame->next;
        all.kept -= class_size(index);
        return frame;
    }
    return ::operator new(class_size(index));
}

void FramePool::deallocate(void* block, std::size_t size) noexcept {
    if (size == 0 || size > kLargestFrame) {
        ::operator delete(block, size);
        return;
    }
    const std::size_t index = class_of(size);
    Lists& all = lists();
    if (all.ended || all.kept + class_size(index) > kKeptBytes) {
        ::operator delete(block, class_size(index));
        return;
    }
    auto* frame = static_cast<FreeFrame*>(block);
    frame->next = all.head[index];
    all.head[index] = frame;
    all.kept += class_size(index);
    ASAN_POISON_MEMORY_REGION(frame, class_size(index));
}

std::size_t FramePool::kept_on_this_thread() {
    return lists().kept;
}

}  // namespace velmor::runtime
