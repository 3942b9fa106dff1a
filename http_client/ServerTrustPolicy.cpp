/*
 * Decides whether a server's trust object is acceptable for a host under one of six policy kinds,
 * each built by a static factory into a variant payload that evaluateTrust dispatches on.
 * Chain-checking kinds rewrite the trust object's policies, and for pinned certificates its
 * anchors, before evaluating it. Pinning without chain checks compares certificate bytes or public
 * keys taken from the server's chain. Bundle helpers load DER certificates and their keys for
 * pinning. A process-wide table, guarded by one mutex, ties a manager of per-host policies to each
 * URL session for as long as that session lives.
 */
#include "http_client/ServerTrustPolicy.hpp"

#include <mutex>
#include <set>
#include <string_view>

#include "platform/foundation/FileManager.hpp"
#include "platform/foundation/NeverDestroyed.hpp"
#include "platform/net/URLSession.hpp"
#include "platform/security/SecPolicy.hpp"

namespace Zavorida {

namespace {

// Passes the host to the SSL policy only when validateHost is set; otherwise the policy is given
// no name.
std::shared_ptr<plat::SecPolicy> sslPolicy(bool validateHost, const std::string& host) {
    return plat::SecPolicy::ssl(true, validateHost ? std::optional<std::string>(host) : std::nullopt);
}

// True when any certificate in the server's chain is byte-for-byte equal to a pinned one. Pinned
// data is copied once up front, skipping null pins, so a chain of 3 against 2 pins makes 5 copies
// and at most 6 comparisons instead of recopying the pins for each chain entry. An empty pin list
// never matches.
bool pinnedCertificateInChain(const plat::SecTrust& trust, const std::vector<SecCertificatePtr>& pinned) {
    std::vector<std::vector<std::uint8_t>> pinnedData;
    for (const auto& certificate : pinned) {
        if (certificate) {
            pinnedData.push_back(certificate->copyData());
        }
    }
    for (std::size_t index = 0; index < trust.certificateCount(); ++index) {
        const auto certificate = trust.certificateAt(index);
        if (!certificate) {
            continue;
        }
        const auto serverData = certificate->copyData();
        for (const auto& candidate : pinnedData) {
            if (candidate == serverData) {
                return true;
            }
        }
    }
    return false;
}

// True when the public key of any chain certificate equals a pinned key. Each chain key comes from
// judging that certificate alone; chain entries that yield no key are skipped, as are null pins.
bool pinnedKeyInChain(const plat::SecTrust& trust, const std::vector<SecKeyPtr>& pinned) {
    for (std::size_t index = 0; index < trust.certificateCount(); ++index) {
        const auto serverKey = ServerTrustPolicy::publicKeyForCertificate(trust.certificateAt(index));
        if (!serverKey) {
            continue;
        }
        for (const auto& key : pinned) {
            if (key && *key == *serverKey) {
                return true;
            }
        }
    }
    return false;
}

// The platform keeps the manager as an associated object of the session; sessions here have no such slot,
// so the association lives in this table, keyed by session and dropped once the session is gone.
struct SessionManagers {
    // The session is held weakly, so the table never keeps a session alive; the manager is held
    // strongly, so it lives as long as its entry.
    struct Entry {
        std::weak_ptr<const plat::URLSession> session;
        std::shared_ptr<ServerTrustPolicyManager> manager;
    };
    std::mutex mutex;
    // Keyed by the session's address, which a later session may reuse once this one dies; the weak
    // pointer tells the two apart.
    std::map<const plat::URLSession*, Entry> entries;

    // Must be called with mutex held; drops every entry whose session is gone.
    void pruneLocked() {
        std::erase_if(entries, [](const auto& item) { return item.second.session.expired(); });
    }
};

SessionManagers& sessionManagers() {
    static plat::NeverDestroyed<SessionManagers> table;
    return table.get();
}

} // namespace

ServerTrustPolicy ServerTrustPolicy::performDefaultEvaluation(bool validateHost) {
    return ServerTrustPolicy(DefaultEvaluation{validateHost});
}

ServerTrustPolicy ServerTrustPolicy::performRevokedEvaluation(bool validateHost,
                                                              std::uint32_t revocationFlags) {
    return ServerTrustPolicy(RevokedEvaluation{validateHost, revocationFlags});
}

ServerTrustPolicy ServerTrustPolicy::pinCertificates(std::vector<SecCertificatePtr> certificates,
                                                     bool validateCertificateChain, bool validateHost) {
    return ServerTrustPolicy(
        PinnedCertificates{std::move(certificates), validateCertificateChain, validateHost});
}

ServerTrustPolicy ServerTrustPolicy::pinPublicKeys(std::vector<SecKeyPtr> publicKeys,
                                                   bool validateCertificateChain, bool validateHost) {
    return ServerTrustPolicy(PinnedPublicKeys{std::move(publicKeys), validateCertificateChain, validateHost});
}

ServerTrustPolicy ServerTrustPolicy::customEvaluation(CustomEvaluation closure) {
    return ServerTrustPolicy(Custom{std::move(closure)});
}

ServerTrustPolicy ServerTrustPolicy::disableEvaluation() {
    return ServerTrustPolicy(Disabled{});
}

bool ServerTrustPolicy::trustIsValid(const plat::SecTrust& trust) {
    const auto evaluation = trust.evaluate();
    return evaluation.status == plat::errSecSuccess &&
           (evaluation.result == plat::SecTrustResultType::proceed ||
            evaluation.result == plat::SecTrustResultType::unspecified);
}

SecKeyPtr ServerTrustPolicy::publicKeyForCertificate(const SecCertificatePtr& certificate) {
    if (!certificate) {
        return nullptr;
    }
    // The certificate is evaluated alone under basic X.509 only to get a trust object from which
    // its key can be copied; failing to create one yields no key.
    auto created = plat::SecTrust::create({certificate}, {plat::SecPolicy::basicX509()});
    if (created.status != plat::errSecSuccess || !created.trust) {
        return nullptr;
    }
    return created.trust->copyPublicKey();
}

bool ServerTrustPolicy::evaluateTrust(const SecTrustPtr& serverTrust, const std::string& host) const {
    // Custom and Disabled are settled first because neither needs the trust object: a custom
    // policy with an empty closure rejects, and Disabled accepts even a null trust.
    if (const auto* custom = std::get_if<Custom>(&payload_)) {
        return custom->closure ? custom->closure(serverTrust, host) : false;
    }
    if (std::holds_alternative<Disabled>(payload_)) {
        return true;
    }
    if (!serverTrust) {
        return false;
    }
    plat::SecTrust& trust = *serverTrust;
    // Replaces whatever policies the trust object had with the single SSL one before evaluating.
    if (const auto* plain = std::get_if<DefaultEvaluation>(&payload_)) {
        trust.setPolicies({sslPolicy(plain->validateHost, host)});
        return trustIsValid(trust);
    }
    if (const auto* revoked = std::get_if<RevokedEvaluation>(&payload_)) {
        // Adds a revocation policy with the caller's flags; both policies must pass for the
        // evaluation to succeed.
        trust.setPolicies(
            {sslPolicy(revoked->validateHost, host), plat::SecPolicy::revocation(revoked->revocationFlags)});
        return trustIsValid(trust);
    }
    if (const auto* pinned = std::get_if<PinnedCertificates>(&payload_)) {
        // The pinned certificates become the only anchors, so the chain is valid only if it leads
        // to one of them; host checking still follows validateHost.
        if (pinned->validateCertificateChain) {
            trust.setPolicies({sslPolicy(pinned->validateHost, host)});
            trust.setAnchorCertificates(pinned->certificates);
            trust.setAnchorCertificatesOnly(true);
            return trustIsValid(trust);
        }
        // Without chain validation the answer rests only on a byte match anywhere in the chain.
        return pinnedCertificateInChain(trust, pinned->certificates);
    }
    // Every other alternative returned above, so only PinnedPublicKeys reaches here.
    const auto& keys = std::get<PinnedPublicKeys>(payload_);
    // This chain check uses the trust object's existing anchors, not the pins; a failure rejects
    // before any key is compared.
    if (keys.validateCertificateChain) {
        trust.setPolicies({sslPolicy(keys.validateHost, host)});
        if (!trustIsValid(trust)) {
            return false;
        }
    }
    return pinnedKeyInChain(trust, keys.publicKeys);
}

std::vector<SecCertificatePtr> ServerTrustPolicy::certificatesInBundle(const plat::Bundle& bundle) {
    // The set drops a path returned for more than one type spelling and makes the result follow
    // path order.
    std::set<std::string> paths;
    for (std::string_view type : {".cer", ".CER", ".crt", ".CRT", ".der", ".DER"}) {
        // The device's bundle takes the type with or without its leading dot; ours wants it without.
        type.remove_prefix(1);
        for (auto& path : bundle.pathsForResourcesOfType(type)) {
            paths.insert(std::move(path));
        }
    }
    std::vector<SecCertificatePtr> certificates;
    for (const auto& path : paths) {
        // Unreadable files and data that does not parse as a certificate are skipped silently.
        auto bytes = plat::readData(path);
        if (!bytes.ok()) {
            continue;
        }
        if (auto certificate = plat::SecCertificate::createWithData(bytes.value())) {
            certificates.push_back(std::move(certificate));
        }
    }
    return certificates;
}

std::vector<SecCertificatePtr> ServerTrustPolicy::certificatesInBundle() {
    return certificatesInBundle(*plat::Bundle::main());
}

std::vector<SecKeyPtr> ServerTrustPolicy::publicKeysInBundle(const plat::Bundle& bundle) {
    std::vector<SecKeyPtr> keys;
    for (const auto& certificate : certificatesInBundle(bundle)) {
        if (auto key = publicKeyForCertificate(certificate)) {
            keys.push_back(std::move(key));
        }
    }
    return keys;
}

std::vector<SecKeyPtr> ServerTrustPolicy::publicKeysInBundle() {
    return publicKeysInBundle(*plat::Bundle::main());
}

ServerTrustPolicyManager::ServerTrustPolicyManager(std::map<std::string, ServerTrustPolicy> policies)
    : policies_(std::move(policies)) {}

std::optional<ServerTrustPolicy> ServerTrustPolicyManager::policyForHost(const std::string& host) const {
    // Returns a copy of the stored policy.
    const auto found = policies_.find(host);
    if (found == policies_.end()) {
        return std::nullopt;
    }
    return found->second;
}

std::shared_ptr<ServerTrustPolicyManager>
ServerTrustPolicyManager::forSession(const plat::URLSession& session) {
    auto& table = sessionManagers();
    std::lock_guard lock(table.mutex);
    const auto found = table.entries.find(&session);
    // An expired entry answers as if nothing were attached.
    if (found == table.entries.end() || found->second.session.expired()) {
        return nullptr;
    }
    return found->second.manager;
}

void ServerTrustPolicyManager::attach(const std::shared_ptr<plat::URLSession>& session,
                                      std::shared_ptr<ServerTrustPolicyManager> manager) {
    if (!session) {
        return;
    }
    std::shared_ptr<ServerTrustPolicyManager> replaced;
    auto& table = sessionManagers();
    {
        std::lock_guard lock(table.mutex);
        // Pruning on each attach keeps dead sessions from piling up; look-ups do not prune.
        table.pruneLocked();
        // operator[] creates an empty entry when none exists; the null-manager branch then erases
        // it, so detaching a session that had nothing attached leaves no entry behind.
        auto& entry = table.entries[session.get()];
        replaced = std::move(entry.manager);
        if (manager) {
            entry = {session, std::move(manager)};
        } else {
            table.entries.erase(session.get());
        }
    }
    // `replaced` is released here, outside the lock, in case its destructor reaches back into the table.
}

} // namespace Zavorida
