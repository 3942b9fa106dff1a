#pragma once
// Counts pieces of work on their way from their start to their outcome, for a driver that waits for the app
// to settle. A piece hops through queues, waits for an answer and goes on; each hop carries its token, so the
// piece counts from take() until release() or until the last copy of its token is dropped, whichever comes
// first. Every exit path (an early return, a refusal, an exception, a block dropped unrun) thus ends it once.
// A piece that waits for something that does not come by itself (a timer, the user, a file that cannot be
// read now) lets its token go and takes a new one when it goes on.

#include <atomic>
#include <cstddef>
#include <memory>

namespace plat {

class WorkInFlight {
public:
    class Token {
    public:
        Token() = default;
        // Ends the piece now for every copy; later calls and drops do nothing.
        void release() {
            if (piece_) {
                piece_->end();
                piece_.reset();
            }
        }
        explicit operator bool() const { return piece_ && !piece_->ended.load(); }

    private:
        friend class WorkInFlight;
        struct Piece {
            explicit Piece(std::shared_ptr<std::atomic<std::size_t>> count) : count(std::move(count)) {
                this->count->fetch_add(1);
            }
            ~Piece() { end(); }
            Piece(const Piece&) = delete;
            Piece& operator=(const Piece&) = delete;
            void end() {
                if (!ended.exchange(true)) {
                    count->fetch_sub(1);
                }
            }
            std::shared_ptr<std::atomic<std::size_t>> count;
            std::atomic<bool> ended{false};
        };
        explicit Token(std::shared_ptr<Piece> piece) : piece_(std::move(piece)) {}
        std::shared_ptr<Piece> piece_;
    };

    Token take() { return Token(std::make_shared<Token::Piece>(count_)); }
    bool any() const { return count_->load() > 0; }

private:
    // Shared with the tokens, so a token dropped late (a block freed while the process exits) never meets a
    // dead counter.
    std::shared_ptr<std::atomic<std::size_t>> count_ = std::make_shared<std::atomic<std::size_t>>(0);
};

} // namespace plat
