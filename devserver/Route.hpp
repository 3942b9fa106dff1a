#pragma once
// The devserver's script: what a route matches, how much of a request body it
// keeps, and how it answers (a fixed reply or a callback that builds one).

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <iterator>
#include <list>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace devserver {

// How a request body is kept while it arrives. Count and Hash let a route take
// uploads of any size while holding only a fixed-size buffer.
enum class BodyCapture {
    Record, // keep the raw bytes in RecordedRequest::body
    Count,  // keep only the size
    Hash,   // keep the size and the SHA-256 (lower-case hex)
};

// One request as the server received it.
struct RecordedRequest {
    uint64_t seq = 0; // 1, 2, ... in the order the requests were fully received
    bool tls = false;
    uint64_t onConnection =
        0; // 1 for the first request of its connection, 2 for the next one kept alive, ...
    std::string method;
    std::string host;  // the Host header, lower-case, without a port
    std::string path;  // as sent, still percent-encoded
    std::string query; // the text after '?', as sent; empty without one
    std::vector<std::pair<std::string, std::string>> headers; // names lower-case
    BodyCapture capture = BodyCapture::Record;
    std::string body;       // the raw body (Record only)
    bool bodyReleased = false; // the recording let go of the body to keep the server's memory bounded
    uint64_t bodySize = 0;  // always set
    std::string bodySha256; // Hash only
    double receivedAt = 0;  // seconds since 1970 (the real clock) when it was fully received
    std::string fault;      // the fault the server answered with instead of the route (Faults.hpp), or empty

    // The first value of the header `name` (any case), or empty.
    std::string header(std::string_view name) const;
    bool hasHeader(std::string_view name) const;
    // A copy of all but the body: none of its bytes is copied, and no buffer that merely looks empty (as one
    // assigned an empty text keeps its capacity) holds on to its memory.
    RecordedRequest withoutBody() const;
};

// The bytes a text holds on the heap, empty or not: what letting go of it frees.
inline uint64_t heldBytes(const std::string& text) {
    return text.empty() && text.capacity() <= std::string().capacity() ? 0 : text.capacity();
}

// What a request's headers hold (names and values a client chose, up to the header bound).
uint64_t heldHeaderBytes(const std::vector<std::pair<std::string, std::string>>& headers);

// What a recorded request holds but its body: a client chooses how much (its header, up to the header bound).
uint64_t heldRecordBytes(const RecordedRequest& request);

// The bound on what a back end keeps of the requests it received, oldest first: `bytes` are held by the items
// from `first` on, and past `limit` the oldest of them let go of theirs.
struct KeptBytes {
    uint64_t limit;
    uint64_t bytes = 0;
    size_t first = 0;

    // Counts what the item just appended to `items` holds, and lets go of the oldest until the rest fit.
    // `held(item)` is what an item holds; `release(item)` lets go of it.
    template <typename Items, typename Held, typename Release>
    void add(Items& items, Held held, Release release) {
        bytes += held(items.back());
        releaseOldest(items, held, release);
    }
    template <typename Items, typename Held, typename Release>
    void releaseOldest(Items& items, Held held, Release release) {
        while (bytes > limit && first < items.size()) {
            auto& old = items[first++];
            bytes -= held(old);
            release(old);
        }
    }
};

// The bound on a back end's store of entries that requests make and change (players, sessions,
// registrations), which unlike a list of uploads has nothing that could be let go of while the entry stays:
// each entry counts the bytes it holds, and past `limit` the entries written longest ago are forgotten, as a
// back end that ran out of room forgets them. A client then meets one as unknown, which it must handle
// anyway.
template <typename Key> class KeptEntries {
public:
    explicit KeptEntries(uint64_t limit) : limit_(limit) {}

    // The entry `key`, new or changed, now holds `bytes` and is the latest written. Returns the keys of the
    // entries to forget, longest written first (the latest too when it alone passes the bound).
    [[nodiscard]] std::vector<Key> wrote(const Key& key, uint64_t bytes) {
        if (auto found = where_.find(key); found != where_.end()) {
            bytes_ -= found->second->second;
            order_.erase(found->second);
        }
        order_.emplace_back(key, bytes);
        where_[key] = std::prev(order_.end());
        bytes_ += bytes;
        return overflow();
    }
    // The store let go of the entry itself.
    void forgot(const Key& key) {
        if (auto found = where_.find(key); found != where_.end()) {
            bytes_ -= found->second->second;
            order_.erase(found->second);
            where_.erase(found);
        }
    }
    [[nodiscard]] std::vector<Key> setLimit(uint64_t limit) {
        limit_ = limit;
        return overflow();
    }

private:
    std::vector<Key> overflow() {
        std::vector<Key> forgotten;
        while (bytes_ > limit_ && !order_.empty()) {
            forgotten.push_back(order_.front().first);
            bytes_ -= order_.front().second;
            where_.erase(order_.front().first);
            order_.pop_front();
        }
        return forgotten;
    }

    uint64_t limit_;
    uint64_t bytes_ = 0;
    std::list<std::pair<Key, uint64_t>> order_; // longest written first
    std::map<Key, typename std::list<std::pair<Key, uint64_t>>::iterator> where_;
};

// A scripted answer. Content-Length and Transfer-Encoding are the server's to set.
struct Reply {
    enum class Kind {
        Respond,  // status, headers, body
        Stall,    // status and headers, then `body`, then nothing until stallFor or stop, then close
        Drop,     // close the connection without answering
        Generate, // status, headers and generatedSize bytes of generatedByte(), produced as they are sent
    };
    Kind kind = Kind::Respond;
    int status = 200;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    std::chrono::milliseconds delay{0}; // waited before anything is sent (cut short by stop)
    // Stall: the Content-Length announced (always more than `body`); 0 announces a chunked body.
    uint64_t declaredLength = 0;
    std::chrono::milliseconds stallFor{std::chrono::seconds(60)};
    uint64_t generatedSize = 0; // Generate
    bool chunked = false;       // Generate: send without a Content-Length

    static Reply text(int status, std::string body, std::string contentType = "text/plain; charset=utf-8");
    static Reply json(int status, std::string body);
    static Reply redirect(int status, std::string location);
    static Reply stalled(uint64_t declaredLength, std::string partialBody = {});
    static Reply dropped();
    static Reply generated(uint64_t size, bool chunked = false);

    Reply& withHeader(std::string name, std::string value);
    Reply& after(std::chrono::milliseconds wait);
};

// The byte at `offset` of every generated body, so clients can check what they got.
inline char generatedByte(uint64_t offset) {
    return static_cast<char>('a' + offset % 26);
}

using Handler = std::function<Reply(const RecordedRequest&)>;

enum class PathMatch { Exact, Prefix };

struct Route {
    std::string method; // empty: any method
    std::string path;
    PathMatch match = PathMatch::Exact;
    std::string host; // empty: any host; otherwise compared without case
    BodyCapture capture = BodyCapture::Record;
    Handler handler;

    bool matches(std::string_view requestMethod, std::string_view requestHost,
                 std::string_view requestPath) const;
};

} // namespace devserver
