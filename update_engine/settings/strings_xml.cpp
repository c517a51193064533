/*
 * Holds the user-visible Russian texts as one XML literal compiled into the program; the
 * registration in update_util_strings.cpp publishes it as a resource, from which the texts are
 * then parsed.
 */
#include "update_engine/settings/strings_xml.h"

namespace UpdateUtil {

const char* UpdateUtilStringsXml() {
    // Static, so the returned pointer stays valid for the whole run. Element names must match the
    // table in UpdateUtilStrings::FromDocument, or the text stays empty. The raw literal ends at
    // the first parenthesis followed by a quote, so no text may contain that pair.
    static const char document[] =
        u8R"(<strings>
	<NEED_AUTH>Соединение с сервером обновления: неверный логин или пароль при соединение с прокси-сервером.</NEED_AUTH>
	<AUTH_FAIL_DESCR>Неправильный пароль или логин.</AUTH_FAIL_DESCR>
	<CONNECT_FAIL_DESCR>Произошла ошибка при попытке установки соединения с сервером.</CONNECT_FAIL_DESCR>
	<ICON_TOOLTIP_UPDATES_DURING_TITLE>Идёт проверка обновлений.</ICON_TOOLTIP_UPDATES_DURING_TITLE>
	<ICON_TOOLTIP_UPDATES_AVAILABLE_BEGIN>Доступно </ICON_TOOLTIP_UPDATES_AVAILABLE_BEGIN>
	<ICON_TOOLTIP_UPDATES_AVAILABLE_END_1>актуальное обновление.</ICON_TOOLTIP_UPDATES_AVAILABLE_END_1>
	<ICON_TOOLTIP_UPDATES_AVAILABLE_END_2>актуальных обновления.</ICON_TOOLTIP_UPDATES_AVAILABLE_END_2>
	<ICON_TOOLTIP_UPDATES_AVAILABLE_END_11>актуальных обновлений.</ICON_TOOLTIP_UPDATES_AVAILABLE_END_11>
	<ICON_TOOLTIP_SYNCHRONIZE_FAIL>Ошибка соединения с сервером.</ICON_TOOLTIP_SYNCHRONIZE_FAIL>
	<TRAY_BALLOON_UPDATES_AVAILABLE_HEAD>Доступны обновления:</TRAY_BALLOON_UPDATES_AVAILABLE_HEAD>
	<TRAY_BALLOON_UPDATES_AVAILABLE_TITLE>Обновления Квилбрэ</TRAY_BALLOON_UPDATES_AVAILABLE_TITLE>
</strings>
)";
    return document;
}

}  // namespace UpdateUtil
