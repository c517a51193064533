#pragma once
// Database-usage statistics: per city and issue date a run count, an activity count and the
// first and last run texts, read from the "stat_bd_usage" XML files of the main application,
// merged, and written as one file with a metadata header.
//
// Reading throws std::runtime_error "Невозможно открыть файл db-статистики для чтения: " + path
// when the file cannot be opened, and unicore::exception "Ошибка при разборе файла
// db-статистики - " + path + ": " + reason for malformed content (texts in the ANSI code page).
// A merge keeps, for first_run, the greater of the two texts in natural order and, for
// last_run, the smaller one (as the statistics server has always received them).
#include <cstdint>
#include <map>
#include <string>

#include <tinyxml.h>

namespace Stat {

class DbUsageStat {
public:
    struct StatData {
        std::string issue_date;
        uint32_t run_count = 0;
        uint32_t activity = 0;
        std::string first_run;
        std::string last_run;
    };
    typedef std::map<std::string, StatData> CityMap;  // by issue date
    typedef std::map<std::string, CityMap> Cities;    // by city name

    DbUsageStat() = default;
    explicit DbUsageStat(const std::wstring& path);

    // The first record of an issue date wins.
    void Add(const std::string& city, const StatData& record);
    void Merge(const DbUsageStat& other);
    // "<stat_bd_usage>" + innerText + the cities + "</stat_bd_usage>"; false when the inner text
    // is not well-formed or the file could not be written and flushed.
    static bool Save(const std::wstring& path, const DbUsageStat& stat, const std::wstring& innerText);
    void WriteCities(TiXmlElement& root) const;

    const Cities& GetCities() const { return cities_; }

private:
    Cities cities_;
};

}  // namespace Stat
