#pragma once
// Named statement parameters. Statements are written with :NAME parameters;
// Firebird takes positional "?" ones, so the text is rewritten before it is
// prepared and each "?" remembers the name it came from.

#include <string>
#include <string_view>
#include <vector>

namespace vesmer::fb {

struct TFbParsedSql {
  std::string Sql;                     // the text with every :NAME replaced by "?"
  std::vector<std::string> Positions;  // the name (upper case) of each "?", in order
  std::vector<std::string> Names;      // distinct names (upper case), in order of first use
};

// Rewrites :NAME parameters (NAME: a letter or "_", then letters, digits, "_"
// or "$"; letter case is ignored) to "?". Left alone: text in '...' and
// "..." (a doubled quote stays inside), Q'{...}' literals, -- and /* */
// comments, "::" and a colon not followed by a name. A PSQL body is not
// rewritten: CREATE, ALTER and RECREATE statements (which take no parameters)
// pass unchanged, and an EXECUTE BLOCK is rewritten only in its header, up to
// the AS that opens its body (so "EXECUTE BLOCK (X INTEGER = :X) AS ... :X ..."
// binds the header's :X and keeps the body's variable reference).
// Throws TFbError on a positional "?" outside quotes and comments.
TFbParsedSql TranslateNamedParams(std::string_view sql);

}  // namespace vesmer::fb
