#include "crash/VZRReportsController.hpp"

#include "crash/VZRDCRAnalytics.hpp"
#include "crash/VZRPackageReportOperation.hpp"
#include "crash/VZRProcessReportOperation.hpp"
#include "crash/VZRSymbolResolver.hpp"

#include "crash/capture/VZRApplication.hpp"
#include "crash/capture/VZRVersion.hpp"

#include "kit_host/ZUVMultipartMimeStreamEncoder.hpp"
#include "kit_host/ZUVURLBuilder.hpp"
#include "kit_host/Zuvadu.hpp"

#include "deployment/Deployment.hpp"
#include "platform/foundation/Console.hpp"
#include "platform/foundation/Locale.hpp"
#include "platform/foundation/String.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

// No sudden or automatic termination while a report is processed.
constexpr uint64_t kReportsActivityOptions = 0xC000;

bool reportsDebug() {
    return Zuvadu::sharedSDK().debug();
}

void reportsLog(const std::string& text) {
    plat::NSLogText("[Vuzidorazav:Crash:Reports] " + text);
}

} // namespace

VZRReportsController::VZRReportsController(std::shared_ptr<plat::OperationQueue> queue,
                                           std::weak_ptr<VZRReportsControllerDelegate> delegate,
                                           std::shared_ptr<VZRNetworkClient> client,
                                           std::shared_ptr<VZRFileManager> fileManager)
    : operationQueue_(std::move(queue)), delegate_(std::move(delegate)), networkClient_(std::move(client)),
      fileManager_(std::move(fileManager)) {}

VZRSettings VZRReportsController::settings() {
    if (auto delegate = delegate_.lock())
        return delegate->settingsForReportsController(*this);
    return VZRSettings(std::nullopt);
}

std::string VZRReportsController::appBundleIdentifier() {
    auto delegate = delegate_.lock();
    return delegate ? delegate->bundleIdentifierForReportsController(*this) : std::string();
}

std::string VZRReportsController::APIKey() {
    auto delegate = delegate_.lock();
    return delegate ? delegate->APIKeyForReportsController(*this) : std::string();
}

std::string VZRReportsController::reportEndpoint() {
    return settings().reportsEndpoint();
}

std::optional<plat::URL> VZRReportsController::reportURL() {
    auto builder = ZUVURLBuilder::URLWithBase(reportEndpoint());
    builder->appendComponent("/sdk-api/v1/platforms/");
    builder->appendComponent("ios");
    builder->appendComponent("/apps/");
    // Escaped: an identifier holding "/", "?" or "#" must stay one path segment.
    builder->escapeAndAppendComponent(appBundleIdentifier());
    builder->appendComponent("/reports");
    return builder->URL();
}

bool VZRReportsController::submissionEnabled() {
    return settings().shouldSubmitReports();
}

bool VZRReportsController::packagingEnabled() {
    return settings().shouldPackageReports();
}

std::string VZRReportsController::localeIdentifier() {
    return plat::Locale::current().identifier();
}

plat::URLRequest VZRReportsController::mutableRequestWithURL(const plat::URL& url, double timeout) {
    return requestWithURL(url, timeout, APIKey());
}

plat::URLRequest VZRReportsController::requestWithURL(const plat::URL& url, double timeout, const std::string& apiKey) {
    plat::URLRequest request(url, plat::URLRequestCachePolicy::reloadIgnoringLocalCacheData, timeout);
    const std::string locale = localeIdentifier();
    request.setValue(kVZRGenerator, "User-Agent");
    request.setValue("application/json", "Accept");
    request.setValue("utf-8", "Accept-Charset");
    request.setValue(locale, "Accept-Language");
    request.setValue(locale, "Content-Language");
    request.setValue(std::string(deployment::kKitDeveloperToken), "X-Vuzidorazav-Developer-Token");
    request.setValue("com.ruzovid.vuzidorazav.ios", "X-Vuzidorazav-API-Client-Id");
    request.setValue(kVZRDisplayVersion, "X-Vuzidorazav-API-Client-Display-Version");
    request.setValue(kVZRBuildVersion, "X-Vuzidorazav-API-Client-Build-Version");
    request.setValue(apiKey, "X-Vuzidorazav-API-Key");
    return request;
}

bool VZRReportsController::fillInRequest(plat::URLRequest& request, const std::string& path) {
    const std::string boundary = plat::String::deletingPathExtension(plat::String::lastPathComponent(path));
    request.setValue(ZUVMultipartMimeStreamEncoder::contentTypeHTTPHeaderValueWithBoundary(boundary), "Content-Type");
    const auto size = fileManager_->fileSizeAtPath(path);
    if (!size) {
        reportsLog("Could not determine size of multipart mime file");
        return false;
    }
    request.setValue(std::to_string(*size), "Content-Length");
    return true;
}

bool VZRReportsController::prepareAndSubmitReport(const std::shared_ptr<VZRInternalReport>& report, bool asUrgent,
                                                  bool withProcessing) {
    if (!report)
        return false;
    bool result = false;
    VZRApplicationActivity(kReportsActivityOptions, "Vuzidorazav Crash Report Processing", [&] {
        if (withProcessing) {
            if (!fileManager_->moveItemAtPath(report->path(), fileManager_->processingPath())) {
                reportsLog("Unable to move report for processing");
                return;
            }
            report->setPath(plat::String::appendingPathComponent(fileManager_->processingPath(), report->directoryName()));
            VZRProcessReportOperation::initWithReport(report, std::make_shared<VZRSymbolResolver>())->start();
        }
        if (!packagingEnabled()) {
            reportsLog("Report packaging disabled");
            return;
        }
        bool noteUnreadable = false;
        if (const auto earlier = VZRPackageReportOperation::packageOfReportAtPath(
                report->path(), fileManager_->preparedPath(), &noteUnreadable)) {
            if (const auto finished = finishEarlierPackaging(*report, *earlier, asUrgent)) {
                result = *finished;
                return;
            }
        }
        if (noteUnreadable) {
            // Packaged already or not: packaging it now could send it twice, so it waits for a later attempt.
            reportsLog("Unable to read the package note of report with id '" + report->identifier() +
                       "' now; keeping the report");
            return;
        }
        auto packaging = VZRPackageReportOperation::initWithReport(report, fileManager_);
        if (auto delegate = delegate_.lock())
            packaging->setInstallID(delegate->installIDForReportsController(*this));
        packaging->start();
        if (!packaging->finalPath()) {
            reportsLog("Unable to package report");
            return;
        }
        const auto crashedOn = report->crashedOnDate();
        const bool isCrash = report->isCrash();
        if (!removeReportDirectory(report->path()))
            reportsLog("Unable to remove a processing item");
        reportsLog("Packaged report with id '" + report->identifier() + "' for submission");
        result = uploadPackagedReportAtPath(*packaging->finalPath(), asUrgent);
        if (result && isCrash)
            VZRDCRAnalytics::logCrashWithTimeStamp(crashedOn ? crashedOn->timeIntervalSince1970() : 0,
                                                   settings().vedudoduVuzidorazavEnabled());
    });
    return result;
}

bool VZRReportsController::uploadPackagedReportAtPath(const std::string& path, bool asUrgent) {
    if (!submissionEnabled()) {
        reportsLog("Submission disabled");
        return false;
    }
    if (reportsDebug())
        reportsLog(std::string("Submitting report") + (asUrgent ? " as urgent" : ""));
    return submitPackageMultipartMimeAtPath(path, asUrgent);
}

bool VZRReportsController::submitPackageMultipartMimeAtPath(const std::string& path, bool synchronously) {
    if (reportsDebug())
        reportsLog(std::string("Submitting ") + (synchronously ? "sync" : "async") + " " + path);
    const uint64_t size = fileManager_->fileSizeAtPath(path).value_or(0);
    if (size == 0) {
        if (reportsDebug())
            reportsLog("Already-submitted report being ignored");
        return false;
    }
    const double timeout = synchronously && !networkClient_->supportsBackgroundRequests() ? 2.0 : 10.0;
    const auto url = reportURL();
    if (!url)
        return false;
    plat::URLRequest request = mutableRequestWithURL(*url, timeout);
    request.setHTTPMethod("POST");
    if (!fillInRequest(request, path))
        return false;
    networkClient_->startUploadRequest(request, path, synchronously);
    return true;
}

void VZRReportsController::reportUploadAtPathCompletedWithError(const std::string& path,
                                                                const std::optional<plat::Error>& error) {
    if (reportsDebug())
        reportsLog("completed submission of " + path);
    if (!error)
        cleanUpSubmittedReportAtPath(path);
    if (auto delegate = delegate_.lock())
        delegate->reportsControllerDidCompletePackageSubmission(*this, path, error);
}

bool VZRReportsController::cleanUpSubmittedReportAtPath(const std::string& path) {
    if (!fileManager_->removeItemAtPath(path)) {
        reportsLog("Unable to remove packaged submission");
        return false;
    }
    return true;
}

std::optional<bool>
VZRReportsController::finishEarlierPackaging(const VZRInternalReport& report,
                                             const VZRPackageReportOperation::PackagedReport& earlier,
                                             bool asUrgent) {
    // An attempt that ended between packaging and the removal of the report directory. Its package is
    // complete: placed already (the prepared stage's own sweep at launch sends it), still under its hidden
    // name (placed and sent here), or gone (sent already). The report is never packaged a second time, unless
    // that package was damaged since: then it goes, and the report, still whole in its directory, is packaged
    // again.
    auto& files = fileManager_->underlyingFileManager();
    for (const std::string& path : {earlier.packagePath, earlier.partialPath}) {
        struct stat st {};
        if (::lstat(path.c_str(), &st) != 0)
            continue;
        bool unreadable = false;
        if (const auto damage = VZRPackageReportOperation::damageOfPackageAtPath(path, &unreadable)) {
            VZRFileManager::removeDamagedItem(path, "package", *damage);
            fileManager_->removeItemAtPath(
                report.pathForContentFile(VZRPackageReportOperation::kPackageNoteName));
            return std::nullopt;
        }
        if (unreadable) {
            reportsLog("Unable to read the package of report with id '" + report.identifier() +
                       "' now; keeping the report");
            return false;
        }
        break;
    }
    bool placedHere = false;
    if (!files.fileExists(earlier.packagePath) && files.fileExists(earlier.partialPath)) {
        placedHere = VZRPackageReportOperation::placePackage(earlier.partialPath, earlier.packagePath);
        const int error = errno;
        if (!placedHere) {
            // The report directory, with its note, is what keeps the hidden package from the sweep: without
            // it the package would be taken for a leftover and the report never sent. Both stay for a later
            // try.
            reportsLog("Unable to place the package of report with id '" + report.identifier() + "' (" +
                       std::strerror(error) + "); keeping the report");
            return false;
        }
    }
    if (!removeReportDirectory(report.path()))
        reportsLog("Unable to remove a processing item");
    reportsLog("Report with id '" + report.identifier() + "' was packaged before");
    return placedHere && uploadPackagedReportAtPath(earlier.packagePath, asUrgent);
}

bool VZRReportsController::removeReportDirectory(const std::string& path) {
    // Hidden first, in one rename, so that a removal cut short never leaves a part of the report behind to be
    // packaged again; the launch sweep takes what is left of a hidden directory.
    const std::string hidden = plat::String::appendingPathComponent(plat::String::deletingLastPathComponent(path),
                                                                    "." + plat::String::lastPathComponent(path));
    if (::rename(path.c_str(), hidden.c_str()) != 0)
        return fileManager_->removeItemAtPath(path);
    VZRPackageReportOperation::moment("hidden");
    const bool removed = fileManager_->removeItemAtPath(hidden);
    VZRPackageReportOperation::moment("removed");
    return removed;
}

void VZRReportsController::sweepLeftovers() {
    // Hidden entries of the two stages are what an attempt cut short left: partial packages and report
    // directories whose removal had begun. Called once packaged reports found at launch were finished. A
    // partial package that a report still in "processing" notes is complete and waits to be placed: it stays
    // (packaging switched off keeps that report from being finished in this launch), or the report would be
    // taken for sent at the next launch.
    auto& files = fileManager_->underlyingFileManager();
    bool everyNoteRead = true;
    bool reportsListed = false;
    const std::set<std::string> noted = VZRPackageReportOperation::notedPartialPackages(
        fileManager_->contentsOfDirectory(fileManager_->processingPath(), &reportsListed),
        fileManager_->preparedPath(), &everyNoteRead);
    for (const std::string& stage : {fileManager_->processingPath(), fileManager_->preparedPath()}) {
        // A note that could not be read now, or a report that could not be listed, may name a hidden package
        // there: none of them is taken this time.
        if ((!everyNoteRead || !reportsListed) && stage == fileManager_->preparedPath())
            continue;
        auto names = files.contentsOfDirectory(stage);
        if (!names)
            continue;
        for (const std::string& name : names.value()) {
            if (name.empty() || name[0] != '.' || noted.contains(plat::String::appendingPathComponent(stage, name)))
                continue;
            reportsLog("Removing the leftover " + name);
            fileManager_->removeItemAtPath(plat::String::appendingPathComponent(stage, name));
        }
    }
}
