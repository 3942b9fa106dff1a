/*
 * Runs each session integration test against a local devserver and records what the session does.
 * `SessionFixture::startServer` must run first: it starts the server, points the simulated
 * network's name resolution (and, over TLS, its CA file) at it, and sets the `base` that `url()`
 * builds on. Each session made through `session()` is kept in `sessions`, so `TearDown` can
 * invalidate and cancel it before the server stops. `load` blocks on `waitFor` until a data task's
 * completion handler fires. `RecordingDelegate` appends one entry per callback to `events` and
 * returns whatever answer the test put in its hooks. `digestFields` and `digestMatches` let a
 * server route check a Digest `Authorization` header.
 */
#pragma once
// Shared fixture of the session integration tests: a devserver on loopback (HTTPS with a fresh test CA by
// default) reached through the connect-to map, a temporary app home, and a delegate that records every
// callback in order and answers as the test says.

#include "devserver/Server.hpp"
#include "platform/dispatch/Backend.hpp"
#include "platform/foundation/AppHome.hpp"
#include "platform/foundation/Base64.hpp"
#include "platform/net/SimNetwork.hpp"
#include "platform/net/URLSession.hpp"
#include "testing/TempAppHome.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace plat::test {

// Records callbacks as "name" or "name:detail"; implements exactly the selectors in `implemented`.
class RecordingDelegate : public URLSessionDelegate {
public:
    // The transparent comparator `std::less<>` lets `respondsTo` look up a `string_view` without
    // building a `std::string` for each query.
    std::set<std::string, std::less<>> implemented;
    // Ordered log of callbacks. Runs of `didSendBodyData`, `didReceiveData` and `didWriteData`
    // collapse into one entry, so the log shows their order rather than how many chunks arrived.
    std::vector<std::string> events;
    std::optional<Error> completionError;
    bool completed = false;
    bool invalidated = false;
    Data body;
    // `sent` and `written` hold the latest cumulative total the callback reported, not the bytes
    // of its last call.
    int64_t sent = 0;
    int64_t written = 0;
    std::optional<URL> downloadedTo;
    std::string downloadedContents;
    // Shares ownership with whatever created the metrics, so a test can still read them after the
    // task and session are released.
    std::shared_ptr<const URLSessionTaskMetrics> metrics;

    // Answers; defaults follow the platform.
    std::function<std::optional<URLRequest>(const HTTPURLResponse&, URLRequest)> onRedirect;
    // When `onChallenge` is empty, every challenge gets `performDefaultHandling`.
    std::function<URLSessionAuthChallengeDisposition(const URLAuthenticationChallenge&)> onChallenge;
    std::function<std::optional<URLCredential>(const URLAuthenticationChallenge&)> credentialFor;
    // When `onNeedStream` is empty, `nullptr` is passed to the completion as the new stream.
    std::function<std::shared_ptr<InputStream>()> onNeedStream;
    // Passed to every `didReceiveResponse`; setting it to `cancel` ends the task at its response.
    URLSessionResponseDisposition responseAnswer = URLSessionResponseDisposition::allow;

    void implement(std::initializer_list<std::string_view> selectors) {
        for (auto s : selectors)
            implemented.emplace(s);
    }
    // Only selectors added through `implement` report as handled, so each test chooses which
    // callbacks it expects to appear in `events`.
    bool respondsTo(std::string_view selector) const override { return implemented.count(selector) > 0; }

    void didBecomeInvalidWithError(URLSession&, const std::optional<Error>&) override {
        events.push_back("invalid");
        invalidated = true;
    }
    void didReceiveChallenge(URLSession&, const URLAuthenticationChallenge& c,
                             ChallengeCompletion done) override {
        events.push_back("sessionChallenge:" + c.protectionSpace.authenticationMethod);
        answer(c, std::move(done));
    }
    void taskDidReceiveChallenge(URLSession&, const TaskPtr&, const URLAuthenticationChallenge& c,
                                 ChallengeCompletion done) override {
        events.push_back("taskChallenge:" + c.protectionSpace.authenticationMethod);
        answer(c, std::move(done));
    }
    void willPerformHTTPRedirection(URLSession&, const TaskPtr&, const HTTPURLResponse& response,
                                    URLRequest next, RedirectCompletion done) override {
        events.push_back("redirect:" + std::to_string(response.statusCode()));
        // The proposed request is moved into the hook, so the hook can change it, keep a copy or
        // drop it.
        done(onRedirect ? onRedirect(response, std::move(next)) : std::optional<URLRequest>(std::move(next)));
    }
    void needNewBodyStream(URLSession&, const TaskPtr&, BodyStreamCompletion done) override {
        events.push_back("needNewBodyStream");
        done(onNeedStream ? onNeedStream() : nullptr);
    }
    void didSendBodyData(URLSession&, const TaskPtr&, int64_t, int64_t total, int64_t) override {
        // Appends "sent" only when the previous entry differs. Three progress calls in a row give
        // one "sent", but "sent", "data", "sent" stays three entries.
        if (events.empty() || events.back() != "sent")
            events.push_back("sent");
        sent = total;
    }
    void didFinishCollectingMetrics(URLSession&, const TaskPtr&, const URLSessionTaskMetrics& m) override {
        events.push_back("metrics");
        // `weak_from_this().lock()` yields a shared owner only while the metrics object is held by
        // a `shared_ptr`; otherwise `metrics` stays null.
        metrics = m.weak_from_this().lock(); // shared, as a delegate that keeps them may
    }
    void didCompleteWithError(URLSession&, const TaskPtr&, const std::optional<Error>& error) override {
        // A failed task records its error code, so a cancelled one logs "complete:-999" in the
        // tests below.
        events.push_back(error ? "complete:" + std::to_string(error->code) : "complete");
        completionError = error;
        completed = true;
    }
    void didReceiveResponse(URLSession&, const TaskPtr&, const HTTPURLResponse& response,
                            ResponseCompletion done) override {
        events.push_back("response:" + std::to_string(response.statusCode()));
        done(responseAnswer);
    }
    void didReceiveData(URLSession&, const TaskPtr&, const Data& data) override {
        if (events.empty() || events.back() != "data")
            events.push_back("data");
        body.insert(body.end(), data.begin(), data.end());
    }
    void didFinishDownloadingToURL(URLSession&, const TaskPtr&, const URL& location) override {
        events.push_back("downloaded");
        downloadedTo = location;
        // Reads the whole file while the callback runs, so its contents stay in memory for checks
        // made after the task ends.
        std::ifstream in(location.path(), std::ios::binary);
        downloadedContents.assign(std::istreambuf_iterator<char>(in), {});
    }
    void didWriteData(URLSession&, const TaskPtr&, int64_t, int64_t total, int64_t) override {
        if (events.empty() || events.back() != "write")
            events.push_back("write");
        written = total;
    }

    std::string bodyText() const { return std::string(body.begin(), body.end()); }

private:
    // Resolves every challenge: session-level and task-level challenges share this one policy.
    void answer(const URLAuthenticationChallenge& c, ChallengeCompletion done) {
        auto disposition =
            onChallenge ? onChallenge(c) : URLSessionAuthChallengeDisposition::performDefaultHandling;
        std::optional<URLCredential> credential;
        // A credential is supplied only for `useCredential`. `credentialFor` wins; otherwise the
        // presented server trust is wrapped. If neither applies, `useCredential` goes out with no
        // credential.
        if (disposition == URLSessionAuthChallengeDisposition::useCredential) {
            if (credentialFor)
                credential = credentialFor(c);
            else if (c.protectionSpace.serverTrust)
                credential = URLCredential(c.protectionSpace.serverTrust);
        }
        done(disposition, credential);
    }
};

// Produces lowercase hex of the MD5 digest; an MD5 digest is 16 bytes, so the result is 32
// characters.
inline std::string md5Hex(const std::string& text) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(text.data(), text.size(), digest, &length, EVP_md5(), nullptr);
    return hexLower(std::span<const uint8_t>(digest, length));
}

// The fields of a Digest authorization, quotes removed.
inline std::map<std::string, std::string> digestFields(const std::string& value) {
    std::map<std::string, std::string> fields;
    // Any value not starting with exactly "Digest " (case-sensitive) gives an empty map.
    if (value.rfind("Digest ", 0) != 0)
        return fields;
    // 7 is the length of "Digest ".
    std::size_t at = 7;
    while (at < value.size()) {
        // Skips the spaces and commas between fields before reading the next name.
        while (at < value.size() && (value[at] == ' ' || value[at] == ','))
            ++at;
        const std::size_t eq = value.find('=', at);
        // With no '=' left, parsing stops and any trailing text without a value is dropped.
        if (eq == std::string::npos)
            break;
        const std::string name = value.substr(at, eq - at);
        std::string field;
        at = eq + 1;
        // A quoted value runs to the next quote, so commas inside it stay in the value. For
        // example, `username="corp:user", nonce=n0nce` gives username "corp:user" and nonce
        // "n0nce".
        if (at < value.size() && value[at] == '"') {
            const std::size_t close = value.find('"', at + 1);
            field = value.substr(at + 1, close - at - 1);
            at = close == std::string::npos ? value.size() : close + 1;
        } else {
            // An unquoted value runs up to the next comma or to the end of the string.
            const std::size_t end = value.find(',', at);
            field = value.substr(at, end == std::string::npos ? std::string::npos : end - at);
            at = end == std::string::npos ? value.size() : end;
        }
        // If a field name repeats, the later value replaces the earlier one.
        fields[name] = field;
    }
    return fields;
}

// Checks the Digest answer in `header` (RFC 2617 without qop) to a challenge with `realm` and nonce "n0nce".
inline bool digestMatches(const devserver::RecordedRequest& r, const std::string& header,
                          const std::string& realm, const std::string& password) {
    // Reading the map with `operator[]` turns a missing field into an empty string, so an absent
    // realm or nonce fails the comparison below.
    auto f = digestFields(r.header(header));
    if (f["realm"] != realm || f["nonce"] != "n0nce")
        return false;
    // HA1 uses the `realm` argument, not the client's echoed field, after the equality check
    // above. For user "corp:user" and password "secret" it hashes "corp:user:site:secret".
    const std::string ha1 = md5Hex(f["username"] + ":" + realm + ":" + password);
    // HA2 hashes the method the server recorded with the URI the client claimed, for example
    // "GET:/digest".
    const std::string ha2 = md5Hex(r.method + ":" + f["uri"]);
    // Without qop, the response is MD5(HA1 ":" nonce ":" HA2), compared as lowercase hex.
    return f["response"] == md5Hex(ha1 + ":n0nce:" + ha2);
}

inline std::string text(const std::optional<Data>& d) {
    return d ? std::string(d->begin(), d->end()) : "<none>";
}

class SessionFixture : public ::testing::Test {
protected:
    // Must run before `url()`, which depends on `base`. Default options serve HTTPS.
    void startServer(devserver::Options options = {}) {
        ASSERT_TRUE(server.start(options)) << server.error();
        if (options.tls) {
            caPath = AppHome::tmp() + "/test-ca.pem";
            ASSERT_TRUE(server.writeCa(caPath));
            // Points the simulated network at the test CA, so the server's certificate passes
            // default trust evaluation.
            sim::Network::setCAFile(caPath);
        }
        // Both host names resolve to this one server, so redirects across hosts still land on
        // routes the test set.
        sim::Network::setResolve(server.resolveEntry("portal.example.test") + "," +
                                 server.resolveEntry("www.example.test"));
        base = std::string(options.tls ? "https" : "http") + "://portal.example.test";
    }

    // Dereferences the parse result, so `base + path` must form a URL that parses.
    URL url(const std::string& path) const { return *URL::parse(base + path); }

    std::shared_ptr<URLSession>
    session(std::shared_ptr<URLSessionDelegate> delegate = nullptr,
            URLSessionConfiguration config = URLSessionConfiguration::ephemeral()) {
        auto s = URLSession::make(config, std::move(delegate), OperationQueue::main());
        // Every session made here is kept, so `TearDown` invalidates it even if the test has
        // dropped its own pointer.
        sessions.push_back(s);
        return s;
    }

    // Lets I/O completions in until `done` holds; real time bounded so a hang fails instead of blocking.
    static bool waitFor(const std::function<bool()>& done, double seconds = 20) {
        // Returns false when the bound runs out before `done` holds.
        return Virtual::runUntil(done, seconds);
    }

    struct Outcome {
        bool finished = false;
        std::optional<Data> data;
        std::shared_ptr<const HTTPURLResponse> response;
        std::optional<Error> error;
    };

    Outcome load(const std::shared_ptr<URLSession>& s, const URLRequest& request) {
        // Held through a `shared_ptr` copied into the handler, so a completion arriving after a
        // failed wait still writes to a live `Outcome`.
        auto out = std::make_shared<Outcome>();
        s->dataTask(request, [out](auto data, auto response, auto error) {
             out->data = std::move(data);
             out->response = std::move(response);
             out->error = std::move(error);
             out->finished = true;
         })->resume();
        // On timeout, the returned `Outcome` has `finished` false and whatever fields had been
        // filled.
        EXPECT_TRUE(waitFor([&] { return out->finished; }));
        return *out;
    }

    void TearDown() override {
        for (auto& s : sessions)
            s->invalidateAndCancel();
        // A brief run of 0.05 seconds lets cancellations and invalidation callbacks be delivered
        // before the server is stopped.
        Virtual::runUntil([] { return false; }, 0.05);
        server.stop();
    }

    TempAppHome home;
    devserver::Server server;
    std::string caPath;
    std::string base;
    std::vector<std::shared_ptr<URLSession>> sessions;
};

} // namespace plat::test
