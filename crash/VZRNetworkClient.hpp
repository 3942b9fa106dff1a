#pragma once
// Carries packaged reports to the report endpoint: each upload task is named by the package's path relative
// to the report root, so a package never gets a second task while one lives; retryable failures start again
// after the server's delay; the server's chain is judged against the pinned roots unless the kit host runs in
// debug mode. An urgent upload without background support is sent synchronously instead.
//
// Background sessions exist only inside the process here: a background configuration is honoured while the
// process lives, but a task left by an earlier launch is never listed at the next one, so such a package is
// simply uploaded again.

#include "crash/VZRFileManager.hpp"

#include "kit_host/VZRURLSession.hpp"
#include "kit_host/ZUVCertificatePinner.hpp"

#include "platform/dispatch/OperationQueue.hpp"
#include "platform/foundation/Error.hpp"
#include "platform/net/URLRequest.hpp"

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

class VZRNetworkClient;

class VZRNetworkClientDelegate {
public:
    virtual ~VZRNetworkClientDelegate() = default;
    virtual bool networkClientCanUseBackgroundSessions(VZRNetworkClient& client) = 0;
    // The end of a package's upload: nil error on success.
    virtual void networkClientDidFinishUploadWithPath(VZRNetworkClient& client, const std::string& path,
                                                      const std::optional<plat::Error>& error) = 0;
};

inline constexpr const char* kVZRNetworkErrorDomain = "VZRNetworkError";
inline constexpr const char* kVZRBackgroundSessionIdentifier = "com.ruzovid.vuzidorazav.ios.crash.background-session";

class VZRNetworkClient : public std::enable_shared_from_this<VZRNetworkClient> {
public:
    VZRNetworkClient(std::shared_ptr<plat::OperationQueue> queue, std::shared_ptr<VZRFileManager> fileManager,
                     std::weak_ptr<VZRNetworkClientDelegate> delegate);
    static std::shared_ptr<VZRNetworkClient> initWithQueue(std::shared_ptr<plat::OperationQueue> queue,
                                                           std::shared_ptr<VZRFileManager> fileManager,
                                                           std::weak_ptr<VZRNetworkClientDelegate> delegate);

    const std::shared_ptr<plat::OperationQueue>& operationQueue() const { return operationQueue_; }
    const std::shared_ptr<VZRFileManager>& fileManager() const { return fileManager_; }
    const ZUVCertificatePinner& certPinner() const { return certPinner_; }
    bool canUseBackgroundSession() const { return canUseBackgroundSession_; }
    bool supportsBackgroundRequests() const;
    static bool NSURLSessionAvailable();

    // Only when no upload of this package is on its way already (asked for earlier in this launch and its
    // outcome not yet with the delegate), and, when not immediately, no task of the session carries it.
    // Immediately: at once, synchronously without background support.
    void startUploadRequest(const plat::URLRequest& request, const std::string& filePath, bool immediately);
    void attemptToReconnectBackgroundSessionWithCompletionBlock(std::function<void()> block);

    std::string rootPath() const { return fileManager_->rootPath(); }
    // None, with an SDK log warning, for a path outside the root.
    std::optional<std::string> relativeTaskPathForAbsolutePath(const std::string& path) const;
    std::string absolutePathForRelativeTaskPath(const std::string& path) const;

    // Made once, on first use; none when it cannot be made.
    VZRSessionPtr session();

    // The session's callbacks (on the operation queue).
    void didCompleteWithError(const VZRSessionTaskPtr& task, const std::optional<plat::Error>& error);
    void didReceiveChallenge(const plat::URLAuthenticationChallenge& challenge,
                             VZRSessionDelegate::ChallengeCompletion completion);
    void didBecomeInvalidWithError(const std::optional<plat::Error>& error);
    void didFinishEventsForBackgroundURLSession();

    std::function<void()> backgroundCompletionHandler;

    // Internal steps, public for tests.
    void startImmediateUploadRequest(const plat::URLRequest& request, const std::string& filePath);
    void startNewUploadRequest(const plat::URLRequest& request, const std::string& filePath);
    void checkForExistingTaskMatchingDescription(const std::string& description, std::function<void(bool)> block);
    // After the server's delay, but never sooner than kMinimumRestartDelay.
    void restartTask(const VZRSessionTaskPtr& task);
    static constexpr double kMinimumRestartDelay = 2.0;
    // Restarts of one package's upload in one launch; a retryable failure after them is final.
    static constexpr int kMaxRestartsPerPackage = 3;
    // Whether an upload asked for is still on its way: from the ask, urgent or not, to its outcome with the
    // delegate (or, for a synchronous send, to its end), and not only waiting out the server's delay before
    // its restart. A package nobody asked to send (submission switched off, a request that could not be made,
    // a synchronous send that failed) is not.
    bool hasUploadsOnTheirWay();
    void handleTaskDescription(const std::string& description, const std::optional<plat::Error>& error);

private:
    // The ask of an upload through the session: its task description, once it is on its way; none when it was
    // refused (told to the delegate) or is on its way already (skipped).
    std::optional<std::string> takeUpload(const std::string& filePath);
    void skippedUpload();
    // The urgent upload without background support, over a synchronous URL connection on the calling thread.
    void sendSynchronously(const plat::URLRequest& request, const std::string& filePath);
    bool takeRestart(const std::string& description);
    // A package's upload from its first ask to its outcome with the delegate (restarts included): a second
    // ask meanwhile is skipped. The session's task list alone cannot tell, as two asks may both look at it
    // before either task is made, and a finished task leaves it before its outcome is handled.
    bool beginUpload(const std::string& filePath);
    void endUpload(const std::string& filePath);
    void reportToDelegate(const std::string& path, const std::optional<plat::Error>& error);
    // The pinner's last verdict per host. A transfer it cancelled would be cancelled again on every restart,
    // so its end is final: the package stays for a later launch instead of being retried for ever.
    void noteTrustVerdict(const std::string& host, bool refused);
    bool trustRefusedFor(const plat::URLRequest& request);
    bool refusedByPinner(const VZRSessionTaskPtr& task, const std::optional<plat::Error>& error);

    std::shared_ptr<plat::OperationQueue> operationQueue_;
    std::shared_ptr<VZRFileManager> fileManager_;
    std::weak_ptr<VZRNetworkClientDelegate> delegate_;
    ZUVCertificatePinner certPinner_;
    bool canUseBackgroundSession_ = false;
    std::mutex restartsMutex_;
    std::map<std::string, int> restarts_;
    std::set<std::string> waitingToRestart_;
    std::set<std::string> uploading_; // under restartsMutex_
    std::mutex sessionMutex_;
    bool sessionMade_ = false;
    VZRSessionPtr session_;
    std::mutex trustMutex_;
    std::set<std::string> refusedHosts_;
};
