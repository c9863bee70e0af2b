// JsonStackAllocator: the allocator of RapidJSON's parse stack, which throws
// std::bad_alloc where RapidJSON's own CrtAllocator returns NULL.
//
// RapidJSON never checks what its allocator returns: when the parse stack (where every
// string of a line is copied while it is parsed) could not grow, it wrote through the
// NULL it got back, and a process short of memory died with SIGSEGV on a huge agent
// line. A throw leaves the old stack block in place (realloc keeps it on failure), the
// reader clears its stack as the exception passes, and JsonDocument reports the failure.
#pragma once

#include <cstddef>
#include <cstdlib>
#include <new>

namespace velquin {

class JsonStackAllocator {
public:
    static const bool kNeedFree = true;

    // Zero-sized requests keep CrtAllocator's meaning: no block, NULL.
    void* Malloc(size_t size) { return size == 0 ? nullptr : checked(std::malloc(size)); }

    void* Realloc(void* original, size_t /*original_size*/, size_t new_size) {
        if (new_size == 0) {
            std::free(original);
            return nullptr;
        }
        return checked(std::realloc(original, new_size));
    }

    static void Free(void* block) { std::free(block); }

private:
    static void* checked(void* block) {
        if (block == nullptr) throw std::bad_alloc();
        return block;
    }
};

}  // namespace velquin
