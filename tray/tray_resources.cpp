/*
 * Registers the strings and builds the icons in memory: one shared badge takes a fill colour and a
 * mark, is written out as the bytes of a .ico file and goes to the platform's resource table.
 * RegisterTrayResources does all this once. LoadTrayString calls it itself, while code that loads
 * an icon by id has to call it first.
 */
#include "tray/tray_resources.h"

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "common/strings.h"

namespace OrvoTray {
namespace {

void RegisterStrings() {
    platform::RegisterStrings({
        {IDS_ORVO_CAPTION, L"Квилбрэ"},
        {IDS_MENU_EXIT, L"Выход"},
        {IDS_MENU_CHECK_UPDATES, L"Проверить обновления"},
        {IDS_AUTORUN, L"Автозапуск"},
        {IDS_TOOLTIP, L"Квилбрэ"},
        {IDS_MENU_INSTALL_UPDATES, L"&Установить обновления"},
        {IDS_UPDATE_IN_PROGRESS, L"Идёт обновление Квилбрэ. Попробуйте запустить позже."},
        {IDS_UPDATES_AVAILABLE, L"Доступны обновления:"},
        {IDS_MENU_START_ORVO, L"Запустить Квилбрэ"},
        {IDS_NO_UPDATES, L"Нет обновлений."},
    });
}

// The icons: one round badge, coloured by state, with a mark of its own.
//   '.' transparent, 'o' outline, 'f' fill, 'w' the white mark.
const char* const kBadge[16] = {
    ".....oooooo.....", "...oooffffooo...", "..offffffffffo..", ".offffffffffffo.",
    ".offffffffffffo.", "offffffffffffffo", "offffffffffffffo", "offffffffffffffo",
    "offffffffffffffo", "offffffffffffffo", "offffffffffffffo", ".offffffffffffo.",
    ".offffffffffffo.", "..offffffffffo..", "...oooffffooo...", ".....oooooo.....",
};

// The rows run from top to bottom. A row may be shorter than 16 characters: past its end the badge
// shows unchanged, so "" marks nothing.
struct Mark {
    const char* rows[16];
};
const Mark kNoMark = {{"", "", "", "", "", "", "", "", "", "", "", "", "", "", "", ""}};
// Two arcs of arrows.
const Mark kSyncMark = {{"", "", "", "......www.......", ".....w...w.w....", "....w.....ww....", "....w....www....", "",
                         "", "....www....w....", "....ww.....w....", "....w.w...w.....", ".......www......", "", "",
                         ""}};
// An arrow down.
const Mark kDownMark = {{"", "", "", ".......ww.......", ".......ww.......", ".......ww.......", ".......ww.......",
                         ".......ww.......", "....wwwwwwww....", ".....wwwwww.....", "......wwww......",
                         ".......ww.......", "", "", "", ""}};
// A cross.
const Mark kCrossMark = {{"", "", "", "", ".....w....w.....", "......w..w......", ".......ww.......",
                          ".......ww.......", "......w..w......", ".....w....w.....", "", "", "", "", "", ""}};

// Writes the lowest byte first, as the .ico format wants: the value 1128 (0x468) in 4 bytes
// becomes 68 04 00 00.
void PutLe(std::vector<uint8_t>& out, uint32_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) out.push_back(static_cast<uint8_t>(value >> (8 * i)));
}

// A .ico file with one 16 by 16 image of 32 bits per pixel (BGRA, rows bottom-up, an empty
// AND mask).
std::vector<uint8_t> MakeIcon(uint32_t fill, const Mark& mark) {
    // Colours are 0xAARRGGBB, so PutLe writes them in the order blue, green, red, alpha.
    const uint32_t outline = 0xFF303030, white = 0xFFFFFFFF;
    std::vector<uint8_t> ico;
    // The file header: reserved 0, type 1 for an icon, one image.
    PutLe(ico, 0, 2);
    PutLe(ico, 1, 2);
    PutLe(ico, 1, 2);
    // 40 bytes of bitmap header, 1024 of pixels and 64 of mask (16 bits a row, padded to 4 bytes)
    // make 1128.
    const uint32_t imageSize = 40 + 16 * 16 * 4 + 16 * 4;
    ico.push_back(16);
    ico.push_back(16);
    ico.push_back(0);
    ico.push_back(0);
    PutLe(ico, 1, 2);
    PutLe(ico, 32, 2);
    PutLe(ico, imageSize, 4);
    // The image starts at byte 22, right after the 6-byte file header and this single 16-byte
    // directory entry.
    PutLe(ico, 6 + 16, 4);
    // The height is 32 for a 16-row icon because an icon's bitmap header counts the colour rows
    // and the mask rows together.
    const uint32_t header[] = {40, 16, 32};
    for (uint32_t v : header) PutLe(ico, v, 4);
    PutLe(ico, 1, 2);
    PutLe(ico, 32, 2);
    PutLe(ico, 0, 4);
    PutLe(ico, 16 * 16 * 4, 4);
    for (int i = 0; i < 4; ++i) PutLe(ico, 0, 4);
    // Bitmap rows are stored bottom-up, so row 15 of the drawing is written first.
    for (int row = 15; row >= 0; --row) {
        const std::string markRow = mark.rows[row];
        for (int col = 0; col < 16; ++col) {
            char c = kBadge[row][col];
            // The mark replaces fill pixels only; the outline and the transparent corners stay
            // whatever the mark holds there.
            if (c == 'f' && col < static_cast<int>(markRow.size()) && markRow[col] == 'w') c = 'w';
            PutLe(ico, c == 'o' ? outline : c == 'f' ? fill : c == 'w' ? white : 0, 4);
        }
    }
    for (int i = 0; i < 16; ++i) PutLe(ico, 0, 4);
    return ico;
}

void RegisterIcon(UINT id, uint32_t fill, const Mark& mark) {
    std::vector<uint8_t> ico = MakeIcon(fill, mark);
    platform::RegisterResource(MAKEINTRESOURCEW(id), RT_GROUP_ICON, ico.data(), ico.size());
}

}  // namespace

void RegisterTrayResources() {
    static std::once_flag once;
    // Threads that arrive during the first call wait for it to end, so none goes on with a
    // half-filled table.
    std::call_once(once, [] {
        RegisterStrings();
        RegisterIcon(IDI_TRAY_IDLE, 0xFF8A8A8A, kNoMark);
        RegisterIcon(IDI_TRAY_SYNCHRONIZING, 0xFF2F7FD0, kSyncMark);
        RegisterIcon(IDI_TRAY_UPDATES_AVAILABLE, 0xFF2E9E4A, kDownMark);
        RegisterIcon(IDI_TRAY_SYNCHRONIZE_FAILED, 0xFFC83232, kCrossMark);
    });
}

std::wstring LoadTrayString(UINT id) {
    RegisterTrayResources();
    return LoadResString(id);
}

}  // namespace OrvoTray
