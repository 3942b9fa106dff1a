#pragma once
// A vector that keeps its first few elements in itself, for the operation queue's lines and claims, which
// nearly always hold one or two operations and so cost no heap block. Past that it moves them into a
// std::vector and keeps that vector's storage for the next time it grows.

#include <array>
#include <cstddef>
#include <utility>
#include <vector>

namespace plat::detail {

template <class T, std::size_t N> class InlineVector {
public:
    T* begin() { return spilled_ ? spill_.data() : held_.data(); }
    T* end() { return begin() + size(); }
    const T* begin() const { return spilled_ ? spill_.data() : held_.data(); }
    const T* end() const { return begin() + size(); }
    std::size_t size() const { return spilled_ ? spill_.size() : count_; }
    bool empty() const { return size() == 0; }
    T& operator[](std::size_t i) { return begin()[i]; }

    void push_back(T value) {
        if (!spilled_) {
            if (count_ < N) {
                held_[count_++] = std::move(value);
                return;
            }
            spill_.reserve(2 * N);
            for (auto& e : held_) {
                spill_.push_back(std::exchange(e, T{}));
            }
            count_ = 0;
            spilled_ = true;
        }
        spill_.push_back(std::move(value));
    }

    // Keeps the order of the rest.
    void erase(T* pos) {
        std::move(pos + 1, end(), pos);
        truncate(size() - 1);
    }

    // Keeps the first n elements; those after are let go at once, not left behind in the inline slots.
    void truncate(std::size_t n) {
        if (spilled_) {
            spill_.erase(spill_.begin() + static_cast<std::ptrdiff_t>(n), spill_.end());
            spilled_ = !spill_.empty(); // back to the inline slots, which are all empty now
            return;
        }
        while (count_ > n) {
            held_[--count_] = T{};
        }
    }

private:
    std::array<T, N> held_{};
    std::size_t count_ = 0; // elements in held_ while not spilled
    std::vector<T> spill_;  // all elements once more than N were held
    bool spilled_ = false;
};

} // namespace plat::detail
