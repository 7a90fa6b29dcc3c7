/*
 * Each record pairs its members with JSON keys through a constexpr fields() list, which the
 * generic field readers and writers walk to read and write it. Records nest: a display holds
 * rectangles and sizes, and window options hold web preferences, taskbar details, the bridge
 * script's own settings, load settings and proxy settings, each written as a nested object only
 * when set. Plain strings and vectors stand for absent when empty.
 */
#pragma once
// Option records of bridge objects as they travel to Electron. Every field is optional: an absent
// one is left out of the JSON, a set one is written even when it holds false or 0 (so "frame"
// false reaches Electron). The fields() lists give the order of the keys.

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "ostrel/fields.h"

namespace tessor::ostrel {

using OptBool = std::optional<bool>;
using OptInt = std::optional<int64_t>;
using OptText = std::optional<std::string>;

// Either coordinate may be absent on its own, and then only the other key is written.
struct PositionOptions {
  OptInt x, y;
  static constexpr auto fields() {
    return std::make_tuple(field("x", &PositionOptions::x), field("y", &PositionOptions::y));
  }
};

// Written with height before width, the order fields() gives.
struct SizeOptions {
  OptInt height, width;
  static constexpr auto fields() {
    return std::make_tuple(field("height", &SizeOptions::height), field("width", &SizeOptions::width));
  }
};

// The position's and the size's fields at one level.
struct RectangleOptions {
  OptInt x, y, height, width;
  static constexpr auto fields() {
    return std::make_tuple(field("x", &RectangleOptions::x), field("y", &RectangleOptions::y),
                           field("height", &RectangleOptions::height), field("width", &RectangleOptions::width));
  }
};

// One screen as Electron describes it.
struct DisplayOptions {
  // Its x and y shift a window opened through NewWindowInDisplay: a window asked for at x 10 on a
  // display whose bounds start at x 1920 is placed at x 1930, and a missing bound or window
  // coordinate counts as 0.
  std::optional<RectangleOptions> bounds;
  OptInt id;
  OptInt rotation;
  // A fraction, unlike the integer fields around it.
  std::optional<double> scaleFactor;
  std::optional<SizeOptions> size;
  OptText touchSupport;
  // The screen less what the system's bars take, in the same shapes as bounds and size.
  std::optional<RectangleOptions> workArea;
  std::optional<SizeOptions> workAreaSize;
  static constexpr auto fields() {
    using D = DisplayOptions;
    return std::make_tuple(field("bounds", &D::bounds), field("id", &D::id), field("rotation", &D::rotation),
                           field("scaleFactor", &D::scaleFactor), field("size", &D::size),
                           field("touchSupport", &D::touchSupport), field("workArea", &D::workArea),
                           field("workAreaSize", &D::workAreaSize));
  }
};

// Written as the nested webPreferences object of WindowOptions, its keys in alphabetical order.
struct WebPreferences {
  OptBool allowRunningInsecureContent;
  OptBool backgroundThrottling;
  OptText blinkFeatures;
  OptBool contextIsolation;
  OptText defaultEncoding;
  // A free-form JSON object passed on as given rather than a typed record; session is the same.
  JsonObject defaultFontFamily;
  OptInt defaultFontSize;
  OptInt defaultMonospaceFontSize;
  OptBool devTools;
  OptText disableBlinkFeatures;
  OptBool experimentalCanvasFeatures;
  OptBool experimentalFeatures;
  OptBool images;
  OptBool javascript;
  OptInt minimumFontSize;
  OptBool nodeIntegrationInWorker;
  OptBool offscreen;
  OptText partition;
  OptBool plugins;
  OptText preload;
  OptBool sandbox;
  OptBool scrollBounce;
  JsonObject session;
  OptBool textAreasAreResizable;
  OptBool webaudio;
  OptBool webgl;
  OptBool webSecurity;
  OptBool webviewTag;
  // A fraction, where 1.0 is the page's normal size.
  std::optional<double> zoomFactor;
  static constexpr auto fields() {
    using W = WebPreferences;
    return std::make_tuple(
        field("allowRunningInsecureContent", &W::allowRunningInsecureContent),
        field("backgroundThrottling", &W::backgroundThrottling), field("blinkFeatures", &W::blinkFeatures),
        field("contextIsolation", &W::contextIsolation), field("defaultEncoding", &W::defaultEncoding),
        field("defaultFontFamily", &W::defaultFontFamily), field("defaultFontSize", &W::defaultFontSize),
        field("defaultMonospaceFontSize", &W::defaultMonospaceFontSize), field("devTools", &W::devTools),
        field("disableBlinkFeatures", &W::disableBlinkFeatures),
        field("experimentalCanvasFeatures", &W::experimentalCanvasFeatures),
        field("experimentalFeatures", &W::experimentalFeatures), field("images", &W::images),
        field("javascript", &W::javascript), field("minimumFontSize", &W::minimumFontSize),
        field("nodeIntegrationInWorker", &W::nodeIntegrationInWorker), field("offscreen", &W::offscreen),
        field("partition", &W::partition), field("plugins", &W::plugins), field("preload", &W::preload),
        field("sandbox", &W::sandbox), field("scrollBounce", &W::scrollBounce), field("session", &W::session),
        field("textAreasAreResizable", &W::textAreasAreResizable), field("webaudio", &W::webaudio),
        field("webgl", &W::webgl), field("webSecurity", &W::webSecurity), field("webviewTag", &W::webviewTag),
        field("zoomFactor", &W::zoomFactor));
  }
};

// Taskbar details, applied by the script on Windows only.
struct WindowAppDetails {
  OptText appId, appIconPath, relaunchCommand;
  OptInt appIconIndex;
  OptText relaunchDisplayName;
  static constexpr auto fields() {
    using A = WindowAppDetails;
    return std::make_tuple(field("appId", &A::appId), field("appIconPath", &A::appIconPath),
                           field("relaunchCommand", &A::relaunchCommand), field("appIconIndex", &A::appIconIndex),
                           field("relaunchDisplayName", &A::relaunchDisplayName));
  }
};

// Every key is left out when empty or absent.
struct MessageBoxOptions {
  std::vector<std::string> buttons;
  // cancelId, confirmId and defaultId are optional integers, so a set 0 is written, whereas an
  // empty string field is left out.
  OptInt cancelId;
  OptBool checkboxChecked;
  std::string checkboxLabel;
  OptInt confirmId;
  OptInt defaultId;
  std::string detail, icon, message;
  OptBool noLink;
  std::string title, type;
  static constexpr auto fields() {
    using M = MessageBoxOptions;
    return std::make_tuple(field("buttons", &M::buttons), field("cancelId", &M::cancelId),
                           field("checkboxChecked", &M::checkboxChecked), field("checkboxLabel", &M::checkboxLabel),
                           field("confirmId", &M::confirmId), field("defaultId", &M::defaultId),
                           field("detail", &M::detail), field("icon", &M::icon), field("message", &M::message),
                           field("noLink", &M::noLink), field("title", &M::title), field("type", &M::type));
  }
};

// Read by the bridge script, not by Electron: what closing the window does, and page code run
// before the page hears "ostrel-ready".
struct WindowCustomOptions {
  // A set false is still written, so the script can tell it from an absent setting.
  OptBool hideOnClose;
  std::optional<MessageBoxOptions> messageBoxOnClose;
  OptBool minimizeOnClose;
  // A plain string, so an empty script is left out of the JSON.
  std::string script;
  static constexpr auto fields() {
    using C = WindowCustomOptions;
    return std::make_tuple(field("hideOnClose", &C::hideOnClose), field("messageBoxOnClose", &C::messageBoxOnClose),
                           field("minimizeOnClose", &C::minimizeOnClose), field("script", &C::script));
  }
};

struct WindowLoadOptions {
  // Plain strings, each left out when empty.
  std::string extraHeaders, httpReferrer, userAgent;
  static constexpr auto fields() {
    using L = WindowLoadOptions;
    return std::make_tuple(field("extraHeaders", &L::extraHeaders), field("httpReferrer", &L::httpReferrer),
                           field("userAgent", &L::userAgent));
  }
};

// Applied to the window's browser session before its page loads.
struct WindowProxyOptions {
  // Member names differ from the keys: bypassRules travels as "proxyBypassRules" and rules as
  // "proxyRules", while pacScript keeps its name, so renaming a member does not change the wire
  // form.
  std::string bypassRules, pacScript, rules;
  static constexpr auto fields() {
    using P = WindowProxyOptions;
    return std::make_tuple(field("proxyBypassRules", &P::bypassRules), field("pacScript", &P::pacScript),
                           field("proxyRules", &P::rules));
  }
};

// Texts for WindowOptions::titleBarStyle, which is plain optional text and so accepts other values
// too.
inline constexpr const char* kTitleBarStyleDefault = "default";
inline constexpr const char* kTitleBarStyleHidden = "hidden";
inline constexpr const char* kTitleBarStyleHiddenInset = "hidden-inset";

// Every field is optional, so a default-made record is written as an empty JSON object.
struct WindowOptions {
  OptBool acceptFirstMouse;
  OptBool alwaysOnTop;
  OptBool autoHideMenuBar;
  OptText backgroundColor;
  OptBool center;
  OptBool closable;
  OptBool disableAutoHideCursor;
  OptBool enableLargerThanScreen;
  OptBool focusable;
  OptBool frame;
  OptBool fullscreen;
  OptBool fullscreenable;
  OptBool hasShadow;
  OptInt height;
  OptText icon;
  OptBool kiosk;
  OptInt maxHeight;
  OptBool maximizable;
  OptInt maxWidth;
  OptInt minHeight;
  OptBool minimizable;
  OptInt minWidth;
  OptBool modal;
  OptBool movable;
  OptBool resizable;
  OptBool show;
  OptBool skipTaskbar;
  OptText title;
  OptText titleBarStyle;
  OptBool transparent;
  OptBool useContentSize;
  std::optional<WebPreferences> webPreferences;
  OptInt width;
  // NewWindowInDisplay adds the display bounds' x and y to these, treating an unset value as 0, so
  // a window made that way always has both set.
  OptInt x;
  OptInt y;
  // appDetails, custom, load and proxy follow the alphabetical Electron keys, in this fixed order.
  std::optional<WindowAppDetails> appDetails;
  std::optional<WindowCustomOptions> custom;
  std::optional<WindowLoadOptions> load;
  std::optional<WindowProxyOptions> proxy;
  // The tuple order is the JSON key order, so moving an entry changes the encoded line, which
  // whole-line comparisons like those in the event tests depend on.
  static constexpr auto fields() {
    using W = WindowOptions;
    return std::make_tuple(
        field("acceptFirstMouse", &W::acceptFirstMouse), field("alwaysOnTop", &W::alwaysOnTop),
        field("autoHideMenuBar", &W::autoHideMenuBar), field("backgroundColor", &W::backgroundColor),
        field("center", &W::center), field("closable", &W::closable),
        field("disableAutoHideCursor", &W::disableAutoHideCursor),
        field("enableLargerThanScreen", &W::enableLargerThanScreen), field("focusable", &W::focusable),
        field("frame", &W::frame), field("fullscreen", &W::fullscreen), field("fullscreenable", &W::fullscreenable),
        field("hasShadow", &W::hasShadow), field("height", &W::height), field("icon", &W::icon),
        field("kiosk", &W::kiosk), field("maxHeight", &W::maxHeight), field("maximizable", &W::maximizable),
        field("maxWidth", &W::maxWidth), field("minHeight", &W::minHeight), field("minimizable", &W::minimizable),
        field("minWidth", &W::minWidth), field("modal", &W::modal), field("movable", &W::movable),
        field("resizable", &W::resizable), field("show", &W::show), field("skipTaskbar", &W::skipTaskbar),
        field("title", &W::title), field("titleBarStyle", &W::titleBarStyle), field("transparent", &W::transparent),
        field("useContentSize", &W::useContentSize), field("webPreferences", &W::webPreferences),
        field("width", &W::width), field("x", &W::x), field("y", &W::y), field("appDetails", &W::appDetails),
        field("custom", &W::custom), field("load", &W::load), field("proxy", &W::proxy));
  }
};

}  // namespace tessor::ostrel
