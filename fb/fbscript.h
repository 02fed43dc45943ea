#pragma once
// SQL scripts as isql takes them: statements end with the current terminator
// (";" until "SET TERM" changes it), comments and quoted texts are passed
// over, "COMMIT" is a no-op between statements, other isql "SET" commands are
// ignored.

#include <string>
#include <string_view>
#include <vector>

namespace vesmer::fb {

class TFbAttachment;

// The statements of a script, without terminators, comments kept inside them.
std::vector<std::string> SplitSqlScript(std::string_view script);

// Runs every statement in a transaction of its own (so later statements see
// the objects earlier ones made). A failing statement throws TFbError whose
// message names the statement's number and its first line.
void RunSqlScript(TFbAttachment& attachment, std::string_view script);

}  // namespace vesmer::fb
