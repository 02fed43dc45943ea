/*
 * Turns named parameters into positional ones in a single pass that copies all other text
 * unchanged. Quoted text, Q literals and comments are tried first and skipped whole, so a colon or
 * question mark inside them never reaches the parameter code. Words are read whole and counted,
 * because the first two tell whether the statement carries a PSQL body, whose colons are variable
 * references and must stay.
 */
#include "fb/fbsql.h"

#include <algorithm>
#include <cctype>

#include "fb/fberror.h"
#include "fb/fbinternal.h"

namespace vesmer::fb {

namespace {

using detail::Upper;

bool IsNameStart(char c) { return std::isalpha(static_cast<unsigned char>(c)) != 0 || c == '_'; }

bool IsNameChar(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_' || c == '$';
}

// Closing delimiter of a Q'x...x' literal.
char QuoteCloser(char open) {
  switch (open) {
    case '(':
      return ')';
    case '{':
      return '}';
    case '[':
      return ']';
    case '<':
      return '>';
    default:
      return open;
  }
}

}  // namespace

TFbParsedSql TranslateNamedParams(std::string_view sql) {
  TFbParsedSql out;
  out.Sql.reserve(sql.size());
  const size_t n = sql.size();
  size_t i = 0;
  int words = 0;          // words seen at the start of the statement (up to 2)
  bool block = false;     // the statement is an EXECUTE BLOCK
  std::string first;      // its first word, upper case
  int depth = 0;          // parenthesis depth

  auto copyRest = [&] {
    out.Sql.append(sql.substr(i));
    i = n;
  };

  while (i < n) {
    char c = sql[i];
    // Quoted text and identifiers: copied up to the matching quote; a
    // doubled quote is read as two adjacent quoted parts, which is the same.
    if (c == '\'' || c == '"') {
      size_t end = sql.find(c, i + 1);
      end = end == std::string_view::npos ? n : end + 1;
      out.Sql.append(sql.substr(i, end - i));
      i = end;
      continue;
    }
    // Must come before the word branch, which would take the Q as a name and let the literal end
    // at an inner apostrophe. In Q'{a'b}' the scan starts at offset 3, passes the apostrophe at 4
    // and stops at the "}" at 6, so copying resumes at 8. The previous character is checked so
    // that a Q ending a longer token does not count.
    if ((c == 'q' || c == 'Q') && i + 2 < n && sql[i + 1] == '\'' && (i == 0 || !IsNameChar(sql[i - 1]))) {
      char closer = QuoteCloser(sql[i + 2]);
      size_t end = i + 3;
      while (end + 1 < n && !(sql[end] == closer && sql[end + 1] == '\'')) ++end;
      end = end + 1 < n ? end + 2 : n;
      out.Sql.append(sql.substr(i, end - i));
      i = end;
      continue;
    }
    if (c == '-' && i + 1 < n && sql[i + 1] == '-') {
      size_t end = sql.find('\n', i);
      end = end == std::string_view::npos ? n : end;
      out.Sql.append(sql.substr(i, end - i));
      i = end;
      continue;
    }
    if (c == '/' && i + 1 < n && sql[i + 1] == '*') {
      size_t end = sql.find("*/", i + 2);
      end = end == std::string_view::npos ? n : end + 2;
      out.Sql.append(sql.substr(i, end - i));
      i = end;
      continue;
    }
    if (c == ':') {
      // Both colons are consumed together; otherwise the second one, followed by a name, would be
      // taken for a parameter.
      if (i + 1 < n && sql[i + 1] == ':') {
        out.Sql.append("::");
        i += 2;
        continue;
      }
      if (i + 1 < n && IsNameStart(sql[i + 1])) {
        size_t end = i + 2;
        while (end < n && IsNameChar(sql[end])) ++end;
        std::string name = Upper(sql.substr(i + 1, end - i - 1));
        // Names gets a name once, Positions at every use: ":A + :b + :a" becomes "? + ? + ?" with
        // Positions A, B, A and Names A, B.
        if (std::find(out.Names.begin(), out.Names.end(), name) == out.Names.end()) out.Names.push_back(name);
        out.Positions.push_back(std::move(name));
        out.Sql.push_back('?');
        i = end;
        continue;
      }
      out.Sql.push_back(c);
      ++i;
      continue;
    }
    if (c == '?') throw TFbError("positional parameters (?) are not supported; name them as :NAME");
    if (IsNameStart(c)) {
      size_t end = i + 1;
      while (end < n && IsNameChar(sql[end])) ++end;
      std::string word = Upper(sql.substr(i, end - i));
      if (words == 0) {
        first = word;
        if (first == "CREATE" || first == "ALTER" || first == "RECREATE") {
          copyRest();
          break;
        }
      } else if (words == 1) {
        block = first == "EXECUTE" && word == "BLOCK";
      } else if (block && depth == 0 && word == "AS") {
        // The word is not yet copied and i still points at it, so the rest includes the AS itself.
        copyRest();
        break;
      }
      ++words;
      out.Sql.append(sql.substr(i, end - i));
      i = end;
      continue;
    }
    if (c == '(') ++depth;
    if (c == ')') --depth;
    out.Sql.push_back(c);
    ++i;
  }
  return out;
}

}  // namespace vesmer::fb
