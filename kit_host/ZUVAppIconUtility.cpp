/*
 * Finds the app's icon by trying sources in a fixed order: the iPad-specific `CFBundleIcons~ipad`
 * field, `CFBundleIcons`, `CFBundleIconFiles`, `CFBundleIconFile`, then a fixed list of
 * conventional file names. Each source gives a list of names, which is widened with `@2x`, `~ipad`
 * and `@2x~ipad` variants and resolved against the main bundle's folder. Of the files that load as
 * images, the one with the largest pixel area within `ZUVIcon::kMaxSurfaceArea` wins. Its PNG,
 * together with a SHA-1 hex hash, is wrapped in a `ZUVIcon`, and `applicationIcon()` caches the
 * outcome under `mutex_`.
 */
#include "kit_host/ZUVAppIconUtility.hpp"

#include "kit_host/ZUVUtilities.hpp"

#include "platform/foundation/Bundle.hpp"
#include "platform/foundation/Console.hpp"
#include "platform/foundation/FileManager.hpp"

#include <algorithm>
#include <cctype>

namespace {

void logMalformedInfoField(std::string_view key) {
    plat::NSLogText("[Zuvadu] Info.plist field " + std::string(key) + " appears malformed");
}

// The text elements of an icon-name array; anything else in it names no file.
std::vector<std::string> iconNamesFromArray(const plat::Array& array) {
    std::vector<std::string> names;
    for (const auto& element : array)
        if (const std::string* name = element.ifString())
            names.push_back(*name);
    return names;
}

} // namespace

ZUVIcon::ZUVIcon(plat::Data data, std::string dataHash, plat::CGSize size, bool prerendered)
    : prerendered_(prerendered), data_(std::move(data)), dataHash_(std::move(dataHash)), size_(size) {}

// The hash is taken over exactly the bytes that become the icon's data.
std::shared_ptr<ZUVIcon> ZUVIcon::initWithData(plat::Data data, plat::CGSize size, bool prerendered) {
    std::string hash = ZUVSHA1HexOfData(data);
    return std::make_shared<ZUVIcon>(std::move(data), std::move(hash), size, prerendered);
}

// The hash comes from the file's raw bytes, while the stored data is the decoded image encoded
// again as PNG. An unreadable or empty file, a failed decode or a failed encode gives null.
std::shared_ptr<ZUVIcon> ZUVIcon::initWithPNGImageAtPath(const std::string& path, plat::CGSize size,
                                                         bool prerendered) {
    auto file = plat::readData(path);
    if (!file.ok() || file->empty())
        return nullptr;
    std::string hash = ZUVSHA1HexOfData(*file);
    // Decoded whole and encoded again, so a file cut inside its image data is never sent as the icon.
    auto image = plat::UIImage::imageWithContentsOfFile(path);
    auto png = image ? plat::UIImagePNGRepresentation(*image) : std::nullopt;
    if (!png)
        return nullptr;
    return std::make_shared<ZUVIcon>(std::move(*png), std::move(hash), size, prerendered);
}

// The area is in pixels, not points. For example, a 60×60-point image at scale 2 is 120×120 =
// 14400 pixels, and that is what is compared with the limit.
bool ZUVIcon::isWithinMaxSurfaceAreaWithImage(const plat::UIImage& image) {
    const plat::CGSize pixels = ZUVAppIconUtility::sizeForImage(image);
    return pixels.width * pixels.height <= kMaxSurfaceArea;
}

// `fetched_` is set even when the fetch finds nothing, so a null result is cached as well. The
// bundle is searched at most once per instance, and the lock keeps concurrent first callers from
// searching twice.
std::shared_ptr<ZUVIcon> ZUVAppIconUtility::applicationIcon() {
    std::lock_guard lock(mutex_);
    if (!fetched_) {
        icon_ = fetchApplicationIcon();
        fetched_ = true;
    }
    return icon_;
}

// The first source that yields an icon wins; later sources are only consulted when every earlier
// one returned null.
std::shared_ptr<ZUVIcon> ZUVAppIconUtility::fetchApplicationIcon() const {
    if (auto icon = iconFromIOS7StyleCFBundleIconsInFieldWithKey("CFBundleIcons~ipad"))
        return icon;
    if (auto icon = iconFromIOS7StyleCFBundleIconsInFieldWithKey("CFBundleIcons"))
        return icon;
    if (auto icon = iconFromCFBundleIconFiles())
        return icon;
    if (auto icon = iconFromCFBundleIconFile())
        return icon;
    if (auto icon = iconByFallingBackOnDefaultIconNamingConvention())
        return icon;
    plat::NSLogText("[Zuvadu] Unable to locate application icon");
    return nullptr;
}

std::optional<plat::Dictionary> ZUVAppIconUtility::appInfoDictionary() const {
    return plat::Bundle::main()->infoDictionary();
}

std::string ZUVAppIconUtility::iconRootPath() const {
    return plat::Bundle::main()->bundlePath();
}

// Points times scale gives pixels, so a 2x image of 50×50 points reports 100×100.
plat::CGSize ZUVAppIconUtility::sizeForImage(const plat::UIImage& image) {
    return {image.size().width * image.scale(), image.size().height * image.scale()};
}

// Only the last path component is inspected, and the comparison ignores case. "Icon.PNG" counts,
// "Icon.jpg" and "Icon" do not, and ".png" (dot at position 0) counts as having no extension.
bool ZUVAppIconUtility::isIconImageFileNameExtensionPresentInName(std::string_view name) {
    const size_t slash = name.rfind('/');
    const std::string_view last = slash == std::string_view::npos ? name : name.substr(slash + 1);
    const size_t dot = last.rfind('.');
    if (dot == std::string_view::npos || dot == 0)
        return false;
    std::string extension(last.substr(dot + 1));
    std::transform(extension.begin(), extension.end(), extension.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return extension == "png";
}

// The modifier is appended to the end of the name. A variant already in `names` is not added
// again, so the list keeps first-seen order without duplicates.
void ZUVAppIconUtility::addIconNameWithModifier(std::string_view modifier, std::string_view name,
                                                std::vector<std::string>& names) {
    std::string variant = std::string(name) + std::string(modifier);
    if (std::find(names.begin(), names.end(), variant) == names.end())
        names.push_back(std::move(variant));
}

// A bare name such as "Icon" expands to Icon, Icon@2x, Icon~ipad, Icon@2x~ipad. A name that
// already ends in ".png" is kept alone, because a modifier appended after the extension would name
// no real file.
std::vector<std::string>
ZUVAppIconUtility::iconNameSetWithAlternateNamesAddedToIconNameSet(const std::vector<std::string>& names) {
    std::vector<std::string> set;
    for (const auto& name : names) {
        addIconNameWithModifier("", name, set);
        if (isIconImageFileNameExtensionPresentInName(name))
            continue;
        for (const char* modifier : {"@2x", "~ipad", "@2x~ipad"})
            addIconNameWithModifier(modifier, name, set);
    }
    return set;
}

std::shared_ptr<ZUVIcon> ZUVAppIconUtility::largestIconInIconNames(const std::vector<std::string>& names,
                                                                   bool prerendered) const {
    const std::string root = iconRootPath();
    std::optional<std::string> bestPath;
    plat::CGSize bestSize;
    for (const auto& name : iconNameSetWithAlternateNamesAddedToIconNameSet(names)) {
        std::string path = root + "/" + name;
        if (!isIconImageFileNameExtensionPresentInName(name))
            path += ".png";
        auto image = plat::UIImage::imageWithContentsOfFile(path);
        if (!image)
            continue; // unreadable or not an image
        const plat::CGSize size = sizeForImage(*image);
        const double surface = size.width * size.height;
        // Only a strictly larger area replaces the current best, so on equal areas the earlier
        // name is kept. An image over the limit is skipped entirely rather than clamped.
        if (surface > bestSize.width * bestSize.height && surface <= ZUVIcon::kMaxSurfaceArea) {
            bestPath = std::move(path);
            bestSize = size;
        }
    }
    if (!bestPath)
        return nullptr;
    // The winning file is read a second time; if that read or re-encode fails, the result is null
    // and `fetchApplicationIcon` moves on to the next source.
    return ZUVIcon::initWithPNGImageAtPath(*bestPath, bestSize, prerendered);
}

// A missing top-level field returns null silently. A field that is present but has the wrong shape
// at any level is logged as malformed; a missing `CFBundlePrimaryIcon` or `CFBundleIconFiles` is
// logged too.
std::shared_ptr<ZUVIcon> ZUVAppIconUtility::iconFromIOS7StyleCFBundleIconsInFieldWithKey(std::string_view key) const {
    const auto info = appInfoDictionary();
    const plat::Value* found = info ? info->find(key) : nullptr;
    if (!found)
        return nullptr;
    const plat::Dictionary* icons = found->ifDictionary();
    if (!icons) {
        logMalformedInfoField(key);
        return nullptr;
    }
    const plat::Value* primary = icons->find("CFBundlePrimaryIcon");
    const plat::Dictionary* primaryIcon = primary ? primary->ifDictionary() : nullptr;
    if (!primaryIcon) {
        logMalformedInfoField("CFBundlePrimaryIcon");
        return nullptr;
    }
    const plat::Value* files = primaryIcon->find("CFBundleIconFiles");
    const plat::Array* names = files ? files->ifArray() : nullptr;
    if (!names) {
        logMalformedInfoField("CFBundleIconFiles");
        return nullptr;
    }
    // `UIPrerenderedIcon` is honoured only as a number or a string; any other type leaves the flag
    // false.
    bool prerendered = false;
    const plat::Value* flag = primaryIcon->find("UIPrerenderedIcon");
    if (flag && (flag->isNumber() || flag->isString()))
        prerendered = flag->boolValue();
    return largestIconInIconNames(iconNamesFromArray(*names), prerendered);
}

// Unlike the `CFBundleIcons` lookup, an absent field is logged here as malformed too.
std::shared_ptr<ZUVIcon> ZUVAppIconUtility::iconFromCFBundleIconFiles() const {
    const auto info = appInfoDictionary();
    const plat::Value* found = info ? info->find("CFBundleIconFiles") : nullptr;
    const plat::Array* names = found ? found->ifArray() : nullptr;
    if (!names) {
        logMalformedInfoField("CFBundleIconFiles");
        return nullptr;
    }
    return largestIconInIconNames(iconNamesFromArray(*names), false);
}

std::shared_ptr<ZUVIcon> ZUVAppIconUtility::iconFromCFBundleIconFile() const {
    const auto info = appInfoDictionary();
    const plat::Value* found = info ? info->find("CFBundleIconFile") : nullptr;
    const std::string* name = found ? found->ifString() : nullptr;
    if (!name) {
        logMalformedInfoField("CFBundleIconFile");
        return nullptr;
    }
    return largestIconInIconNames({*name}, false);
}

// Every name here already carries ".png", so no `@2x` or `~ipad` variants are generated beyond
// those listed.
std::shared_ptr<ZUVIcon> ZUVAppIconUtility::iconByFallingBackOnDefaultIconNamingConvention() const {
    return largestIconInIconNames({"Icon.png", "Icon@2x.png", "Icon-72.png", "Icon-72@2x.png", "Icon-Small.png",
                                   "Icon-Small@2x.png", "Icon-Small-50.png", "Icon-Small-50@2x.png"},
                                  false);
}
