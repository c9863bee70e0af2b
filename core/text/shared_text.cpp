#include "core/text/shared_text.h"

#include <functional>

namespace velquin {

SharedText::SharedText(std::string text) {
    if (text.empty()) return;
    owner_ = std::make_shared<const std::string>(std::move(text));
    data_ = owner_->data();
    size_ = owner_->size();
}

SharedText SharedText::slice(std::string_view part) const {
    std::less_equal<const char*> not_after;
    const bool inside = owner_ && not_after(data_, part.data()) &&
                        not_after(part.data() + part.size(), data_ + size_);
    if (!inside) return SharedText(part);
    SharedText result;
    if (part.empty()) return result;
    result.owner_ = owner_;
    result.data_ = part.data();
    result.size_ = part.size();
    return result;
}

}  // namespace velquin
