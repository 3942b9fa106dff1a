#pragma once
// Entries of a node-based map (std::map, std::unordered_map) kept for the next insertions: each insertion
// into such a map allocates an entry of its own, and a table of things in flight (a session's tasks, a
// transport's transfers) gains and loses one for every request. At most `Limit` entries are kept, each
// emptied of its value when it leaves the map. Not thread-safe: the map's own guard covers it.

#include <cstddef>
#include <utility>
#include <vector>

namespace plat {

template <class Map, std::size_t Limit> class SpareEntries {
public:
    using Key = typename Map::key_type;
    using Mapped = typename Map::mapped_type;

    // Inserts `value` under `key` (which the map does not hold yet), in a kept entry when there is one.
    typename Map::iterator insert(Map& map, const Key& key, Mapped value) {
        if (spare_.empty()) {
            return map.emplace(key, std::move(value)).first;
        }
        typename Map::node_type entry = std::move(spare_.back());
        spare_.pop_back();
        entry.key() = key;
        entry.mapped() = std::move(value);
        return map.insert(std::move(entry)).position;
    }

    // Takes the entry out of the map and keeps it; its value is let go here.
    void erase(Map& map, typename Map::iterator at) { keep(map.extract(at)); }

    // As erase(), for the entry under `key` if there is one.
    void erase(Map& map, const Key& key) {
        if (typename Map::node_type entry = map.extract(key)) {
            keep(std::move(entry));
        }
    }

private:
    void keep(typename Map::node_type entry) {
        entry.mapped() = Mapped{};
        if (spare_.size() < Limit) {
            spare_.push_back(std::move(entry));
        }
    }

    std::vector<typename Map::node_type> spare_;
};

} // namespace plat
