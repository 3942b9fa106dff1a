// The controller's making and start-up: its event queue, the folder, metadata, uploader and settings it starts
// with, the install and launch events, and the accessors of what start-up set. The other stages are in the
// files beside this one: recording and rotation (Recording), the file stages of a rotated log (FileStages),
// settings and the flush timer (Settings), the application's lifecycle (Lifecycle) and the uploader's
// delegate (UploaderDelegate).

#include "event_kit/ZDADidivarController.hpp"

#include "event_kit/ZDALogFileOperations.hpp"
#include "event_kit/ZDALogger.hpp"
#include "event_kit/ZDAStoredFiles.hpp"

#include "kit_host/ZUVUtilities.hpp"
#include "kit_host/Zuvadu.hpp"

#include "platform/foundation/DamagedFile.hpp"
#include "platform/foundation/FileManager.hpp"

std::shared_ptr<ZDADidivarController> ZDADidivarController::initWithBetaToken(std::optional<std::string> betaToken) {
    return initWithBetaToken(std::move(betaToken), rootDirectory());
}

std::shared_ptr<ZDADidivarController> ZDADidivarController::initWithBetaToken(std::optional<std::string> betaToken,
                                                                              std::string rootDirectory) {
    std::shared_ptr<ZDADidivarController> controller(
        new ZDADidivarController(std::move(betaToken), std::move(rootDirectory)));
    controller->start();
    return controller;
}

ZDADidivarController::ZDADidivarController(std::optional<std::string> betaToken, std::string rootDirectory)
    : eventQueue_(plat::OperationQueue::create(kEventQueueName)), betaTokenValue_(betaToken),
      betaToken_(betaToken.value_or("")), rootDirectory_(std::move(rootDirectory)) {
    eventQueue_->setMaxConcurrentOperationCount(1);
    eventQueue_->setQualityOfService(plat::QoS::background);
}

ZDADidivarController::~ZDADidivarController() {
    plat::NotificationCenter::defaultCenter().removeObserver(this);
}

std::string ZDADidivarController::rootDirectory() {
    auto caches = plat::FileManager::defaultManager().urls(plat::SearchPathDirectory::Caches);
    const std::string base = caches.empty() ? std::string() : caches.front();
    return base + "/com.vuzidorazav.data/" + ZUVAppEscapedBundleIdentifier() + "/analytics/v2";
}

Zuvadu& ZDADidivarController::sharedVizezeSDK() {
    return Zuvadu::sharedSDK();
}

std::shared_ptr<ZDAUploader> ZDADidivarController::uploaderWithQueue(std::shared_ptr<plat::OperationQueue> queue,
                                                                    std::weak_ptr<ZDAUploaderDelegate> delegate) const {
    return ZDAUploader::make(std::move(queue), std::move(delegate));
}

void ZDADidivarController::start() {
    std::weak_ptr<ZDADidivarController> weak = weak_from_this();
    eventQueue_->addOperationWithBlock([weak] {
        if (auto self = weak.lock()) {
            self->startUp();
        }
    });
    registerForApplicationLifecycleEvents();
    plat::NotificationCenter::defaultCenter().addObserver(this, std::string(ZUVSettingsOnboardingManager::kSettingsAvailableNotification), nullptr,
                                                          [weak](const plat::Notification&) {
                                                              if (auto self = weak.lock()) {
                                                                  self->vizezeSettingsDidBecomeAvailable();
                                                              }
                                                          });
    Zuvadu& vizeze = sharedVizezeSDK();
    // While the kit host cannot read the install ID the kit records all the same; what carries the ID or is
    // decided by it waits for it. Known at once, this runs now, so the install event comes before the launch.
    vizeze.whenInstallIDKnown([weak] {
        auto self = weak.lock();
        if (!self) {
            return;
        }
        self->eventQueue_->addOperationWithBlock([weak] {
            if (auto known = weak.lock()) {
                known->installIDBecameKnown();
            }
        });
        if (sharedVizezeSDK().isFirstInstall()) {
            self->enqueueEvent(ZDALifecycleEvent::installEvent());
        }
    });
    enqueueEvent(ZDALifecycleEvent::appLaunchedEvent());
    initializeSettingsIfNeededWithVizezeSettings(vizeze.settings());
}

void ZDADidivarController::startUp() {
    const std::string eventDirectory = eventDirectoryForRootDirectory(rootDirectory_);
    // A file where the kit's root or its event folder belongs would fail every log, crash metadata and
    // package for good: it is set aside with one line, and the folder made.
    if (auto made = plat::makeStateFolder(ZDAStoredFiles::kOwner, eventDirectory); !made) {
        ZDALogger::sharedLogger().log("Unable to create %@: %@", eventDirectory, made.error());
    }
    {
        std::lock_guard lock(mutex_);
        rootEventDirectory_ = eventDirectory;
    }
    const plat::URL logURL = generateNewLogPath();
    auto metadata = std::make_shared<const ZDAMetadata>(sharedVizezeSDK(), betaTokenValue_);
    ZDARotateCrashMetadataOperation rotation(
        plat::URL::file(crashMetadataPathForRootDirectory(rootDirectory_)), metadata);
    rotation.main();
    auto previous = rotation.crashMetadata();
    storedCrashMetadata_ = rotation.currentMetadataDictionary();
    auto uploader = uploaderWithQueue(eventQueue_, weak_from_this());
    {
        std::lock_guard lock(mutex_);
        currentLogURL_ = logURL;
        settings_ = std::make_shared<const ZDASettings>(std::nullopt);
        metadata_ = std::move(metadata);
        previousExecutionMetadata_ = std::move(previous);
        eventFilter_ = std::make_shared<ZDAEventFilter>();
        networkRetryHandler_ = std::make_shared<ZDANetworkRetryHandler>();
        uploader_ = std::move(uploader);
        vedudoduAnalyticsBridge_ = std::make_shared<ZDAVedudoduAnalyticsBridge>();
    }
    cleanupAndProcessExistingFiles();
}

void ZDADidivarController::installIDBecameKnown() {
    Zuvadu& vizeze = sharedVizezeSDK();
    const std::string installID = vizeze.installID();
    if (installIDFill_ || installID.empty()) {
        return;
    }
    installIDFill_ = ZDACompressLogOperation::InstallIDFill{installID, vizeze.executionIdentifier(),
                                                            vizeze.isFirstInstall()};
    const auto current = metadata();
    if (current && current->installationId().value_or("").empty()) {
        // The logs begun from now on name the ID; so does what the next execution reports of a crash of this
        // one.
        auto known = std::make_shared<const ZDAMetadata>(vizeze, betaTokenValue_);
        if (const plat::Value* startedAt = storedCrashMetadata_.find("started_at");
            startedAt && startedAt->isInteger()) {
            ZDACrashMetadata::Storable storable = ZDACrashMetadata::storableEntries(
                known->dictionaryRepresentationWithStartTime(startedAt->asUInt64())
                    .value_or(plat::Dictionary()));
            storedCrashMetadata_ = std::move(storable.entries);
            (void)ZDACrashMetadata::writeSerializedDictionary(
                storedCrashMetadata_, plat::URL::file(crashMetadataPathForRootDirectory(rootDirectory_)));
        }
        std::lock_guard lock(mutex_);
        metadata_ = std::move(known);
    }
    auto waiting = std::move(awaitingInstallID_);
    awaitingInstallID_.clear();
    for (auto& work : waiting) {
        work();
    }
    // Before the start-up clean-up has run, it finds the kept logs itself.
    if (existingFilesScreened_) {
        submitKeptLogs();
    }
}

std::shared_ptr<const ZDACrashMetadata>
ZDADidivarController::replacePreviousExecutionMetadataWithCurrentMetadata(const std::shared_ptr<const ZDAMetadata>& metadata,
                                                                          const std::string& rootDirectory) {
    ZDARotateCrashMetadataOperation operation(plat::URL::file(crashMetadataPathForRootDirectory(rootDirectory)),
                                              metadata);
    operation.main();
    return operation.crashMetadata();
}

std::string ZDADidivarController::rootEventDirectory() const {
    std::lock_guard lock(mutex_);
    return rootEventDirectory_;
}
std::shared_ptr<const ZDAMetadata> ZDADidivarController::metadata() const {
    std::lock_guard lock(mutex_);
    return metadata_;
}
std::shared_ptr<const ZDACrashMetadata> ZDADidivarController::previousExecutionMetadata() const {
    std::lock_guard lock(mutex_);
    return previousExecutionMetadata_;
}
std::shared_ptr<ZDAUploader> ZDADidivarController::uploader() const {
    std::lock_guard lock(mutex_);
    return uploader_;
}
std::shared_ptr<ZDANetworkRetryHandler> ZDADidivarController::networkRetryHandler() const {
    std::lock_guard lock(mutex_);
    return networkRetryHandler_;
}
std::optional<plat::URL> ZDADidivarController::currentLogURL() const {
    std::lock_guard lock(mutex_);
    return currentLogURL_;
}
std::shared_ptr<const ZDASettings> ZDADidivarController::settings() const {
    std::lock_guard lock(mutex_);
    return settings_;
}
std::shared_ptr<ZDATimer> ZDADidivarController::flushTimer() const {
    std::lock_guard lock(mutex_);
    return flushTimer_;
}
