/*
 * Cuts a script into statements in one scan from left to right and runs them in order. Quoted text
 * and comments are copied whole, so a terminator inside them splits nothing. At a terminator the
 * text collected so far becomes a statement, changes the terminator or is dropped as a client
 * command, judged by its first words after leading comments. The whole script is split before the
 * first statement runs, and a failure ends the run while earlier statements stay committed.
 */
#include "fb/fbscript.h"

#include <cctype>

#include "fb/fbdatabase.h"

namespace vesmer::fb {

namespace {

std::string_view TrimBlanks(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// The statement with leading comments and blanks removed.
std::string_view SkipLeadingComments(std::string_view s) {
  // Repeated because comments may follow one another; an unclosed block comment takes the rest and
  // leaves an empty text.
  for (;;) {
    s = TrimBlanks(s);
    if (s.substr(0, 2) == "--") {
      auto eol = s.find('\n');
      s = eol == std::string_view::npos ? std::string_view() : s.substr(eol + 1);
    } else if (s.substr(0, 2) == "/*") {
      auto end = s.find("*/", 2);
      s = end == std::string_view::npos ? std::string_view() : s.substr(end + 2);
    } else {
      return s;
    }
  }
}

std::string Upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

// The words of a short command, upper-cased.
std::vector<std::string> Words(std::string_view s) {
  std::vector<std::string> out;
  std::string word;
  for (char c : s) {
    if (std::isspace(static_cast<unsigned char>(c))) {
      if (!word.empty()) out.push_back(Upper(word));
      word.clear();
    } else {
      word.push_back(c);
    }
  }
  if (!word.empty()) out.push_back(Upper(word));
  return out;
}

// isql's own settings ("SET NAMES", "SET SQL DIALECT", ...), which are not SQL;
// "SET GENERATOR" and "SET STATISTICS" are, and run.
bool IsIsqlSetCommand(const std::vector<std::string>& words) {
  static const char* const kIsql[] = {"NAMES", "SQL",   "AUTODDL", "ECHO",  "LIST", "BAIL", "HEADING", "COUNT",
                                      "STATS", "PLAN",  "WARNINGS", "BLOB", "TIME", "WNG",  "SQLDA_DISPLAY"};
  if (words.size() < 2 || words[0] != "SET") return false;
  for (const char* w : kIsql) {
    if (words[1] == w) return true;
  }
  return false;
}

}  // namespace

std::vector<std::string> SplitSqlScript(std::string_view script) {
  std::vector<std::string> statements;
  std::string terminator = ";";
  std::string current;
  size_t i = 0;
  auto finish = [&] {
    std::string_view body = SkipLeadingComments(current);
    // The commands tested here show in their first three words, so the start of the text is
    // enough. While ";" is in force, "SET TERM ^ ;" arrives as "SET TERM ^ " and makes "^" the
    // terminator; a later "SET TERM ; ^" sets ";" back.
    auto words = Words(body.substr(0, 64));
    if (words.size() >= 3 && words[0] == "SET" && words[1] == "TERM") {
      terminator = words[2];  // "SET TERM ^ ;": the word after TERM
    } else if (!body.empty() && !IsIsqlSetCommand(words) &&
               !(words.size() == 1 && words[0] == "COMMIT") &&
               !(words.size() == 2 && words[0] == "COMMIT" && words[1] == "WORK")) {
      statements.emplace_back(TrimBlanks(current));
    }
    current.clear();
  };
  while (i < script.size()) {
    char c = script[i];
    if (c == '\'' || c == '"') {
      // In 'it''s' the quote at offset 3 is followed by another, so the search goes on from offset
      // 5. An unclosed quote runs to the end of the script.
      auto end = script.find(c, i + 1);
      while (end != std::string_view::npos && end + 1 < script.size() && script[end + 1] == c)
        end = script.find(c, end + 2);  // a doubled quote stays inside
      size_t stop = end == std::string_view::npos ? script.size() : end + 1;
      current.append(script.substr(i, stop - i));
      i = stop;
    } else if (script.substr(i, 2) == "--") {
      auto eol = script.find('\n', i);
      size_t stop = eol == std::string_view::npos ? script.size() : eol;
      current.append(script.substr(i, stop - i));
      i = stop;
    } else if (script.substr(i, 2) == "/*") {
      auto end = script.find("*/", i + 2);
      size_t stop = end == std::string_view::npos ? script.size() : end + 2;
      current.append(script.substr(i, stop - i));
      i = stop;
    } else if (script.substr(i, terminator.size()) == terminator) {
      finish();
      i += terminator.size();
    } else {
      current.push_back(c);
      ++i;
    }
  }
  // The last statement may lack its terminator; a remainder of blanks and comments alone is not a
  // statement.
  if (!TrimBlanks(SkipLeadingComments(current)).empty()) finish();
  return statements;
}

void RunSqlScript(TFbAttachment& attachment, std::string_view script) {
  auto statements = SplitSqlScript(script);
  for (size_t n = 0; n < statements.size(); ++n) {
    try {
      TFbTransaction tr = attachment.StartTransaction();
      attachment.ExecuteImmediate(tr, statements[n]);
      // Inside the try because Firebird does part of the work of DDL at commit, and an error there
      // must name its statement too.
      tr.Commit();
    } catch (const TFbError& e) {
      std::string_view first = SkipLeadingComments(statements[n]);
      first = first.substr(0, first.find('\n'));
      // The number counts the statements the split kept, so SET TERM and COMMIT do not add to it.
      // The codes go along so that callers can still test the kind of error.
      throw TFbError("Statement " + std::to_string(n + 1) + " (" + std::string(first.substr(0, 80)) +
                         ") failed: " + e.what(),
                     e.Codes(), e.SqlCode(), e.SqlState());
    }
  }
}

}  // namespace vesmer::fb
