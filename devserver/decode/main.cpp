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
// Exit status 2 for bad arguments, and for a line that is no JSON object or whose fields have the wrong types
// (named on standard error by its line and seq); 1 when standard output cannot be written. A last line that
// is no JSON object and has no newline was cut short as devserver wrote it (its disk filled): it is skipped
// with a note on standard error, and the lines before it count.

#include "devserver/CrashReportRoutes.hpp"
#include "devserver/EventRoutes.hpp"
#include "devserver/LogRoutes.hpp"
#include "devserver/MeasurementRoutes.hpp"
#include "devserver/Route.hpp"

#include <nlohmann/json.hpp>
#include <openssl/evp.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>

namespace {

// Bundle fields: the upload time the client sets as it sends, and the app instance ID.
constexpr uint32_t kUploadTimestampTag = 4;
constexpr uint32_t kAppInstanceIdTag = 21;

constexpr const char* kUsage =
    "usage: devserver-decode < LOG\n"
    "       devserver-decode --help | --version\n"
    "Reads a request log that devserver wrote with --log (one JSON object per request) from standard input, and\n"
    "reads every upload of the service clients in it again with the back ends' own decoders. Prints one JSON\n"
    "object per upload on standard output:\n"
    "  {\"seq\":N,\"kind\":\"measurement\",\"ok\":bool,\"problem\":\"...\",\"events\":[...],\"first_opens\":[ms,...],\n"
    "   \"first_open_instances\":[...],\"app_instance_ids\":[...],\"upload_ms\":ms}\n"
    "  {\"seq\":N,\"kind\":\"log\",\"ok\":bool}\n"
    "  {\"seq\":N,\"kind\":\"events\",\"ok\":bool,\"problem\":\"...\",\"records\":[...]}\n"
    "  {\"seq\":N,\"kind\":\"report\",\"ok\":bool,\"problem\":\"...\",\"report_id\":\"...\"}\n"
    "\"ok\" is false for an upload the back end could not read whole, with the first thing it could not read as\n"
    "\"problem\".\n"
    "A last line cut short as it was written (no JSON object, no newline at its end) is skipped with a note.\n"
    "Exit status: 0 when every line was read; 1 when standard output cannot be written; 2 for bad arguments, and\n"
    "for a line that is no JSON object or whose fields have the wrong types (named on standard error).\n";

// The name of a JSON value's type, as a problem names it.
const char* typeName(const nlohmann::json& value) {
    switch (value.type()) {
    case nlohmann::json::value_t::null:
        return "null";
    case nlohmann::json::value_t::boolean:
        return "a boolean";
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned:
    case nlohmann::json::value_t::number_float:
        return "a number";
    case nlohmann::json::value_t::string:
        return "a string";
    case nlohmann::json::value_t::array:
        return "an array";
    case nlohmann::json::value_t::object:
        return "an object";
    default:
        return "binary";
    }
}

// The text member `name`, empty when absent; a problem when it is there with another type.
std::optional<std::string> textField(const nlohmann::json& line, const char* name, std::string& text) {
    const auto found = line.find(name);
    if (found == line.end()) {
        return std::nullopt;
    }
    if (!found->is_string()) {
        return std::string("\"") + name + "\" is " + typeName(*found) + ", not a string";
    }
    text = found->get<std::string>();
    return std::nullopt;
}

std::optional<std::string> decodeBase64(const std::string& text, std::string& out) {
    out.assign(text.size() / 4 * 3 + 3, '\0');
    const int n = text.size() % 4 != 0 ? -1
                                        : EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                                          reinterpret_cast<const unsigned char*>(text.data()),
                                                          static_cast<int>(text.size()));
    if (n < 0) {
        out.clear();
        return std::string("\"body_base64\" is no base64");
    }
    size_t size = static_cast<size_t>(n);
    // EVP_DecodeBlock counts the padding as zero bytes.
    for (size_t i = text.size(); i > 0 && text[i - 1] == '=' && size > 0; --i) {
        --size;
    }
    out.resize(size);
    return std::nullopt;
}

bool payloadIsObject(const std::string& json) {
    return nlohmann::json::parse(json, nullptr, false).is_object();
}

// The request a log line records, or what is wrong with its fields. A member of the wrong type is no record
// devserver wrote: it is said, rather than read as something else or ending the program.
std::optional<std::string> requestOf(const nlohmann::json& line, devserver::RecordedRequest& request) {
    if (const auto seq = line.find("seq"); seq != line.end()) {
        if (!seq->is_number_unsigned()) {
            return std::string("\"seq\" is ") + (seq->is_number() ? "no whole number of 0 or more" : typeName(*seq)) +
                   ", not a sequence number";
        }
        request.seq = seq->get<uint64_t>();
    }
    for (const auto& [name, field] : {std::pair<const char*, std::string*>{"method", &request.method},
                                      {"host", &request.host},
                                      {"path", &request.path},
                                      {"query", &request.query}}) {
        if (auto problem = textField(line, name, *field)) {
            return problem;
        }
    }
    if (const auto headers = line.find("headers"); headers != line.end()) {
        if (!headers->is_object()) {
            return std::string("\"headers\" is ") + typeName(*headers) + ", not an object";
        }
        for (const auto& [name, value] : headers->items()) {
            if (!value.is_string()) {
                return "the header \"" + name + "\" is " + typeName(value) + ", not a string";
            }
            request.headers.emplace_back(name, value.get<std::string>());
        }
    }
    if (line.contains("body_base64")) {
        std::string encoded;
        if (auto problem = textField(line, "body_base64", encoded)) {
            return problem;
        }
        if (auto problem = decodeBase64(encoded, request.body)) {
            return problem;
        }
    } else if (auto problem = textField(line, "body", request.body)) {
        return problem;
    }
    request.bodySize = request.body.size();
    return std::nullopt;
}

// A line of the log as a problem names it: its number, and its seq when it has one.
std::string recordName(size_t number, const nlohmann::json& line) {
    std::string name = "line " + std::to_string(number);
    if (const auto seq = line.find("seq"); seq != line.end() && seq->is_number_unsigned()) {
        name += " (seq " + std::to_string(seq->get<uint64_t>()) + ")";
    }
    return name;
}

// What was printed reached standard output; else says so, as the other programs do.
int finishOutput(int status) {
    std::cout.flush();
    if (!std::cout) {
        std::fprintf(stderr, "devserver-decode: cannot write to standard output: %s\n", std::strerror(errno));
        return status == 0 ? 1 : status;
    }
    return status;
}

} // namespace

int main(int argc, char** argv) {
    // A reader that went away is a write error to report, not a signal that ends the process unannounced.
    std::signal(SIGPIPE, SIG_IGN);
    bool help = false;
    bool version = false;
    for (int i = 1; i < argc; ++i) {
        const std::string_view argument = argv[i];
        if (argument == "--help" || argument == "-h") {
            help = true;
        } else if (argument == "--version") {
            version = true;
        } else {
            // A log named as an argument would leave the program waiting on a terminal for one.
            std::fprintf(stderr, "devserver-decode: unknown argument %s (the log is read from standard input)\n%s",
                         argv[i], kUsage);
            return 2;
        }
    }
    if (help || version) {
        std::cout << (help ? kUsage : "devserver-decode 1.0\n");
        return finishOutput(0);
    }
    std::string text;
    for (size_t number = 1; std::getline(std::cin, text); ++number) {
        if (text.empty()) {
            continue;
        }
        nlohmann::json line = nlohmann::json::parse(text, nullptr, false);
        if (line.is_discarded() || !line.is_object()) {
            if (std::cin.eof()) {
                // Its newline never came: devserver's write of it was cut short. What came before stands.
                std::cerr << "devserver-decode: the last line, line " << number
                          << ", is cut short (no newline at its end); it is skipped\n";
                break;
            }
            std::cerr << "devserver-decode: line " << number << " is no JSON object: " << text.substr(0, 80) << "\n";
            return 2;
        }
        devserver::RecordedRequest request;
        if (auto problem = requestOf(line, request)) {
            std::cerr << "devserver-decode: " << recordName(number, line) << ": " << *problem << "\n";
            return 2;
        }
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
            out["kind"] = "log";
            out["ok"] = devserver::LogService::decodePost(request.body).decoded;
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
        if (!std::cout) {
            return finishOutput(0);
        }
    }
    return finishOutput(0);
}
