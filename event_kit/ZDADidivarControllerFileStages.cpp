// The file stages of a rotated log, as operations on the event queue: compress (log -> gz), package (gz ->
// multipartmime), upload. Each stage depends on the one before and removes its input only once its output is
// whole; the clean-up at start-up puts what an earlier execution left back into these stages.

#include "event_kit/ZDADidivarController.hpp"

#include "event_kit/ZDAFileUtils.hpp"
#include "event_kit/ZDALogFileOperations.hpp"
#include "event_kit/ZDALogger.hpp"
#include "event_kit/ZDAStoredFiles.hpp"

#include "kit_host/ZUVMultipartMimeStreamEncoder.hpp"

#include "platform/foundation/FileManager.hpp"

namespace {

// The boundary returned here names both the MIME parts and the package file. That lets
// boundaryFromURL recover it later from the file name alone.
std::string controllerBoundary() {
    return ZUVMultipartMimeStreamEncoder::generateBoundary();
}

} // namespace

// Adds the whole chain in one call without waiting. The dependencies between the operations decide
// what runs first, not their order in the vector, and the queue's concurrency of one keeps them
// serial.
void ZDADidivarController::addOperations(const std::vector<plat::OperationPtr>& operations) {
    eventQueue_->addOperations(operations, false);
}

// Builds the chain compress, package, upload for a plain .log. A wrong extension is only logged,
// and the chain is still built from the URL as given.
std::vector<plat::OperationPtr> ZDADidivarController::operationsForUncompressedLog(const plat::URL& logURL) {
    if (logURL.pathExtension() != "log") {
        ZDALogger::sharedLogger().log("Error: attempted to submit file with invalid extension %@, should be %@",
                                      logURL.pathExtension(), "log");
    }
    const plat::URL compressedURL = ZDACompressLogOperation::compressedURLForUncompressedURL(logURL);
    const std::string boundary = controllerBoundary();
    // The package path comes from the boundary: boundary B gives <root>/events/B.multipartmime.
    // Both the upload stage and a later start can read B back from that name.
    const plat::URL packageURL = multipartMimeURLWithBoundary(boundary);

    // The install ID fill is handed over when the chain is built, not when the compression runs.
    auto compress = std::make_shared<ZDACompressLogOperation>(logURL, compressedURL, installIDFill_);
    // The log goes only once its compressed file holds all of it; otherwise the next start compresses it again.
    compress->setCompletionBlock([compressed = compress->successFlag(), logURL] {
        if (compressed->load()) {
            (void)plat::FileManager::defaultManager().removeItem(logURL.path());
        }
    });
    auto package = std::make_shared<ZDAPackageLogOperation>(compressedURL, packageURL, boundary);
    package->setCompletionBlock([packaged = package->successFlag(), compressedURL] {
        // The same rule one stage on: the .gz goes only when the package was written whole. A
        // failed package leaves the compressed log for the next start's clean-up.
        if (packaged->load()) {
            (void)plat::FileManager::defaultManager().removeItem(compressedURL.path());
        }
    });
    package->addDependency(compress);
    auto upload = uploadOperationForFileAtURL(packageURL, boundary);
    // The upload waits on the package, and the package waits on the compression. Cancelling the
    // upload for lack of valid settings touches neither earlier stage here, so the package still
    // ends up on disk.
    upload->addDependency(package);
    return {compress, package, upload};
}

// The chain for a .gz left by an earlier execution: it starts at packaging, with a fresh boundary,
// and skips compression.
std::vector<plat::OperationPtr> ZDADidivarController::operationsForCompressedLog(const plat::URL& compressedURL) {
    if (compressedURL.pathExtension() != "gz") {
        ZDALogger::sharedLogger().log("Error: attempted to submit file with invalid extension %@, should be %@",
                                      compressedURL.pathExtension(), "gz");
    }
    const std::string boundary = controllerBoundary();
    const plat::URL packageURL = multipartMimeURLWithBoundary(boundary);
    auto package = std::make_shared<ZDAPackageLogOperation>(compressedURL, packageURL, boundary);
    package->setCompletionBlock([packaged = package->successFlag(), compressedURL] {
        if (packaged->load()) {
            (void)plat::FileManager::defaultManager().removeItem(compressedURL.path());
        }
    });
    auto upload = uploadOperationForFileAtURL(packageURL, boundary);
    upload->addDependency(package);
    return {package, upload};
}

std::shared_ptr<ZDAUploadOperation> ZDADidivarController::uploadOperationForFileAtURL(const plat::URL& url,
                                                                                      const std::string& boundary) {
    // Settings and metadata are each read once through the locked accessors. The URL, the API key
    // and the validity check below therefore all come from the same snapshot.
    const auto settings = this->settings();
    const auto metadata = this->metadata();
    std::optional<plat::URL> didivarURL = settings ? settings->didivarURL() : std::nullopt;
    auto upload = std::make_shared<ZDAUploadOperation>(uploader(), didivarURL,
                                                       metadata ? metadata->APIKey() : std::nullopt, url, boundary);
    // Without valid settings, or with an events address that is no URL, nothing is sent and the package
    // stays on disk for valid settings or a later start.
    if (!settings || !settings->valid() || !didivarURL) {
        upload->cancel();
    }
    return upload;
}

plat::URL ZDADidivarController::multipartMimeURLWithBoundary(const std::string& boundary) const {
    return plat::URL::file(eventDirectoryForRootDirectory(rootDirectory_) + "/" + boundary + ".multipartmime");
}

// Inverse of multipartMimeURLWithBoundary: only a .multipartmime URL yields a boundary, namely its
// base name. No URL, or any other extension, gives none.
std::optional<std::string> ZDADidivarController::boundaryFromURL(const std::optional<plat::URL>& url) {
    if (!url || url->pathExtension() != "multipartmime") {
        return std::nullopt;
    }
    return ZDAFileUtils::baseName(*url);
}

void ZDADidivarController::cleanupAndProcessExistingFiles() {
    const auto settings = this->settings();
    // Falls back to a limit of 100 pending files when no settings object is set.
    auto cleanup = std::make_shared<ZDACleanupFilesOperation>(
        plat::URL::file(eventDirectoryForRootDirectory(rootDirectory_), true),
        settings ? settings->maxPendingSendFiles() : 100);
    // The success block holds the controller weakly, so a queued clean-up neither keeps the
    // controller alive nor runs stages for one already gone.
    std::weak_ptr<ZDADidivarController> weak = weak_from_this();
    cleanup->setSuccessBlock([weak](const std::set<plat::URL>& logs, const std::set<plat::URL>& compressed,
                                    const std::set<plat::URL>& packages) {
        auto self = weak.lock();
        if (!self) {
            return;
        }
        // What an earlier execution left may be damaged: only its sound part enters the chain.
        for (const auto& log : logs) {
            // A sound log goes to submitLog, which builds its chain only once the install ID is
            // known. Until then the log stays on disk, and submitKeptLogs finds it later.
            if (ZDAStoredFiles::screenLog(log)) {
                self->submitLog(log);
            }
        }
        for (const auto& gz : compressed) {
            if (auto next = ZDAStoredFiles::screenCompressedLog(gz)) {
                // Screening may hand back a different file. A .gz continues at packaging, while
                // anything else is treated as a plain log and starts again at compression.
                if (next->pathExtension() == "gz") {
                    self->addOperations(self->operationsForCompressedLog(*next));
                } else {
                    self->submitLog(*next);
                }
            }
        }
        // Sound packages are gathered rather than uploaded at once. They go out only after the
        // uploader has tried to reconnect its background session.
        std::set<plat::URL> sound;
        for (const auto& package : packages) {
            if (auto next = ZDAStoredFiles::screenPackage(package)) {
                if (next->pathExtension() == "multipartmime") {
                    sound.insert(*next);
                } else {
                    self->submitLog(*next);
                }
            }
        }
        // From here on, installIDBecameKnown submits the kept logs itself instead of leaving them
        // to this block.
        self->existingFilesScreened_ = true;
        // With no uploader, the sound packages are not sent now and stay in the event folder.
        if (auto uploader = self->uploader()) {
            uploader->attemptToReconnectBackgroundSessionWithCompletionBlock(
                [weak, packages = std::move(sound)] {
                    if (auto again = weak.lock()) {
                        again->uploadMultipartFiles(packages);
                    }
                });
        }
    });
    eventQueue_->addOperation(cleanup);
}

// Dropping the call while the ID is unknown loses nothing. The log stays in the folder, and
// submitKeptLogs sends it once installIDBecameKnown runs.
void ZDADidivarController::submitLog(const plat::URL& log) {
    // A compressed log and a package carry the install ID they were made with; a log may name none yet.
    if (installIDFill_) {
        addOperations(operationsForUncompressedLog(log));
    }
}

void ZDADidivarController::submitKeptLogs() {
    // The current log may still be receiving events, so it is skipped. Every other .log in the
    // event folder that passes screening is submitted.
    const auto current = currentLogURL();
    for (const auto& log : ZDAFileUtils::filesWithExtension(
             "log", plat::URL::file(eventDirectoryForRootDirectory(rootDirectory_), true))) {
        if (log != current && ZDAStoredFiles::screenLog(log)) {
            submitLog(log);
        }
    }
}

// Queues an upload for every .multipartmime file now in the event folder. Each upload is cancelled
// at once if the settings are not valid.
void ZDADidivarController::uploadAllMultipartFiles() {
    uploadMultipartFiles(ZDAFileUtils::filesWithExtension(
        "multipartmime", plat::URL::file(eventDirectoryForRootDirectory(rootDirectory_), true)));
}

void ZDADidivarController::uploadMultipartFiles(const std::set<plat::URL>& urls) {
    for (const auto& url : urls) {
        // A URL that yields no boundary gets an empty one. The callers shown here pass only
        // .multipartmime files.
        eventQueue_->addOperation(uploadOperationForFileAtURL(url, boundaryFromURL(url).value_or("")));
    }
}

// Deletes every file in the event folder whatever its stage, the current log included. A failed
// removal is ignored.
void ZDADidivarController::removeAllLogs() {
    for (const auto& url :
         ZDAFileUtils::allFilesInDirectory(plat::URL::file(eventDirectoryForRootDirectory(rootDirectory_), true))) {
        (void)plat::FileManager::defaultManager().removeItem(url.path());
    }
}
