// The message objects: a wrapper owns its record, made fresh, copied from another record, or decoded.

#include "core/NANOMessageInternal.hpp"

NANOMessage::NANOMessage(plat::rt::Class* cls, const NANOMessageDescriptor& descriptor)
    : plat::rt::Object(cls), descriptor_(&descriptor) {}

bool NANOMessage::adoptMessageInfo(const MessageInfo* info) {
    if (!info) {
        info_ = NANOMakeMessageInfo(*descriptor_);
        return info_ != nullptr;
    }
    if (info->name != descriptor_->name) {
        return false;
    }
    return NANOCopyMessageInfo(&info_, info);
}

bool NANOMessage::adoptBuffer(const plat::Data& data) {
    auto decoded = NANOMakeMessageInfo(*descriptor_);
    if (!decoded || !NANODecodeMessageInfo(data.data(), data.size(), decoded.get())) {
        return false;
    }
    // Nobody else holds the freshly decoded record: it becomes the object's own instead of being copied.
    info_ = std::move(decoded);
    return true;
}
