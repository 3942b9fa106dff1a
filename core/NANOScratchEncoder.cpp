// Encoding to bytes: a message object's protoBuffer, which tries one pass into scratch space first, and the
// sized encoder that allocates exactly once.

#include "core/NANOMessageInternal.hpp"

#include <pb_encode.h>

#include <limits>

using namespace nano_internal;

// Messages up to this size are encoded in one pass (see protoBuffer).
constexpr std::size_t kNanoScratchEncodeBytes = 2048;

int32_t NANOEncodeToBuffer(const pb_msgdesc_t* fields, const void* source, std::unique_ptr<uint8_t[]>* buffer) {
    if (!buffer) {
        return -1;
    }
    buffer->reset();
    std::size_t size = 0;
    if (!fields || !source || !pb_get_encoded_size(&size, fields, source) ||
        size > static_cast<std::size_t>(std::numeric_limits<int32_t>::max())) {
        return -1;
    }
    auto out = std::make_unique<uint8_t[]>(size == 0 ? 1 : size);
    pb_ostream_t stream = pb_ostream_from_buffer(out.get(), size);
    if (!pb_encode(&stream, fields, source)) {
        return -1;
    }
    *buffer = std::move(out);
    return static_cast<int32_t>(stream.bytes_written);
}

std::optional<plat::Data> NANOMessage::protoBuffer() const {
    if (!info_) {
        return std::nullopt;
    }
    NanoBindingScope scope;
    NanoStruct target(descriptor_->structSize);
    if (!nanoFillStruct(*info_, target.get())) {
        return std::nullopt;
    }
    // A small message (an event, a bundle header, a setting) is written in one pass into scratch space and
    // copied out: sizing it first would walk it twice. One that does not fit stops at the first write past the
    // scratch space and is sized and written as below.
    {
        pb_byte_t scratch[kNanoScratchEncodeBytes];
        pb_ostream_t quick = pb_ostream_from_buffer(scratch, sizeof scratch);
        if (pb_encode(&quick, descriptor_->nanopb, target.get())) {
            return plat::Data(scratch, scratch + quick.bytes_written);
        }
    }
    // Encoded straight into the data object: one allocation of the exact size, no copy.
    std::size_t size = 0;
    if (!pb_get_encoded_size(&size, descriptor_->nanopb, target.get()) ||
        size > static_cast<std::size_t>(std::numeric_limits<int32_t>::max())) {
        return std::nullopt;
    }
    plat::Data out(size);
    pb_ostream_t stream = pb_ostream_from_buffer(out.data(), out.size());
    if (!pb_encode(&stream, descriptor_->nanopb, target.get())) {
        return std::nullopt;
    }
    out.resize(stream.bytes_written);
    return out;
}
