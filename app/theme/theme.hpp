// Shared look of the window: the named colour table, the literal colours the views
// use beside it, the tinted-icon loader and the location of the program's own files.
#pragma once

#include <QPixmap>
#include <QString>
#include <QStringList>
#include <array>
#include <string_view>

class QPushButton;

namespace vdr::ui {

inline constexpr const char* APP_TITLE = "VELDRAN";
inline constexpr const char* APP_SUBTITLE = "Sauvegarde sécurisée, vérifiée et restaurable";

struct ColorEntry {
    std::string_view key;
    std::string_view value;
};

inline constexpr std::array<ColorEntry, 25> COLORS{{
    {"primary", "#5038F2"},
    {"primary_light", "#6C55FF"},
    {"primary_dark", "#3921C7"},
    {"secondary", "#F1EFFF"},
    {"navy", "#101A3A"},
    {"navy_soft", "#263352"},
    {"accent", "#D8A744"},
    {"accent_dark", "#B98224"},
    {"accent_light", "#FFF5DC"},
    {"success", "#19A85B"},
    {"success_action", "#11904B"},
    {"success_hover", "#0D763E"},
    {"success_soft", "#EAF8EF"},
    {"warning", "#D97706"},
    {"warning_soft", "#FFF4E5"},
    {"text_dark", "#11172B"},
    {"text_muted", "#46536D"},
    {"text_light", "#71809A"},
    {"border", "#D9E0EC"},
    {"border_light", "#E9EDF5"},
    {"bg_card", "#FFFFFF"},
    {"bg_main", "#F7F8FC"},
    {"bg_sidebar", "#FBFBFD"},
    {"diagnostic_bg", "#F0EEFF"},
    {"diagnostic_border", "#5038F2"},
}};

// The colour of `key` as "#RRGGBB"; throws std::out_of_range for an unknown key.
[[nodiscard]] QString color(std::string_view key);

// Colours written as literals by the views, outside the named table.
// Metric titles, summary tile labels, placeholder text of the backup form.
inline constexpr std::string_view METRIC_TITLE = "#596A86";
inline constexpr std::string_view PASSWORD_WARNING = "#9A6B12";     // password warning, backup page
inline constexpr std::string_view STATUS_ERROR = "#FF3B30";         // error status, summary card
inline constexpr std::string_view NAV_HOVER = "#ECECEF";            // hover of navigation items
inline constexpr std::string_view BROWSE_BG = "#F7F5FF";            // browse buttons: background
inline constexpr std::string_view BROWSE_BORDER = "#D9D6FF";        // browse buttons: border
inline constexpr std::string_view BROWSE_PRESSED = "#E9E5FF";       // browse buttons: pressed
inline constexpr std::string_view BROWSE_HOVER_BORDER = "#C7C5F4";  // hover border; disabled launch
inline constexpr std::string_view LAUNCH_DISABLED = "#C7C5F4";      // disabled launch button
inline constexpr std::string_view LAUNCH_PRESSED = "#2F19AD";       // pressed launch button

// A literal colour (or any Latin-1 text) as a QString.
[[nodiscard]] inline QString to_qstring(std::string_view text) {
    return QString::fromLatin1(text.data(), static_cast<qsizetype>(text.size()));
}

// Tinted icon `assets/icons/<name>.svg` at size x size logical pixels; a fully
// transparent pixmap of that size when the icon cannot be had. Never throws.
[[nodiscard]] QPixmap load_icon(const QString& name,
                                const QString& color = QStringLiteral("#11172B"), int size = 18);

// Dresses a show/hide-password button: eye icon (or a glyph), 36 x 36, tool tip.
void _set_eye_icon(QPushButton* btn, bool visible);

// Directory of the running program, symbolic links resolved.
[[nodiscard]] QString program_dir();

// Absolute path of `relative` (e.g. "assets/icons/lock.svg") among the program's own
// files: beside the program, else in the installed data folder (../share/veldran).
// The path is returned even when the file does not exist.
[[nodiscard]] QString asset_path(const QString& relative);

// Every relative path asset_path() was asked for and found in neither place, in the
// order first asked (an installation check reads it after building the window).
[[nodiscard]] QStringList missing_assets();

// Replaces the folder that asset_path() searches first; an empty text restores the
// default. Lets tests point the views at a prepared set of files.
void set_asset_root(const QString& dir);

}  // namespace vdr::ui
