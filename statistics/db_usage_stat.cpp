/*
 * Reads per-city, per-date usage counts from XML into nested maps, merges such maps and writes
 * them back as XML. The path constructor loads the whole file, parses it and passes the document
 * to ReadDocument, which stores each record through Add. Merge folds another object into this one,
 * and Save puts the caller's inner text and the cities under one root element. The cities_ map is
 * the only state, so the output follows its key order and not the order of the input.
 */
#include "statistics/db_usage_stat.h"

#include <cstdio>
#include <stdexcept>

#include "common/exceptions.h"
#include "common/fs_helpers.h"
#include "common/strings.h"
#include "common/xml_text.h"
#include "platform/base/scoped_handle.h"
#include "platform/files/crt_files.h"
#include "platform/files/files.h"

namespace Stat {

namespace {

// Windows-1251 text of a Russian message given as wide text.
std::string Ansi(const wchar_t* text) { return WideToAnsi(text); }

// Only a missing attribute is refused; one that is present but empty passes and gives an empty
// text.
const char* RequiredAttribute(const TiXmlElement& element, const char* name) {
    const char* value = element.Attribute(name);
    if (!value) throw std::runtime_error(Ansi(L"не найден атрибут ") + name);
    return value;
}

// Records go into stat as they are read, so a bad one leaves the earlier ones behind. The
// constructor throws in that case and the half-filled object never reaches a caller.
void ReadDocument(DbUsageStat& stat, const TiXmlDocument& document) {
    const TiXmlElement* root = document.FirstChildElement("stat_bd_usage");
    if (!root) throw std::runtime_error(Ansi(L"не найден элемент stat_bd_usage"));
    for (const TiXmlElement* usage = root->FirstChildElement("bd_usage"); usage;
         usage = usage->NextSiblingElement("bd_usage")) {
        const TiXmlElement* cityName = usage->FirstChildElement("city_name");
        // GetText is null for an element with no text, and building a std::string from null is
        // undefined, so both cases are refused here.
        if (!cityName || !cityName->GetText()) throw std::runtime_error(Ansi(L"не найден элемент city_name"));
        const std::string city = cityName->GetText();
        for (const TiXmlElement* data = usage->FirstChildElement("stat_data"); data;
             data = data->NextSiblingElement("stat_data")) {
            DbUsageStat::StatData record;
            record.issue_date = RequiredAttribute(*data, "issue_date");
            record.first_run = RequiredAttribute(*data, "first_run");
            record.last_run = RequiredAttribute(*data, "last_run");
            int runCount = 0;
            // Just the missing attribute is an error. Text that is not a number gives another
            // result code and leaves runCount at 0.
            if (data->QueryIntAttribute("run_count", &runCount) == TIXML_NO_ATTRIBUTE) {
                throw std::runtime_error(Ansi(L"не найден атрибут run_count"));
            }
            record.run_count = static_cast<uint32_t>(runCount);
            int activity = 0;
            // The result is ignored because activity is optional: without it the count stays 0.
            data->QueryIntAttribute("activity", &activity);
            record.activity = static_cast<uint32_t>(activity);
            stat.Add(city, record);
        }
    }
}

}  // namespace

DbUsageStat::DbUsageStat(const std::wstring& path) {
    // The statistics of every run are kept: no bound below what the file classes support.
    std::string text;
    // This check stands outside the try block, so its message is not wrapped in the parse error
    // below.
    if (TryReadWholeFile(path, &text, kAnyFileSize) != WholeFileRead::Read) {
        throw std::runtime_error(Ansi(L"Невозможно открыть файл db-статистики для чтения: ") + WideToAnsi(path));
    }
    try {
        TiXmlDocument document;
        OrvoCommon::ParseXmlText(document, text, TIXML_DEFAULT_ENCODING);
        if (document.Error()) throw std::runtime_error(Ansi(L"ошибка xml"));
        ReadDocument(*this, document);
    } catch (const std::exception& e) {
        throw unicore::exception(Ansi(L"Ошибка при разборе файла db-статистики - ") + WideToAnsi(path) + ": " +
                                 e.what());
    }
}

void DbUsageStat::Add(const std::string& city, const StatData& record) {
    // operator[] creates the city with its first record. A bd_usage element without stat_data
    // therefore adds no city.
    cities_[city].emplace(record.issue_date, record);
}

void DbUsageStat::Merge(const DbUsageStat& other) {
    for (const auto& city : other.cities_) {
        auto own = cities_.find(city.first);
        if (own == cities_.end()) {
            // A city unknown here is copied with all its dates; other stays unchanged.
            cities_.insert(city);
            continue;
        }
        for (const auto& date : city.second) {
            auto mine = own->second.find(date.first);
            if (mine == own->second.end()) {
                own->second.insert(date);
                continue;
            }
            StatData& a = mine->second;
            const StatData& b = date.second;
            // Counts of the same city and date add up, 3 and 4 runs giving 7. The sums are
            // unsigned 32-bit and wrap at 2^32.
            a.run_count += b.run_count;
            a.activity += b.activity;
            if (NaturalCompare(AnsiToWide(a.first_run), AnsiToWide(b.first_run)) < 0) a.first_run = b.first_run;
            if (NaturalCompare(AnsiToWide(a.last_run), AnsiToWide(b.last_run)) > 0) a.last_run = b.last_run;
        }
    }
}

// The cities go after whatever children root already has, so the metadata from the inner text
// stays in front.
void DbUsageStat::WriteCities(TiXmlElement& root) const {
    for (const auto& city : cities_) {
        TiXmlElement usage("bd_usage");
        TiXmlElement name("city_name");
        name.InsertEndChild(TiXmlText(city.first));
        // InsertEndChild stores a copy, so each element must be complete before it is inserted:
        // name and data into usage, then usage into root.
        usage.InsertEndChild(name);
        for (const auto& date : city.second) {
            TiXmlElement data("stat_data");
            data.SetAttribute("issue_date", date.second.issue_date);
            // The counts pass through int in both directions. 4294967295 is written as -1, and
            // ReadDocument casts -1 back to 4294967295.
            data.SetAttribute("run_count", static_cast<int>(date.second.run_count));
            data.SetAttribute("activity", static_cast<int>(date.second.activity));
            data.SetAttribute("first_run", date.second.first_run);
            data.SetAttribute("last_run", date.second.last_run);
            usage.InsertEndChild(data);
        }
        root.InsertEndChild(usage);
    }
}

bool DbUsageStat::Save(const std::wstring& path, const DbUsageStat& stat, const std::wstring& innerText) {
    TiXmlDocument document;
    // The inner text is parsed inside the root element, so ill-formed text is found before the
    // target file is touched.
    OrvoCommon::ParseXmlText(document, WideToAnsi(L"<stat_bd_usage>" + innerText + L"</stat_bd_usage>"),
                             TIXML_ENCODING_LEGACY);
    TiXmlElement* root = document.FirstChildElement("stat_bd_usage");
    if (document.Error() || !root) return false;
    stat.WriteCities(*root);
    // Mode "w" empties an existing file, which is why the file is opened only after the document
    // is complete.
    platform::ScopedCrtFile file(_wfopen(path.c_str(), L"w"));
    if (!file) return false;
    // The result is kept instead of returning at once, so the file is closed whether or not the
    // save worked.
    const bool saved = document.SaveFile(file.Get());
    // The last write-back can fail: the close is checked.
    const bool closed = std::fclose(file.Release()) == 0;
    if (!saved || !closed) return false;
    // The merged sources are deleted once this returns true: the bytes must be on the disk.
    const platform::ScopedHandle written(CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                                                     OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    // FlushFileBuffers needs a handle with write access, hence GENERIC_WRITE on a file that is
    // only flushed here.
    return written && FlushFileBuffers(written.Get()) != 0;
}

}  // namespace Stat
