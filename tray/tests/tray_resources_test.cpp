// The tray's string table and icons as the program's resources.
#include "tray/tray_resources.h"

#include <gtest/gtest.h>

namespace {

TEST(TrayResources, TheStringTable) {
    struct Case {
        UINT id;
        const wchar_t* text;
    };
    const Case cases[] = {
        {307, L"Квилбрэ"},
        {308, L"Выход"},
        {309, L"Проверить обновления"},
        {310, L"Автозапуск"},
        {311, L"Квилбрэ"},
        {312, L"&Установить обновления"},
        {313, L"Идёт обновление Квилбрэ. Попробуйте запустить позже."},
        {314, L"Доступны обновления:"},
        {315, L"Запустить Квилбрэ"},
        {316, L"Нет обновлений."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.id);
        EXPECT_EQ(OrvoTray::LoadTrayString(c.id), c.text);
    }
    // This id lies just past the last entry: a string that is missing comes back as empty text.
    EXPECT_EQ(OrvoTray::LoadTrayString(317), L"");
}

TEST(TrayResources, TheIconsAreSixteenBySixteenIcoFiles) {
    OrvoTray::RegisterTrayResources();
    for (UINT id : {IDI_TRAY_IDLE, IDI_TRAY_SYNCHRONIZING, IDI_TRAY_UPDATES_AVAILABLE, IDI_TRAY_SYNCHRONIZE_FAILED}) {
        SCOPED_TRACE(id);
        HRSRC found = FindResourceW(nullptr, MAKEINTRESOURCEW(id), RT_GROUP_ICON);
        ASSERT_TRUE(found);
        const auto* bytes = static_cast<const unsigned char*>(LockResource(LoadResource(nullptr, found)));
        // Header 6, one directory entry 16, bitmap header 40, 256 pixels of 4 bytes, and a mask of
        // 16 rows whose 16 bits are padded to 4 bytes: 6 + 16 + 40 + 1024 + 64 = 1150. The size is
        // asserted first because the checks below index into these bytes.
        ASSERT_EQ(SizeofResource(nullptr, found), 6u + 16 + 40 + 16 * 16 * 4 + 16 * 4);
        // An icon directory of one 16 by 16 image of 32 bits per pixel.
        EXPECT_EQ(bytes[2], 1);
        EXPECT_EQ(bytes[4], 1);
        // The entry starts at byte 6 with width and height, and its bit count, 6 bytes further on,
        // lies at 12. The fields are little-endian, so the low byte is enough for such small
        // values.
        EXPECT_EQ(bytes[6], 16);
        EXPECT_EQ(bytes[7], 16);
        EXPECT_EQ(bytes[12], 32);
        EXPECT_TRUE(LoadImageW(nullptr, MAKEINTRESOURCEW(id), IMAGE_ICON, 16, 16, LR_SHARED));
    }
}

}  // namespace
