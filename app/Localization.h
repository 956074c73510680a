#pragma once
// The application's default localization table: English text as key and as
// fallback. The compiled-in table is English; a translation can be installed.
#include <QString>
#include <map>
#include <string>

QString WQLocalized(const char *englishKey);
void WQSetLocalizationTable(const std::map<std::string, std::string> &table);
