// devserver-decode: reads a request log that devserver wrote with --log (one JSON object per request, from
// standard input) and reads every upload of the service clients again with the back ends' own decoders.
// Prints one JSON object per upload on standard output:
//   {"seq":N,"kind":"measurement","ok":bool,"problem":"...","events":["_f",...],"first_opens":[ms,...],
//    "first_open_instances":["<app instance ID>",...],"app_instance_ids":["...",...],"upload_ms":ms}
//   {"seq":N,"kind":"log","ok":bool}
//   {"seq":N,"kind":"events","ok":bool,"problem":"...","records":["app_launched",...]}
//   {"seq":N,"kind":"report","ok":bool,"problem":"...","report_id":"..."}
// "ok" is false for an upload the back end could not read whole, with the first thing it could not read as
// "problem" (an events upload: the first record that is cut short or whose length field does not match).
// "first_opens" holds the time of each first-open event ("_f") in milliseconds: a bundle sent again after a
// process died before it knew of the back end's answer carries the same first open at the same time.
// "first_open_instances" holds the app instance ID of the bundle of each of them, "app_instance_ids" those of
// all the upload's bundles (each once, in order), "upload_ms" the upload time its bundles carry (the latest, so a
// bundle that kept the time of an earlier try cannot make the upload look older: the device's clock when it sent
// them), absent when none does.
// Exit status 2 for a line that is no JSON.

#include "devserver/CrashReportRoutes.hpp"
#include "devserver/EventRoutes.hpp"
#include "devserver/Gzip.hpp"
#include "devserver/LogRoutes.hpp"
#include "devserver/MeasurementRoutes.hpp"
#include "devserver/Route.hpp"

#include <nlohmann/json.hpp>
#include <openssl/evp.h>

#include <algorithm>
#include <iostream>
#include <optional>
#include <string>

namespace {

// Bundle fields: the upload time the client sets as it sends, and the app instance ID.
constexpr uint32_t kUploadTimestampTag = 4;
constexpr uint32_t kAppInstanceIdTag = 21;

std::string decodeBase64(const std::string& text) {
    std::string out(text.size() / 4 * 3 + 3, '\0');
    const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                  reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
    if (n < 0) {
        return {};
    }
    size_t size = static_cast<size_t>(n);
    // EVP_DecodeBlock counts the padding as zero bytes.
    for (size_t i = text.size(); i > 0 && text[i - 1] == '=' && size > 0; --i) {
        --size;
    }
    out.resize(size);
    return out;
}

bool payloadIsObject(const std::string& json) {
    return nlohmann::json::parse(json, nullptr, false).is_object();
}

devserver::RecordedRequest requestOf(const nlohmann::json& line) {
    devserver::RecordedRequest request;
    request.seq = line.value("seq", uint64_t{0});
    request.method = line.value("method", std::string());
    request.host = line.value("host", std::string());
    request.path = line.value("path", std::string());
    request.query = line.value("query", std::string());
    if (line.contains("headers") && line["headers"].is_object()) {
        for (const auto& [name, value] : line["headers"].items()) {
            request.headers.emplace_back(name, value.is_string() ? value.get<std::string>() : value.dump());
        }
    }
    if (line.contains("body_base64")) {
        request.body = decodeBase64(line["body_base64"].get<std::string>());
    } else {
        request.body = line.value("body", std::string());
    }
    request.bodySize = request.body.size();
    return request;
}

} // namespace

int main() {
    std::string text;
    while (std::getline(std::cin, text)) {
        if (text.empty()) {
            continue;
        }
        nlohmann::json line = nlohmann::json::parse(text, nullptr, false);
        if (line.is_discarded() || !line.is_object()) {
            std::cerr << "devserver-decode: a line that is no JSON object: " << text.substr(0, 80) << "\n";
            return 2;
        }
        const auto request = requestOf(line);
        if (request.method != "POST") {
            continue;
        }
        nlohmann::json out;
        out["seq"] = request.seq;
        if (request.host == devserver::kMeasurementHost && request.path == "/a") {
            const auto upload = devserver::decodeMeasurementUpload(request);
            out["kind"] = "measurement";
            out["ok"] = upload.problem.empty() && !upload.bundles.empty();
            out["problem"] = upload.problem;
            auto events = nlohmann::json::array();
            auto firstOpens = nlohmann::json::array();
            auto firstOpenInstances = nlohmann::json::array();
            auto instances = nlohmann::json::array();
            std::optional<int64_t> uploadMillis;
            for (const auto& bundle : upload.bundles) {
                const std::string instance = bundle.textTag(kAppInstanceIdTag).value_or("");
                if (std::find(instances.begin(), instances.end(), instance) == instances.end()) {
                    instances.push_back(instance);
                }
                if (const auto at = bundle.intTag(kUploadTimestampTag); at && (!uploadMillis || *at > *uploadMillis)) {
                    uploadMillis = at;
                }
                for (const auto& event : bundle.events) {
                    events.push_back(event.name);
                    if (event.name == "_f") {
                        firstOpens.push_back(event.timestampMillis);
                        firstOpenInstances.push_back(instance);
                    }
                }
            }
            out["events"] = std::move(events);
            out["first_opens"] = std::move(firstOpens);
            out["first_open_instances"] = std::move(firstOpenInstances);
            out["app_instance_ids"] = std::move(instances);
            if (uploadMillis) {
                out["upload_ms"] = *uploadMillis;
            }
        } else if (request.host == devserver::kLogHost) {
            const auto plain = devserver::gunzip(request.body);
            out["kind"] = "log";
            out["ok"] = plain && devserver::LogService::decode(*plain).decoded;
        } else if (request.host == devserver::kEventsHost) {
            const auto upload = devserver::EventService::decode(request);
            bool whole = upload.decoded && !upload.records.empty();
            std::string problem = !upload.decoded          ? "no multipart body with one gzip part"
                                  : upload.records.empty() ? "an empty log"
                                                           : "";
            auto records = nlohmann::json::array();
            for (std::size_t i = 0; i < upload.records.size(); ++i) {
                const auto& record = upload.records[i];
                const char* fault = !record.complete ? " is not four tab-separated fields"
                                    : !record.lengthMatches
                                        ? " has a length field that does not match its payload"
                                    : !payloadIsObject(record.json) ? " has a payload that is no JSON object"
                                                                    : nullptr;
                if (whole && fault) {
                    whole = false;
                    problem = "record " + std::to_string(i + 1) + fault;
                }
                records.push_back(record.name);
            }
            out["kind"] = "events";
            out["ok"] = whole;
            out["problem"] = std::move(problem);
            out["records"] = std::move(records);
        } else if (request.host == devserver::kCrashReportsHost &&
                   request.path.rfind(devserver::kCrashReportsPathPrefix, 0) == 0) {
            devserver::CrashReportService service;
            service.receive(request);
            const auto reports = service.reports();
            out["kind"] = "report";
            out["ok"] = !reports.empty() && reports[0].status == 200;
            out["problem"] = reports.empty() ? "" : reports[0].problem;
            out["report_id"] = reports.empty() ? "" : reports[0].reportId.value_or("");
        } else {
            continue;
        }
        std::cout << out.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) << "\n";
    }
    return 0;
}
