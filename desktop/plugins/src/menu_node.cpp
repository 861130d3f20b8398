/*
 * Translates between the text used for menus and typed values: node kinds, predefined entries,
 * accelerators and the JSON that identifies a node. The functions keep no changing state and can
 * be called in any order. Text that matches nothing is reported through the return value, as
 * nullopt, a null pointer or an Error. Kind names have one source, KindName, which both KindFrom
 * and Triple use, so the two directions agree.
 */
#include "menu_node.h"

#include <algorithm>
#include <cctype>
#include <map>

namespace zx::desktop::internal {

namespace json = boost::json;

std::string_view KindName(Kind k) {
  switch (k) {
    case Kind::kMenu:
      return "Menu";
    case Kind::kMenuItem:
      return "MenuItem";
    case Kind::kPredefined:
      return "Predefined";
    case Kind::kCheck:
      return "Check";
    case Kind::kIcon:
      return "Icon";
    case Kind::kSubmenu:
      return "Submenu";
  }
  // Reached only by a value outside the enumerators, such as one made by a cast.
  return "";
}

std::optional<Kind> KindFrom(std::string_view s) {
  // Compares with the output of KindName, case included, so "menu" is not found. A new kind has to
  // be added to this list too, or its name can be written but not read back.
  for (Kind k : {Kind::kMenu, Kind::kMenuItem, Kind::kPredefined, Kind::kCheck, Kind::kIcon,
                 Kind::kSubmenu}) {
    if (KindName(k) == s) return k;
  }
  return std::nullopt;
}

// The accelerators use the syntax of ParseAccelerator, for example "CmdOrCtrl+Shift+Z".
constexpr Predefined kPredefined[] = {
    {"Separator", "", "", true},
    {"Copy", "Copy", "CmdOrCtrl+C", true},
    {"Cut", "Cut", "CmdOrCtrl+X", true},
    {"Paste", "Paste", "CmdOrCtrl+V", true},
    {"SelectAll", "Select All", "CmdOrCtrl+A", true},
    {"Undo", "Undo", "CmdOrCtrl+Z", true},
    {"Redo", "Redo", "CmdOrCtrl+Shift+Z", true},
    {"Minimize", "Minimize", "", true},
    {"Maximize", "Maximize", "", true},
    {"Fullscreen", "Toggle Full Screen", "F11", true},
    {"CloseWindow", "Close Window", "CmdOrCtrl+W", true},
    {"Quit", "Quit", "CmdOrCtrl+Q", true},
    {"About", "About", "", true},
    {"Hide", "Hide", "", false},
    {"HideOthers", "Hide Others", "", false},
    {"ShowAll", "Show All", "", false},
    {"Services", "Services", "", false},
    {"BringAllToFront", "Bring All to Front", "", false},
};

// The match is exact, so "copy" finds nothing. The pointer leads into the static table: it stays
// valid and must not be freed.
const Predefined* FindPredefined(std::string_view name) {
  for (const auto& p : kPredefined) {
    if (p.name == name) return &p;
  }
  return nullptr;
}

// Splits at each "+", takes the last part as the key and the others as modifiers. "Ctrl++" gives
// "Ctrl" and "+", while "Ctrl+" leaves an empty key and fails, as does an empty text.
Result<Accelerator> ParseAccelerator(std::string_view text) {
  auto bad = [&] { return Error("invalid accelerator: " + std::string(text)); };
  std::vector<std::string> parts;
  std::string_view rest = text;
  while (true) {
    auto plus = rest.find('+');
    // A trailing "+" after a "+" is the key itself ("Ctrl++").
    if (plus == 0 && rest.size() == 1) {
      parts.emplace_back("+");
      break;
    }
    parts.emplace_back(rest.substr(0, plus));
    if (plus == std::string_view::npos) break;
    rest = rest.substr(plus + 1);
  }
  if (parts.empty() || parts.back().empty()) return bad();
  Accelerator acc;
  unsigned mods = 0;
  // Stops before the last part, so a lone key has no modifiers. Case and order don't matter, and a
  // repeated modifier just sets the same bit again.
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    std::string m = parts[i];
    for (auto& c : m) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (m == "cmdorctrl" || m == "commandorcontrol" || m == "ctrl" || m == "control") {
      mods |= GDK_CONTROL_MASK;
    } else if (m == "cmd" || m == "command" || m == "super" || m == "meta") {
      mods |= GDK_SUPER_MASK;
    } else if (m == "shift") {
      mods |= GDK_SHIFT_MASK;
    } else if (m == "alt" || m == "option") {
      mods |= GDK_MOD1_MASK;
    } else {
      return bad();
    }
  }
  std::string key = parts.back();
  // Keys are lowercase because the lookup uses the lowered text; values are GDK key names, whose
  // case matters.
  static const std::map<std::string, std::string, std::less<>> kNamed = {
      {"plus", "plus"},
      {"+", "plus"},
      {"minus", "minus"},
      {"-", "minus"},
      {"equal", "equal"},
      {"=", "equal"},
      {"comma", "comma"},
      {",", "comma"},
      {"period", "period"},
      {".", "period"},
      {"space", "space"},
      {"tab", "Tab"},
      {"enter", "Return"},
      {"return", "Return"},
      {"escape", "Escape"},
      {"esc", "Escape"},
      {"backspace", "BackSpace"},
      {"delete", "Delete"},
      {"insert", "Insert"},
      {"home", "Home"},
      {"end", "End"},
      {"pageup", "Page_Up"},
      {"pagedown", "Page_Down"},
      {"up", "Up"},
      {"down", "Down"},
      {"left", "Left"},
      {"right", "Right"},
      {"arrowup", "Up"},
      {"arrowdown", "Down"},
      {"arrowleft", "Left"},
      {"arrowright", "Right"},
  };
  std::string lower = key;
  for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (auto it = kNamed.find(lower); it != kNamed.end()) {
    acc.key = gdk_keyval_from_name(it->second.c_str());
  } else if (key.size() == 1 && std::isalnum(static_cast<unsigned char>(key[0]))) {
    // Letters are lowered, so "Ctrl+Z" and "Ctrl+z" are the same; Shift counts only when it is
    // written out.
    acc.key = gdk_unicode_to_keyval(static_cast<guint32>(std::tolower(key[0])));
  } else if ((lower[0] == 'f') && lower.size() <= 3 && lower.size() >= 2 &&
             std::all_of(lower.begin() + 1, lower.end(), ::isdigit)) {
    // At most two digits get here, so stoi can't overflow. "F11" gives 11 and GDK_KEY_F1 + 10, as
    // the function key values are consecutive; "F0" and "F25" are refused.
    int n = std::stoi(lower.substr(1));
    if (n < 1 || n > 24) return bad();
    acc.key = GDK_KEY_F1 + static_cast<guint>(n - 1);
  }
  // gdk_keyval_from_name answers GDK_KEY_VoidSymbol for a name it doesn't know, so a misspelt
  // value in kNamed ends as an error here.
  if (acc.key == 0 || acc.key == GDK_KEY_VoidSymbol) return bad();
  acc.mods = GdkModifierType(mods);
  return acc;
}

// The order is fixed, as readers go by position: a node with rid 4 and id "open" gives [4,
// "open"], and Triple adds the kind, as in [4, "open", "MenuItem"].
json::value Pair(const MenuNode& n) { return json::array{n.rid, json::string(n.id)}; }
json::value Triple(const MenuNode& n) {
  return json::array{n.rid, json::string(n.id), json::string(KindName(n.kind))};
}

}  // namespace zx::desktop::internal
