#pragma once
// What an earlier execution left in the kit's folders is input: a file may be cut short, hold random bytes or
// lines of another shape, or be replaced by a folder, a link or a pipe. These readers refuse what is no
// regular file, bound what they read, and keep only the sound records of an event log, so that every package
// that goes out decodes. What cannot be used is set aside with one line naming the file and the reason.

#include "platform/foundation/Value.hpp"
#include "platform/net/URL.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

class ZDAStoredFiles {
public:
    // The largest log read whole. Rotation keeps the kit's own logs well below it.
    static constexpr uint64_t kMaxLogBytes = 16ull << 20;
    // A package is its compressed log (no larger than the log, give or take gzip's framing) and a small
    // header.
    static constexpr uint64_t kMaxPackageBytes = kMaxLogBytes + (1ull << 20);
    // The owner named in the lines that report damage.
    static constexpr const char* kOwner = "Zuvidir";

    // Why a file of the chain left by an earlier execution cannot be one the kit made, by its name: the kit
    // names each by an identifier of its own (a log and its compressed form by a UUID, a package by its
    // boundary), which goes into the upload's headers. None when it can be.
    static std::optional<std::string> storedNameFault(const plat::URL& url);

    // The sound lines of a log, in order, each with its '\n': four tab-separated fields (decimal time, a
    // record name the kit writes, the payload's byte count, a JSON dictionary in UTF-8), "metadata" only as
    // the first line. A line cut short counts as damaged.
    struct SoundLog {
        std::string text;
        std::size_t events = 0;  // sound event lines kept (the metadata line aside)
        std::size_t dropped = 0; // damaged lines left out
    };
    static SoundLog soundLines(std::string_view log);
    static bool isSoundLine(std::string_view line, bool first);

    // Inflates a gzip stream as far as it goes, to at most `maxBytes` bytes; `whole` when the stream ended
    // cleanly within the bound with nothing after it.
    struct Inflated {
        std::string bytes;
        bool whole = false;
    };
    static Inflated inflate(std::span<const uint8_t> gzip, uint64_t maxBytes);

    // The start-up screens, on the event queue, before a file left by an earlier execution enters the chain.
    // A log keeps its sound lines (rewritten in place when some were dropped); true when it goes on.
    static bool screenLog(const plat::URL& log);
    // A compressed log that is not one whole gzip stream of sound lines is inflated as far as it goes and its
    // sound lines become the log of the same name. Answers the file that goes on (the compressed log itself,
    // or that log), none when nothing could be used.
    static std::optional<plat::URL> screenCompressedLog(const plat::URL& compressed);
    // A package goes on when it is one events part (its boundary is its file name) holding one whole gzip
    // stream of sound lines; bytes after its closing delimiter are dropped (the package rewritten, with one
    // line). A part that is no whole gzip stream or holds damaged lines has its sound lines become the log of
    // the same name, as a compressed log's do. Answers the file that goes on (the package, or that log), none
    // when nothing could be used.
    static std::optional<plat::URL> screenPackage(const plat::URL& package);
    // The same check for an upload about to start: a regular file within the bound that can be read (`yes`);
    // something else in its place, or a file past the bound (`damaged`); a file that cannot be read now, as
    // when its permissions changed, which is no damage (`notNow`: it stays for a later start).
    enum class Uploadable { yes, damaged, notNow };
    static Uploadable uploadablePackage(const std::string& path);

    // The bytes of a file the kit reads back, bounded and only from a regular file. None when nothing is
    // there; none too when what is there can never be read as the file (a folder, a link, a pipe, more than
    // maxBytes), which is set aside with one line; and none when the read fails now (too many open files, no
    // permission, an I/O error), which is no damage: the file stays as it is, with one line ending in
    // `aftermath`.
    static std::optional<plat::Data> readStored(const std::string& path, uint64_t maxBytes,
                                                std::string_view aftermath = "kept it for a later start");

private:
    static void setAside(const std::string& path, const std::string& reason);
    // The sound lines of a damaged compressed log or package written as the log of its name, which the
    // stages take up again, and the damaged file removed (one line); set aside when no sound event is left.
    static std::optional<plat::URL> keepSoundLinesAsLog(const plat::URL& source, const SoundLog& sound,
                                                        const std::string& reason);
    // Whether a file left by an earlier execution goes on by its name; one that cannot is set aside.
    static bool keepsItsName(const plat::URL& url);
};
