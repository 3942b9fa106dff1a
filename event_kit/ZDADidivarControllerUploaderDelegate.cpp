// The uploader's delegate, on the event queue: where a package lies, its removal once its upload ended, the
// retry decision and server trust, both through the network retry handler.

#include "event_kit/ZDADidivarController.hpp"

#include "event_kit/ZDALogger.hpp"

#include "platform/foundation/FileManager.hpp"

// Builds the package's path from the event directory under rootDirectory_, the unique name and the
// ".multipartmime" extension. The uploader argument is unnamed and plays no part, so the same name
// always gives the same path: "abc" becomes "<event directory>/abc.multipartmime".
std::string ZDADidivarController::filePathForUniqueName(ZDAUploader&, const std::string& uniqueName) {
    return eventDirectoryForRootDirectory(rootDirectory_) + "/" + uniqueName + ".multipartmime";
}

// The package file is removed whether the upload succeeded or failed; an error is only logged, so
// nothing here keeps a failed package on disk for another try.
void ZDADidivarController::didFinishUploadWithUniqueName(ZDAUploader& uploader, const std::string& uniqueName,
                                                         const std::optional<plat::Error>& error) {
    ZDALogger& logger = ZDALogger::sharedLogger();
    if (error) {
        logger.log("Failed to upload '%@': %@", uniqueName, *error);
    }
    logger.log("Finished transmission of '%@'.", uniqueName);
    // An empty name is skipped, since it would turn the event directory plus the bare extension
    // into a path to remove. The removal's result is ignored.
    if (!uniqueName.empty()) {
        (void)plat::FileManager::defaultManager().removeItem(filePathForUniqueName(uploader, uniqueName));
    }
}

void ZDADidivarController::completedRequest(ZDAUploader&, const plat::URLRequest& request,
                                            const plat::HTTPURLResponse* response, const std::string& uniqueName,
                                            const std::optional<plat::Error>& error, RetryCompletion completionHandler) {
    // Without a retry handler, the request is never retried and its own error is handed back
    // unchanged.
    auto handler = networkRetryHandler();
    if (!handler) {
        completionHandler(false, error);
        return;
    }
    // The handler decides. Its wrapper logs the original transfer error and any scheduled retry,
    // then passes on the handler's decision and the handler's error, not the original one.
    handler->handleCompletedRequest(
        request, response, uniqueName, error,
        [uniqueName, error, completionHandler = std::move(completionHandler)](bool retry,
                                                                            const std::optional<plat::Error>& handlerError) {
            ZDALogger& logger = ZDALogger::sharedLogger();
            if (error) {
                logger.log("Error transmitting '%@': %@", uniqueName, *error);
            }
            if (retry) {
                logger.log("Scheduling retry for '%@'.", uniqueName);
            }
            completionHandler(retry, handlerError);
        });
}

void ZDADidivarController::didReceiveChallenge(ZDAUploader&, VZRSession& session,
                                               const plat::URLAuthenticationChallenge& challenge,
                                               VZRSessionDelegate::ChallengeCompletion completion) {
    // Without a retry handler, the challenge gets the platform's default handling with no
    // credential. Otherwise the handler answers through the same completion.
    auto handler = networkRetryHandler();
    if (!handler) {
        completion(plat::URLSessionAuthChallengeDisposition::performDefaultHandling, std::nullopt);
        return;
    }
    handler->handleChallenge(challenge, session, completion);
}
