#include "kit_host/ZUVDownloadAndSaveSettingsOperation.hpp"

#include "kit_host/ZUVSettings.hpp"
#include "kit_host/ZUVUtilities.hpp"

#include "platform/foundation/Console.hpp"
#include "platform/foundation/DamagedFile.hpp"
#include "platform/foundation/FileError.hpp"
#include "platform/foundation/FileManager.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>

std::shared_ptr<ZUVDownloadAndSaveSettingsOperation> ZUVDownloadAndSaveSettingsOperation::initWithAPIKey(
    std::optional<std::string> APIKey, std::weak_ptr<ZUVDownloadAndSaveSettingsOperationDelegate> delegate,
    std::optional<plat::URL> settingsURL, std::optional<std::string> settingsDirectoryPath,
    std::optional<std::string> settingsFilePath, std::optional<std::string> installIdentifier,
    std::weak_ptr<ZUVNetworkClient> networkClient) {
    if (!APIKey)
        return nullptr;
    auto operation = std::make_shared<ZUVDownloadAndSaveSettingsOperation>(std::move(*APIKey));
    operation->delegate_ = std::move(delegate);
    operation->settingsURL_ = std::move(settingsURL);
    operation->settingsDirectoryPath_ = std::move(settingsDirectoryPath);
    operation->settingsFilePath_ = std::move(settingsFilePath);
    operation->installIdentifier_ = std::move(installIdentifier);
    operation->networkClient_ = std::move(networkClient);
    return operation;
}

ZUVDownloadAndSaveSettingsOperation::ZUVDownloadAndSaveSettingsOperation(std::string APIKey)
    : ZUVNetworkOperation(std::move(APIKey), "ZUVDownloadAndSaveSettingsOperation") {}

plat::URLRequest ZUVDownloadAndSaveSettingsOperation::settingsRequest() const {
    plat::URLRequest request = settingsURL_ ? mutableRequestWithDefaultHTTPHeaderFieldsAndTimeoutForURL(*settingsURL_)
                                            : plat::URLRequest();
    request.setHTTPMethod("GET");
    request.setValue("application/json", "Accept");
    request.setValue(installIdentifier_, "X-Vuzidorazav-Installation-ID");
    request.setValue(ZUVHardwareMachine(), "X-Vuzidorazav-Device-Model");
    request.setValue(ZUVOSBuildVersion(), "X-Vuzidorazav-OS-Build-Version");
    request.setValue(ZUVOSDisplayVersion(), "X-Vuzidorazav-OS-Display-Version");
    request.setValue(kAPIClientVersion, "X-Vuzidorazav-API-Client-Version");
    return request;
}

void ZUVDownloadAndSaveSettingsOperation::main() {
    auto client = networkClient_.lock();
    if (!client || !settingsURL_) {
        complete(plat::Error("ZUVNetworkError", -3));
        return;
    }
    auto self = std::static_pointer_cast<ZUVDownloadAndSaveSettingsOperation>(shared_from_this());
    client->startDownloadTaskWithRequest(
        settingsRequest(), kRetryLimit,
        [self](std::optional<plat::URL> location, std::shared_ptr<const plat::HTTPURLResponse>,
               std::optional<plat::Error> error) {
            if (!error && !location)
                error = plat::Error("ZUVNetworkError", -4);
            if (!error)
                error = self->saveDownloadedFile(*location);
            self->complete(std::move(error));
        });
}

namespace {

// Why a downloaded reply can hold no settings, or none when it can. Its size is checked before it is read: a
// reply of hundreds of megabytes is refused without taking the memory.
std::optional<plat::Error> unusableReply(const plat::URL& location) {
    struct stat st {};
    if (::stat(location.path().c_str(), &st) == 0 && static_cast<std::uint64_t>(st.st_size) > ZUVSettings::kMaximumSettingsBytes)
        return plat::Error::withDebugDescription("NSCocoaErrorDomain", 3840,
                                                 "The settings are larger than " +
                                                     std::to_string(ZUVSettings::kMaximumSettingsBytes) + " bytes.");
    auto bytes = plat::readData(location.path());
    if (!bytes)
        return bytes.error();
    std::string problem;
    if (ZUVSettings::settingsFromData(std::span<const uint8_t>(*bytes), problem))
        return std::nullopt;
    return plat::Error::withDebugDescription("NSCocoaErrorDomain", 3840, problem);
}

// The settings folder, made when missing. A file (a pipe, a link to no folder) in its place or in a parent's
// would fail every save for good: it is set aside first, with one line.
plat::Result<void> settingsFolder(const std::string& path) {
    return plat::makeStateFolder("[Zuvadu]", path, "making the folder again");
}

} // namespace

std::optional<plat::Error> ZUVDownloadAndSaveSettingsOperation::saveDownloadedFile(const plat::URL& location) const {
    auto& files = plat::FileManager::defaultManager();
    std::optional<plat::Error> failure;
    if (!settingsDirectoryPath_ || !settingsFilePath_) {
        failure = plat::Error::withDebugDescription("NSCocoaErrorDomain", 4,
                                                    "The bundle identifier names no settings folder.");
    } else if (auto unusable = unusableReply(location)) {
        // The last good settings stay: the reply is read before it could replace them.
        failure = std::move(unusable);
    } else if (auto made = settingsFolder(*settingsDirectoryPath_); !made) {
        failure = made.error();
    } else {
        // Into the folder first under another name, then over the settings file in one rename: the old
        // file stays whenever either step fails.
        const std::string staging = *settingsFilePath_ + ".download";
        (void)files.removeItem(staging);
        // A folder where the settings file belongs would refuse every rename, and the kits would never have
        // settings again: out of the way with it (a link or a pipe too), with one line.
        (void)plat::setAsideUnlessFile("[Zuvadu]", *settingsFilePath_);
        if (auto moved = files.moveItem(location.path(), staging); !moved) {
            failure = moved.error();
        } else if (std::rename(staging.c_str(), settingsFilePath_->c_str()) != 0) {
            failure = plat::fileError(plat::FileOperation::Modify, errno, staging);
            (void)files.removeItem(staging);
        }
    }
    if (failure)
        plat::NSLogText("[Zuvadu] Unable to complete settings download " + failure->description());
    return failure;
}

void ZUVDownloadAndSaveSettingsOperation::complete(std::optional<plat::Error> error) {
    {
        std::lock_guard lock(errorMutex_);
        error_ = error;
    }
    if (auto delegate = delegate_.lock())
        delegate->operationDidDownloadAndSaveSettingsWithError(*this, error);
    finishWithError(error);
}

std::optional<plat::Error> ZUVDownloadAndSaveSettingsOperation::error() const {
    std::lock_guard lock(errorMutex_);
    return error_;
}
