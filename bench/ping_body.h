#pragma once
// The answer both benchmark servers give to GET /api/ping, so that the two
// sides put exactly the same bytes on the wire.

namespace vesmer::bench {

inline constexpr char kPingBody[] = R"({"status":"ok","value":42})";
inline constexpr char kPingContentType[] = "application/json";

}  // namespace vesmer::bench
