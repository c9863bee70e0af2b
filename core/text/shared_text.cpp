/*
 * Implements SharedText's storage: the constructor copies text into a new buffer whose count
 * starts at one, copies and slices add references to it, and release frees it when the last
 * reference goes.
 */
#include "core/text/shared_text.h"

#include "core/text/text_span.h"

#include <cstring>
#include <new>

namespace velquin {

SharedText::SharedText(std::string_view text) {
    // Empty text allocates nothing, so buffer_ stays null and data() yields an empty literal.
    if (text.empty()) return;
    // sizeof(Buffer) already counts one byte of text (and padding): never less than the
    // header that placement-new initialises.
    void* memory = ::operator new(sizeof(Buffer) + text.size());
    buffer_ = new (memory) Buffer{{1}, static_cast<uint32_t>(text.size()), {}};
    std::memcpy(buffer_->bytes, text.data(), text.size());
    size_ = static_cast<uint32_t>(text.size());
}

void SharedText::release() {
    if (buffer_ && buffer_->references.fetch_sub(1, std::memory_order_acq_rel) == 1) {
        buffer_->~Buffer();
        ::operator delete(buffer_);
    }
    buffer_ = nullptr;
}

SharedText SharedText::slice(std::string_view part) const {
    if (part.empty()) return SharedText();
    const bool inside = buffer_ && lies_within(part, view());
    if (!inside) return SharedText(part);
    SharedText result(*this);
    // The offset counts from the buffer's first byte, not from this text's own offset, so a slice
    // of a slice still lands on the right bytes.
    result.offset_ = static_cast<uint32_t>(part.data() - buffer_->bytes);
    result.size_ = static_cast<uint32_t>(part.size());
    return result;
}

}  // namespace velquin
