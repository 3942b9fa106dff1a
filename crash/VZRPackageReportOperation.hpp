#pragma once
// Turns a processed report directory into one upload body in the "prepared" stage: a multipart file with
// the API key, the report identifier and every file of the report, each compressed with gzip.

#include "crash/VZRFileManager.hpp"
#include "crash/VZRReport.hpp"

#include "kit_host/ZUVMultipartMimeStreamEncoder.hpp"

#include "platform/dispatch/Operation.hpp"
#include "platform/foundation/Value.hpp"

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

class VZRPackageReportOperation : public plat::Operation {
public:
    VZRPackageReportOperation(std::shared_ptr<VZRInternalReport> report, std::shared_ptr<VZRFileManager> fileManager);
    static std::shared_ptr<VZRPackageReportOperation> initWithReport(std::shared_ptr<VZRInternalReport> report,
                                                                     std::shared_ptr<VZRFileManager> fileManager);

    const std::shared_ptr<VZRInternalReport>& report() const { return report_; }
    const std::shared_ptr<VZRFileManager>& fileManager() const { return fileManager_; }
    const std::optional<std::string>& finalPath() const { return finalPath_; }
    void setFinalPath(std::optional<std::string> path) { finalPath_ = std::move(path); }
    std::string reportPath() const { return report_->path(); }
    std::string destinationDirectory() const { return fileManager_->preparedPath(); }
    std::string packagedPathWithName(const std::string& name) const;

    // Tests: the boundary (and so the package's name); a generated one by default.
    std::function<std::string()> boundaryGenerator = &ZUVMultipartMimeStreamEncoder::generateBoundary;

    // Builds the package under a hidden name, notes its name in the report directory and renames it into
    // place; `finalPath` is set only when it is complete and placed. A cancelled or failed operation leaves none.
    void main() override;

    // The note of a report that files it could not read held back from packaging, as the number of such
    // attempts: after kMaxAttemptsHeldBack of them (one a launch), the report goes without the files it
    // cannot read, each left out with the "unable to read data" line.
    static constexpr const char* kHeldBackNoteName = ".held-back";
    static constexpr int kMaxAttemptsHeldBack = 3;
    // The attempts the note counts: 0 without a note, and for a damaged one, which is removed with one line;
    // none when it cannot be read now.
    static std::optional<int> attemptsHeldBack(const std::string& reportPath);
    static void noteAttemptHeldBack(const std::string& reportPath, int attempts);
    // The note a packaged report carries: the name of its package in the "prepared" stage.
    static constexpr const char* kPackageNoteName = ".package";
    // Where a package is written before it is whole: its name with a leading ".".
    static std::string partialPathForPackagePath(const std::string& packagePath);
    // Whether the entry is named as a package is: a boundary (1 to 70 characters of the boundary alphabet,
    // no leading ".") with the extension "multipartmime".
    static bool isPackagePath(const std::string& path);
    // The package an earlier packaging of the report made (placed, still partial-named, or already sent), or
    // none when the report carries no complete note. A note that cannot be read now gives none too, with
    // `*noteUnreadableNow` set: whether the report was packaged is not known this time.
    struct PackagedReport {
        std::string packagePath;
        std::string partialPath;
    };
    static std::optional<PackagedReport> packageOfReportAtPath(const std::string& reportPath,
                                                               const std::string& preparedPath,
                                                               bool* noteUnreadableNow = nullptr);
    // The partial names of the packages that these reports' notes name: complete packages that only wait to
    // be placed, which no sweep may take while their report is there. `*everyNoteRead` false when a note
    // could not be read now, so that a package it names may be missing from the set.
    static std::set<std::string> notedPartialPackages(const std::vector<std::string>& reportPaths,
                                                      const std::string& preparedPath,
                                                      bool* everyNoteRead = nullptr);
    static bool placePackage(const std::string& partialPath, const std::string& packagePath);
    // The most bytes a package can hold: every file of a report at its largest, compressed.
    static constexpr uint64_t kMaxPackageBytes = uint64_t{128} << 20;
    // What makes the package (placed or partial-named) that an earlier launch left unfit to be sent, as a
    // phrase for a console line; none for a whole package. A package is whole when it is a regular file
    // within kMaxPackageBytes, holds the encoder's preamble, parts delimited by its name's boundary and the
    // closing delimiter as its last bytes, each part with the headers the packager writes (a value part of
    // printable text, or a report file named "<name>.gz" as gzip or plain text), and each gzip part inflates
    // completely with a matching check sum: a package cut short, grown or overwritten in part would otherwise
    // reach the report service as a body it refuses, or one it takes with damaged bytes in it. A package that
    // cannot be read now is no damage: none, with `*unreadableNow` set, and it stays for a later attempt.
    static std::optional<std::string> damageOfPackageAtPath(const std::string& path,
                                                            bool* unreadableNow = nullptr);

    // Tests: told of each step of packaging, and of the report directory's removal, after which a process
    // that ends leaves a different state on disk ("opened", "part", "written", "noted", "placed", "hidden",
    // "removed"). None in production.
    static inline void (*momentObserver)(const char* moment) = nullptr;
    static void moment(const char* name) {
        if (momentObserver)
            momentObserver(name);
    }
    // One file part from the bytes read of `path`: their gzip, which is also left beside the file as
    // "<path>.gz", or, when that cannot be made or written, the bytes themselves as text. Nothing is read
    // again.
    void encode(ZUVMultipartMimeStreamEncoder& encoder, const plat::Data& data, const std::string& path);
    // The gzip of `data`, written to `path` (never through a link or into a FIFO); none for empty data and
    // when it cannot be made or written whole.
    std::optional<plat::Data> compressData(const plat::Data& data, const std::string& path);
    // One gzip member of `data` at zlib's default level, as gzwrite makes it; none when zlib fails.
    static std::optional<plat::Data> gzipData(const plat::Data& data);
    // The install ID a report recorded while the kit host could not read it is packaged under: its metadata's
    // identity then says none, and the package carries this one in its place. Empty: none is known.
    void setInstallID(std::string installID) { installID_ = std::move(installID); }

private:
    std::shared_ptr<VZRInternalReport> report_;
    std::shared_ptr<VZRFileManager> fileManager_;
    std::optional<std::string> finalPath_;
    std::string installID_;
};
