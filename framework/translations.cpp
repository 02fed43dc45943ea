/*
 * Turns the fixed English descriptions of endpoints and responses into Ukrainian when the language
 * number asks for it. ParseAcceptLanguage reduces a header to one of two language numbers, and
 * Translate takes such a number and searches a constant table for the exact English text. A text
 * without an entry comes back as it was, so a missing translation shows as English rather than as
 * an error. The table is fixed at compile time, so there is no changing state to guard.
 */
#include "framework/translations.h"

#include <array>
#include <string>

#include "framework/inifile.h"

namespace vesmer::framework {

namespace {

// One table row. English is the lookup key, so rewording a description elsewhere without rewording
// it here leaves it untranslated. The size of kTexts is written out and must match its rows: a
// larger number would leave rows of null pointers, which Translate would then compare against.
struct TTextPair {
  const char* English;
  const char* Ukrainian;
};

// Base routes, hardware, REST and synchronisation routes, then the OpenAPI
// response descriptions. The English texts are the keys, compared exactly.
constexpr std::array<TTextPair, 43> kTexts{{
    {"List all endpoints with methods and descriptions", "Перелік усіх ендпоінтів з методами та описами"},
    {"Get status of the application", "Отримати статус застосунку"},
    {"Get OpenAPI 3.0.0 specification", "Отримати специфікацію OpenAPI 3.0.0"},
    {"Upgrade the application binary", "Оновити виконуваний файл застосунку"},
    {"Get current application configuration", "Отримати поточну конфігурацію застосунку"},
    {"Initialise the application database (one-time operation)", "Ініціалізувати базу даних застосунку (одноразова операція)"},
    {"List all active API tokens", "Перелік усіх активних API-токенів"},
    {"Create a new API token", "Створити новий API-токен"},
    {"Revoke an existing API token", "Відкликати існуючий API-токен"},
    {"Get the status of a scaner", "Отримати статус сканера"},
    {"Get UTO Server State", "Отримати стан сервера податкової"},
    {"Get Last Shift Totals", "Отримати підсумки останньої зміни"},
    {"Get Transactions Registrar State", "Отримати стан реєстратора транзакцій"},
    {"Get a specific fiscal check", "Отримати фіскальний чек"},
    {"Get list of documents in a shift", "Отримати перелік документів за зміну"},
    {"Get a specific Z-Report", "Отримати Z-звіт"},
    {"Send a signed document to a PRRO device", "Надіслати підписаний документ до пРРО"},
    {"Send a print job to a specified printer device", "Надіслати завдання на друк до принтера"},
    {"Get current weight from a scale device", "Отримати поточну вагу з ваг"},
    {"List all contragents", "Перелік усіх контрагентів"},
    {"Get contragent by ID", "Отримати контрагента за ID"},
    {"Create a new contragent", "Створити нового контрагента"},
    {"Update an existing contragent", "Оновити існуючого контрагента"},
    {"Delete a contragent", "Видалити контрагента"},
    {"List all categories", "Перелік усіх категорій"},
    {"Get category by ID", "Отримати категорію за ID"},
    {"Create a new category", "Створити нову категорію"},
    {"Update an existing category", "Оновити існуючу категорію"},
    {"Delete a category", "Видалити категорію"},
    {"Check a commodity sales history differences", "Перевірити розбіжності в історії продажів товару"},
    {"Checking all commodities history differences", "Перевірити розбіжності в історії продажів усіх товарів"},
    {"Get status of the replication", "Отримати статус реплікації"},
    {"Initialize a REPL session", "Ініціалізувати сесію реплікації"},
    {"List REPL receivers", "Перелік отримувачів реплікації"},
    {"Get REPL receiver details by integer ID", "Отримати деталі отримувача реплікації за ID"},
    {"Successful operation", "Успішна операція"},
    {"Bad request - invalid input", "Невірний запит — хибні вхідні дані"},
    {"Unauthorized - missing or invalid API key", "Не авторизовано — відсутній або недійсний API-ключ"},
    {"Forbidden - insufficient permissions", "Доступ заборонено — недостатньо прав"},
    {"Resource not found", "Ресурс не знайдено"},
    {"Internal server error", "Внутрішня помилка сервера"},
    {"Conflict - key or referential integrity violation", "Конфлікт — порушення унікальності або цілісності посилань"},
    {"Unprocessable entity - business rule violation", "Необроблюваний запит — порушення бізнес-правила"},
}};

}  // namespace

// Walks the comma-separated items from the left and stops at the first Ukrainian one, wherever it
// stands: "en-US,uk;q=0.8" gives kLangUkrainian although English comes first. An empty header
// skips the loop and gives English.
int ParseAcceptLanguage(std::string_view header) {
  while (!header.empty()) {
    auto comma = header.find(',');
    std::string_view item = header.substr(0, comma);
    // Without a comma the rest must be emptied explicitly: npos + 1 wraps to 0, so substr would
    // return the same text and the loop might not end.
    header = comma == std::string_view::npos ? std::string_view() : header.substr(comma + 1);
    item = Trim(item);
    auto semi = item.find(';');
    // Drops the parameters, so "uk;q=0.8" is compared as "uk".
    if (semi != std::string_view::npos) item = Trim(item.substr(0, semi));
    if (SameText(item, "uk") || SameText(item, "uk-ua")) return kLangUkrainian;
  }
  return kLangEnglish;
}

std::string Translate(const std::string& english, int language) {
  // Any number other than kLangUkrainian counts as English.
  if (language != kLangUkrainian) return english;
  for (const auto& t : kTexts) {
    // Compares the whole text by content: a different capital letter or an added full stop is a
    // miss.
    if (english == t.English) return t.Ukrainian;
  }
  return english;
}

size_t TranslationCount() { return kTexts.size(); }

}  // namespace vesmer::framework
