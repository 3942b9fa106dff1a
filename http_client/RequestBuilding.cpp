/*
 * Builds URL requests and schedules delayed work, and wraps a task in an object of a registered
 * runtime class so a notification's user info can carry it. taskValue and taskFromValue read and
 * write that one class, so a value made by the first gives the same task back from the second.
 */
#include "http_client/RequestBuilding.hpp"

#include "platform/net/URLSessionTask.hpp"
#include "platform/runtime/Runtime.hpp"

namespace Zavorida {

plat::URLRequest makeRequest(const URLConvertible& url, HTTPMethod method,
                             const std::optional<HeaderDictionary>& headers) {
    // makeURL() runs first, so a URL that cannot be converted throws before any request exists; 60
    // is the timeout in seconds.
    plat::URLRequest request(url.makeURL(), plat::URLRequestCachePolicy::useProtocolCachePolicy, 60);
    request.setHTTPMethod(method.rawValue());
    if (headers) {
        for (const auto& [field, value] : *headers) {
            request.setValue(value, field);
        }
    }
    return request;
}

void executeAfterDelay(plat::DispatchQueue& queue, double delay, std::function<void()> work) {
    queue.asyncAfter(delay, std::move(work));
}

namespace Notification {
namespace {

class TaskObject : public plat::rt::Object {
public:
    explicit TaskObject(plat::rt::Class* cls) : Object(cls) {}
    std::shared_ptr<plat::URLSessionTask> task;
};

plat::rt::Class* taskClass() {
    // A function-local static, so the class is registered once, on first use, even with concurrent
    // callers.
    static plat::rt::Class* const cls = plat::rt::registerClass<TaskObject>("NSURLSessionTask");
    return cls;
}

} // namespace

plat::Value taskValue(const std::shared_ptr<plat::URLSessionTask>& task) {
    auto object = std::dynamic_pointer_cast<TaskObject>(plat::rt::createInstance(taskClass()));
    // An instance that is not a TaskObject gives an empty value instead of an object with no task.
    if (!object) {
        return plat::Value();
    }
    object->task = task;
    return plat::Value(std::shared_ptr<plat::rt::Object>(std::move(object)));
}

std::shared_ptr<plat::URLSessionTask> taskFromValue(const plat::Value* value) {
    // A null pointer, a non-object value and an object of another class all give null.
    const auto* object = value ? dynamic_cast<const TaskObject*>(value->ifObject()) : nullptr;
    return object ? object->task : nullptr;
}

} // namespace Notification

} // namespace Zavorida
