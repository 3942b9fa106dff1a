#include "event_kit/ZDALogger.hpp"

#include "platform/foundation/Console.hpp"
#include "platform/foundation/NeverDestroyed.hpp"
#include "platform/foundation/String.hpp"

namespace {

// Debug lines carry what callers gave (event names, attributes as given): bytes that are not UTF-8 would make
// the whole console unreadable to a reader that decodes strictly, so such a line is written escaped.
std::string zdaConsoleText(std::string text) {
    return plat::String::isValidUTF8(text) ? text : plat::String::printable(text);
}

} // namespace

ZDALogger& ZDALogger::sharedLogger() {
    static plat::NeverDestroyed<ZDALogger> logger;
    return *logger;
}

void ZDALogger::logText(std::string_view text) {
    plat::NSLogText(zdaConsoleText("[Zuvidir] " + std::string(text)));
}

void ZDALogger::logText(std::string_view label, std::string_view text) {
    plat::NSLogText(zdaConsoleText("[Zuvidir:" + std::string(label) + "] " + std::string(text)));
}
