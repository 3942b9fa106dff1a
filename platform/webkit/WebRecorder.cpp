/*
 * A process-wide recorder of simulated web view events: navigations, page loads, JavaScript
 * panels, window opens and closes, injected and user scripts, script messages and handler faults.
 * Every list and counter is guarded by the one mutex_, and each getter returns a copy taken under
 * it. Where an event is also printed, the device line is written after the lock is released, so a
 * slow print never holds up other recording threads. Two events are paired by index: a navigation
 * with its later decision, and a panel with its later answer.
 */
#include "platform/webkit/WebRecorder.hpp"

#include "platform/foundation/Console.hpp"
#include "platform/foundation/NeverDestroyed.hpp"

namespace plat::sim {

WebRecorder& WebRecorder::shared() {
    static NeverDestroyed<WebRecorder> recorder;
    return *recorder;
}

void WebRecorder::navigation(WebNavigationRecord record) {
    std::lock_guard lock(mutex_);
    navigations_.push_back(std::move(record));
}

// The index is the record's position in navigations_, that is, the order in which navigation()
// calls were appended. An index past the end is ignored, and nothing is printed for it.
void WebRecorder::decided(uint64_t index, bool allowed) {
    std::string url;
    {
        std::lock_guard lock(mutex_);
        if (index >= navigations_.size()) {
            return;
        }
        navigations_[index].allowed = allowed;
        // The url is copied while the lock is held, so the print below can run after it is
        // released.
        url = navigations_[index].url;
    }
    printDevice(std::string("web navigation ") + (allowed ? "allowed: " : "cancelled: ") + url);
}

// The device line is built before the record is moved into loads_, because the move leaves
// record's strings unusable. For example, errorCode 7, url "a" and errorText "x" give "web page
// failed (7): a: x".
void WebRecorder::load(WebLoadRecord record) {
    std::string line;
    if (record.errorCode) {
        line = "web page failed (" + std::to_string(*record.errorCode) + "): " + record.url;
        if (!record.errorText.empty()) {
            line += ": " + record.errorText;
        }
    } else {
        line = "web page loaded (" + std::to_string(record.statusCode) + "): " + record.url;
        if (!record.title.empty()) {
            line += " \"" + record.title + "\"";
        }
    }
    {
        std::lock_guard lock(mutex_);
        loads_.push_back(std::move(record));
    }
    printDevice(line);
}

uint64_t WebRecorder::panel(WebPanelRecord record) {
    const std::string line = "web " + record.kind + " panel: " + record.message +
                             (record.delegateAsked ? "" : " (no UI delegate method)");
    uint64_t index = 0;
    {
        std::lock_guard lock(mutex_);
        panels_.push_back(std::move(record));
        // The index is read inside the same lock as the push, so a panel recorded on another
        // thread cannot shift it. The caller passes it back to panelAnswered().
        index = panels_.size() - 1;
    }
    printDeviceShortened(line);
    return index;
}

// An index that was never returned by panel() leaves every record unchanged.
void WebRecorder::panelAnswered(uint64_t index, Value answer) {
    std::lock_guard lock(mutex_);
    if (index < panels_.size()) {
        panels_[index].answered = true;
        panels_[index].answer = std::move(answer);
    }
}

void WebRecorder::windowOpened(const std::string& url, bool opened) {
    {
        std::lock_guard lock(mutex_);
        windows_.push_back(url);
    }
    printDevice(std::string("web window.open ") + (opened ? "opened: " : "refused: ") + url);
}

void WebRecorder::windowClosed() {
    {
        std::lock_guard lock(mutex_);
        ++closes_;
    }
    printDevice("web window.close");
}

void WebRecorder::script(const std::string& source) {
    std::lock_guard lock(mutex_);
    scripts_.push_back(source);
}

void WebRecorder::userScript(const std::string& source) {
    std::lock_guard lock(mutex_);
    userScripts_.push_back(source);
}

void WebRecorder::scriptMessage(const std::string& name) {
    std::lock_guard lock(mutex_);
    messages_.push_back(name);
}

void WebRecorder::handlerFault(const std::string& what) {
    {
        std::lock_guard lock(mutex_);
        faults_.push_back(what);
    }
    printDevice("warning: " + what);
}

std::vector<WebNavigationRecord> WebRecorder::navigations() const {
    std::lock_guard lock(mutex_);
    return navigations_;
}
std::vector<WebLoadRecord> WebRecorder::loads() const {
    std::lock_guard lock(mutex_);
    return loads_;
}
std::vector<WebPanelRecord> WebRecorder::panels() const {
    std::lock_guard lock(mutex_);
    return panels_;
}
std::vector<std::string> WebRecorder::windowsOpened() const {
    std::lock_guard lock(mutex_);
    return windows_;
}
int WebRecorder::windowCloses() const {
    std::lock_guard lock(mutex_);
    return closes_;
}
std::vector<std::string> WebRecorder::scripts() const {
    std::lock_guard lock(mutex_);
    return scripts_;
}
std::vector<std::string> WebRecorder::userScripts() const {
    std::lock_guard lock(mutex_);
    return userScripts_;
}
std::vector<std::string> WebRecorder::scriptMessages() const {
    std::lock_guard lock(mutex_);
    return messages_;
}
std::vector<std::string> WebRecorder::handlerFaults() const {
    std::lock_guard lock(mutex_);
    return faults_;
}

} // namespace plat::sim
