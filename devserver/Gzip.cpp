#include "devserver/Gzip.hpp"

#include <zlib.h>

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace devserver {

namespace {

// The shares held, and the line of requests waiting for theirs (by ticket, so a large share is not passed
// over for good by a stream of small ones).
struct InflationBudget {
    std::mutex mutex;
    std::condition_variable changed;
    std::size_t held = 0;
    std::uint64_t nextTicket = 0;
    std::uint64_t serving = 0;
};

InflationBudget& inflationBudget() {
    static InflationBudget budget;
    return budget;
}

} // namespace

InflationShare::InflationShare(std::size_t bytes) : bytes_(std::min(bytes, kMaxInflatingBytes)) {
    auto& budget = inflationBudget();
    std::unique_lock lock(budget.mutex);
    const std::uint64_t ticket = budget.nextTicket++;
    budget.changed.wait(
        lock, [&] { return budget.serving == ticket && kMaxInflatingBytes - budget.held >= bytes_; });
    budget.held += bytes_;
    ++budget.serving;
    lock.unlock();
    // The next in line may fit beside this share.
    budget.changed.notify_all();
}

InflationShare::~InflationShare() {
    keepOnly(0);
}

void InflationShare::keepOnly(std::size_t bytes) {
    if (bytes >= bytes_) {
        return;
    }
    auto& budget = inflationBudget();
    {
        std::lock_guard lock(budget.mutex);
        budget.held -= bytes_ - bytes;
        bytes_ = bytes;
    }
    budget.changed.notify_all();
}

Gunzipped gunzipWithin(std::string_view bytes, std::size_t maxInflated) {
    Gunzipped result;
    z_stream stream{};
    if (inflateInit2(&stream, 16 + MAX_WBITS) != Z_OK)
        return result;
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
    stream.avail_in = static_cast<uInt>(bytes.size());
    std::string out;
    char buffer[16384];
    int status = Z_OK;
    while (status == Z_OK) {
        stream.next_out = reinterpret_cast<Bytef*>(buffer);
        stream.avail_out = sizeof buffer;
        status = inflate(&stream, Z_NO_FLUSH);
        const size_t produced = sizeof buffer - stream.avail_out;
        if (produced > maxInflated - out.size()) {
            result.tooLarge = true;
            inflateEnd(&stream);
            return result;
        }
        // Grown by doubling, but never past the bound: a text appended to would otherwise reach twice it.
        if (out.size() + produced > out.capacity()) {
            out.reserve(std::min(std::max(out.capacity() * 2, out.size() + produced), maxInflated));
        }
        out.append(buffer, produced);
        if (status == Z_BUF_ERROR && stream.avail_in == 0)
            break;
    }
    inflateEnd(&stream);
    if (status != Z_STREAM_END || stream.avail_in != 0)
        return result;
    result.bytes = std::move(out);
    return result;
}

} // namespace devserver
